#include "net/browsertls/mldsa.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <memory>

#include "net/browsertls/xof.h"

namespace velkin::net::browsertls {
namespace {

// ML-DSA-65 parameters (FIPS 204, table 1).
constexpr int kN = 256;
constexpr uint32_t kQ = 8380417;
constexpr int kK = 6, kL = 5;
constexpr int kD = 13;
constexpr int kTau = 49;
constexpr int32_t kGamma1 = 1 << 19;
constexpr uint32_t kGamma2 = (kQ - 1) / 32;
constexpr int32_t kBeta = kTau * 4;  // tau * eta
constexpr int kOmega = 55;
constexpr size_t kCTildeSize = 48;   // lambda / 4
constexpr size_t kT1PolyBytes = 320;  // 10 bits a coefficient
constexpr size_t kZPolyBytes = 640;   // 20 bits a coefficient
constexpr size_t kW1PolyBytes = 128;  // 4 bits a coefficient
static_assert(32 + kK * kT1PolyBytes == kMlDsa65PublicKeySize);
static_assert(kCTildeSize + kL * kZPolyBytes + kOmega + kK == kMlDsa65SignatureSize);

using Poly = std::array<uint32_t, kN>;  // coefficients in [0, q)

uint32_t Add(uint32_t a, uint32_t b) {
  uint32_t s = a + b;
  return s >= kQ ? s - kQ : s;
}
uint32_t Sub(uint32_t a, uint32_t b) { return a >= b ? a - b : a + kQ - b; }
uint32_t Mul(uint32_t a, uint32_t b) { return static_cast<uint32_t>(uint64_t{a} * b % kQ); }

constexpr uint32_t PowMod(uint64_t base, uint32_t exp) {
  uint64_t r = 1;
  for (uint32_t i = 0; i < exp; ++i) r = r * base % kQ;
  return static_cast<uint32_t>(r);
}
constexpr uint8_t BitRev8(int x) {
  int r = 0;
  for (int i = 0; i < 8; ++i) r |= ((x >> i) & 1) << (7 - i);
  return static_cast<uint8_t>(r);
}

// zeta^BitRev8(m) for the NTT layers, zeta = 1753 (a 512th root of unity mod q).
struct Tables {
  std::array<uint32_t, kN> zetas{};
  constexpr Tables() {
    for (int m = 0; m < kN; ++m) zetas[m] = PowMod(1753, BitRev8(m));
  }
};
constexpr Tables kTables;
constexpr uint32_t kInverse256 = 8347681;  // 256^-1 mod q

void Ntt(Poly& w) {
  int m = 0;
  for (int len = 128; len >= 1; len /= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      uint32_t z = kTables.zetas[++m];
      for (int j = start; j < start + len; ++j) {
        uint32_t t = Mul(z, w[j + len]);
        w[j + len] = Sub(w[j], t);
        w[j] = Add(w[j], t);
      }
    }
  }
}

void InverseNtt(Poly& w) {
  int m = kN;
  for (int len = 1; len < kN; len *= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      uint32_t z = kQ - kTables.zetas[--m];
      for (int j = start; j < start + len; ++j) {
        uint32_t t = w[j];
        w[j] = Add(t, w[j + len]);
        w[j + len] = Mul(z, Sub(t, w[j + len]));
      }
    }
  }
  for (auto& c : w) c = Mul(c, kInverse256);
}

// Little-endian bit unpacking of 256 values of `bits` bits each (SimpleBitUnpack).
void UnpackBits(const uint8_t* in, int bits, std::array<uint32_t, kN>& out) {
  uint64_t acc = 0;
  int have = 0;
  const uint32_t mask = (1u << bits) - 1;
  for (int i = 0; i < kN; ++i) {
    while (have < bits) {
      acc |= uint64_t{*in++} << have;
      have += 8;
    }
    out[i] = static_cast<uint32_t>(acc) & mask;
    acc >>= bits;
    have -= bits;
  }
}

// RejNTTPoly(rho || s || r): coefficients of 23 bits below q from SHAKE128.
bool ExpandA(const uint8_t* rho, std::array<std::array<Poly, kL>, kK>& a) {
  for (int r = 0; r < kK; ++r) {
    for (int s = 0; s < kL; ++s) {
      const uint8_t suffix[2] = {static_cast<uint8_t>(s), static_cast<uint8_t>(r)};
      XofReader xof(EVP_shake128(), {std::span<const uint8_t>(rho, 32), std::span<const uint8_t>(suffix, 2)},
                    5 * 168);
      for (int j = 0; j < kN;) {
        const uint8_t* b = xof.next(3);
        if (b == nullptr) return false;
        uint32_t z = b[0] | uint32_t{b[1]} << 8 | uint32_t{b[2] & 0x7fu} << 16;
        if (z < kQ) a[r][s][j++] = z;
      }
    }
  }
  return true;
}

// SampleInBall(c~): tau coefficients of +-1, the signs from the first 8 bytes of
// SHAKE256(c~), the positions from the bytes after them.
bool SampleInBall(std::span<const uint8_t> cTilde, Poly& c) {
  c.fill(0);
  XofReader xof(EVP_shake256(), {cTilde}, 136);
  const uint8_t* signBytes = xof.next(8);
  if (signBytes == nullptr) return false;
  uint64_t signs = 0;
  for (int i = 0; i < 8; ++i) signs |= uint64_t{signBytes[i]} << (8 * i);
  for (int i = kN - kTau; i < kN; ++i) {
    int j;
    do {
      const uint8_t* b = xof.next(1);
      if (b == nullptr) return false;
      j = *b;
    } while (j > i);
    c[i] = c[j];
    c[j] = (signs & 1) ? kQ - 1 : 1;
    signs >>= 1;
  }
  return true;
}

// HintBitUnpack: for each polynomial its hint positions, strictly increasing, with
// a running count in the last k bytes; every unused position byte must be zero.
// False for any other encoding, which keeps signatures unmalleable.
bool UnpackHints(const uint8_t* y, std::array<std::array<uint8_t, kN>, kK>& h) {
  for (auto& p : h) p.fill(0);
  int index = 0;
  for (int i = 0; i < kK; ++i) {
    int end = y[kOmega + i];
    if (end < index || end > kOmega) return false;
    for (int first = index; index < end; ++index) {
      if (index > first && y[index - 1] >= y[index]) return false;
      h[i][y[index]] = 1;
    }
  }
  for (; index < kOmega; ++index) {
    if (y[index] != 0) return false;
  }
  return true;
}

// UseHint(h, r) with (q - 1) / (2 gamma2) = 16 high parts.
uint32_t UseHint(bool hint, uint32_t r) {
  int32_t r0 = static_cast<int32_t>(r % (2 * kGamma2));
  if (r0 > static_cast<int32_t>(kGamma2)) r0 -= static_cast<int32_t>(2 * kGamma2);
  uint32_t r1;
  if (static_cast<int64_t>(r) - r0 == kQ - 1) {
    r1 = 0;
    r0 -= 1;
  } else {
    r1 = static_cast<uint32_t>((static_cast<int64_t>(r) - r0) / (2 * kGamma2));
  }
  if (!hint) return r1;
  return r0 > 0 ? (r1 + 1) & 15 : (r1 + 15) & 15;
}

// The verifier's working set: large enough (about 190 KB) to live on the heap.
struct Work {
  std::array<std::array<Poly, kL>, kK> a;
  std::array<Poly, kL> z;
  std::array<Poly, kK> t1;
  std::array<std::array<uint8_t, kN>, kK> hints;
  Poly c;
  std::array<uint8_t, kK * kW1PolyBytes> w1;
};

}  // namespace

bool VerifyMlDsa65(std::span<const uint8_t> publicKey, std::span<const uint8_t> message,
                   std::span<const uint8_t> signature) {
  if (publicKey.size() != kMlDsa65PublicKeySize || signature.size() != kMlDsa65SignatureSize) return false;
  auto w = std::make_unique<Work>();
  const uint8_t* rho = publicKey.data();

  // sigDecode: c~, then z with coefficients gamma1 - (20-bit value), then the hints.
  std::span<const uint8_t> cTilde = signature.first(kCTildeSize);
  const uint8_t* zBytes = signature.data() + kCTildeSize;
  for (int i = 0; i < kL; ++i) {
    UnpackBits(zBytes + i * kZPolyBytes, 20, w->z[i]);
    for (auto& coeff : w->z[i]) {
      int32_t v = kGamma1 - static_cast<int32_t>(coeff);
      if (v >= kGamma1 - kBeta || v <= -(kGamma1 - kBeta)) return false;  // ||z||inf < gamma1 - beta
      coeff = v < 0 ? static_cast<uint32_t>(v + static_cast<int32_t>(kQ)) : static_cast<uint32_t>(v);
    }
  }
  if (!UnpackHints(zBytes + kL * kZPolyBytes, w->hints)) return false;

  // pkDecode: rho, then t1 with 10-bit coefficients.
  for (int i = 0; i < kK; ++i) UnpackBits(publicKey.data() + 32 + i * kT1PolyBytes, 10, w->t1[i]);

  // mu = H(H(pk, 64) || M', 64) with M' = 0 || 0 || M (pure ML-DSA, empty context).
  uint8_t tr[64], mu[64];
  const uint8_t prefix[2] = {0, 0};
  if (!Digest(EVP_shake256(), {publicKey}, tr, sizeof tr, true) ||
      !Digest(EVP_shake256(), {std::span<const uint8_t>(tr), std::span<const uint8_t>(prefix), message}, mu,
              sizeof mu, true)) {
    return false;
  }
  if (!ExpandA(rho, w->a) || !SampleInBall(cTilde, w->c)) return false;

  // w' = NTT^-1(A o NTT(z) - NTT(c) o NTT(t1 * 2^d)), then w1 = UseHint(h, w').
  for (auto& p : w->z) Ntt(p);
  Ntt(w->c);
  for (int r = 0; r < kK; ++r) {
    Poly& t = w->t1[r];
    for (auto& coeff : t) coeff <<= kD;  // below 2^23 < q
    Ntt(t);
    Poly acc;
    for (int j = 0; j < kN; ++j) {
      // Five products below q^2 < 2^46 each: one reduction for the sum.
      uint64_t sum = 0;
      for (int s = 0; s < kL; ++s) sum += uint64_t{w->a[r][s][j]} * w->z[s][j];
      acc[j] = Sub(static_cast<uint32_t>(sum % kQ), Mul(w->c[j], t[j]));
    }
    InverseNtt(acc);
    uint8_t* out = w->w1.data() + r * kW1PolyBytes;
    for (int j = 0; j < kN; j += 2) {
      out[j / 2] = static_cast<uint8_t>(UseHint(w->hints[r][j], acc[j]) |
                                        UseHint(w->hints[r][j + 1], acc[j + 1]) << 4);
    }
  }

  uint8_t cCheck[kCTildeSize];
  if (!Digest(EVP_shake256(), {std::span<const uint8_t>(mu), std::span<const uint8_t>(w->w1)}, cCheck,
              sizeof cCheck, true)) {
    return false;
  }
  return CRYPTO_memcmp(cCheck, cTilde.data(), kCTildeSize) == 0;
}

}  // namespace velkin::net::browsertls
