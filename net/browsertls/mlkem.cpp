/*
 * Builds the key-encapsulation scheme from polynomial arithmetic modulo q = 3329 upward. Sampling
 * turns seeds into polynomials, the NTT makes their products cheap, and Encode and Compress turn
 * them into bytes. PkeKeyGen, PkeEncrypt and PkeDecrypt combine these into public-key encryption,
 * and the exported functions add the hashing, input checks and re-encryption around it. Encryption
 * is deterministic in its seed, which Decaps relies on to recompute a ciphertext and compare it.
 * The shared state is one table computed at compile time.
 */
#include "net/browsertls/mlkem.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

#include "net/browsertls/xof.h"

namespace velkin::net::browsertls::mlkem768 {
namespace {

constexpr int kN = 256;
constexpr uint32_t kQ = 3329;
constexpr int kK = 3;
constexpr int kEta = 2;  // eta1 = eta2 = 2 for ML-KEM-768
constexpr int kDu = 10;
constexpr int kDv = 4;
constexpr size_t kPolyBytes = 384;  // ByteEncode12 of one polynomial

using Poly = std::array<uint16_t, kN>;  // coefficients in [0, q)
using Vec = std::array<Poly, kK>;

uint16_t Reduce(uint32_t x) { return static_cast<uint16_t>(x % kQ); }
uint16_t Add(uint16_t a, uint16_t b) { return Reduce(uint32_t{a} + b); }
// Adding q first keeps the unsigned difference from wrapping: Sub(0, 1) gives 3328. It needs b <=
// q.
uint16_t Sub(uint16_t a, uint16_t b) { return Reduce(uint32_t{a} + kQ - b); }
uint16_t Mul(uint16_t a, uint16_t b) { return Reduce(uint32_t{a} * b); }

// Plain repeated multiplication is enough here, because the exponents stop at 2 * 127 + 1 = 255
// and kTables is built at compile time.
constexpr uint16_t PowMod(uint32_t base, uint32_t exp) {
  uint32_t r = 1;
  for (uint32_t i = 0; i < exp; ++i) r = r * base % kQ;
  return static_cast<uint16_t>(r);
}
// Mirrors the low seven bits, so 1 becomes 64 and 3 becomes 96.
constexpr uint8_t BitRev7(uint8_t x) {
  uint8_t r = 0;
  for (int i = 0; i < 7; ++i) r |= ((x >> i) & 1) << (6 - i);
  return r;
}

// zeta^BitRev7(i) for the NTT layers and zeta^(2*BitRev7(i)+1) for base-case products.
struct Tables {
  // Entry 1 is 17^64 mod q = 1729. Entry 0 is not used by the transforms, which walk indexes 1 to
  // 127.
  std::array<uint16_t, 128> zetas{};
  std::array<uint16_t, 128> gammas{};
  constexpr Tables() {
    for (int i = 0; i < 128; ++i) {
      zetas[i] = PowMod(17, BitRev7(static_cast<uint8_t>(i)));
      gammas[i] = PowMod(17, 2u * BitRev7(static_cast<uint8_t>(i)) + 1);
    }
  }
};
constexpr Tables kTables;

// ---- libcrypto hashing ----

bool H(std::span<const uint8_t> in, uint8_t out[32]) { return Digest(EVP_sha3_256(), {in}, out, 32, false); }
bool G(std::span<const uint8_t> a, std::span<const uint8_t> b, uint8_t out[64]) {
  return Digest(EVP_sha3_512(), {a, b}, out, 64, false);
}
bool J(std::span<const uint8_t> z, std::span<const uint8_t> c, uint8_t out[32]) {
  return Digest(EVP_shake256(), {z, c}, out, 32, true);
}

// ---- sampling ----

// SampleNTT: rejection sampling from SHAKE128(rho || j || i); five blocks of the
// XOF nearly always suffice.
bool SampleNtt(const uint8_t rho[32], uint8_t j, uint8_t i, Poly& a) {
  uint8_t seed[34];
  std::memcpy(seed, rho, 32);
  seed[32] = j;
  seed[33] = i;
  // 840 bytes are 280 triples, so up to 560 candidates for the 256 slots.
  XofReader xof(EVP_shake128(), {std::span<const uint8_t>(seed, 34)}, 840);
  for (int n = 0; n < kN;) {
    const uint8_t* b = xof.next(3);
    if (b == nullptr) return false;
    // Three bytes carry two 12-bit candidates. The bytes 01 2d 03 give d1 = 0xd01 = 3329, which is
    // rejected, and d2 = 0x032 = 50, which is kept. Dropping values from q upward, instead of
    // reducing them, keeps the result uniform.
    uint16_t d1 = static_cast<uint16_t>(b[0] | ((b[1] & 0x0f) << 8));
    uint16_t d2 = static_cast<uint16_t>((b[1] >> 4) | (b[2] << 4));
    if (d1 < kQ) a[n++] = d1;
    // d1 may just have filled the last slot, so n is checked again before this write.
    if (d2 < kQ && n < kN) a[n++] = d2;
  }
  return true;
}

// SamplePolyCBD_2 over PRF_2(sigma, b) = SHAKE256(sigma || b, 128).
bool SampleCbd(const uint8_t sigma[32], uint8_t b, Poly& f) {
  // Four bits per coefficient, 256 coefficients: 128 bytes.
  uint8_t buf[64 * kEta];
  uint8_t nb = b;
  if (!Digest(EVP_shake256(), {std::span<const uint8_t>(sigma, 32), std::span<const uint8_t>(&nb, 1)}, buf,
              sizeof buf, true)) {
    return false;
  }
  auto bit = [&](int idx) { return (buf[idx >> 3] >> (idx & 7)) & 1; };
  for (int i = 0; i < kN; ++i) {
    int x = 0, y = 0;
    for (int k = 0; k < kEta; ++k) {
      x += bit(2 * i * kEta + k);
      y += bit(2 * i * kEta + kEta + k);
    }
    // The difference of two 2-bit sums lies in -2..2. Adding q keeps it non-negative, so x = 0, y
    // = 2 is stored as 3327.
    f[i] = Reduce(static_cast<uint32_t>(x + static_cast<int>(kQ) - y));
  }
  OPENSSL_cleanse(buf, sizeof buf);
  return true;
}

// ---- NTT ----

void Ntt(Poly& f) {
  // Seven layers use 1 + 2 + ... + 64 = 127 zetas in table order. Stopping at len 2 leaves 128
  // coefficient pairs, which is why products go through MulAcc and not a plain pointwise
  // multiplication.
  int i = 1;
  for (int len = 128; len >= 2; len /= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      uint16_t zeta = kTables.zetas[i++];
      for (int j = start; j < start + len; ++j) {
        uint16_t t = Mul(zeta, f[j + len]);
        // The upper half is written first because it still needs the old f[j].
        f[j + len] = Sub(f[j], t);
        f[j] = Add(f[j], t);
      }
    }
  }
}

void InvNtt(Poly& f) {
  // Undoes the layers of Ntt in reverse, reading the zetas backwards. The entry met this way is
  // the negated inverse of the one Ntt used, and the swapped operands of Sub below absorb that
  // sign.
  int i = 127;
  for (int len = 2; len <= 128; len *= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      uint16_t zeta = kTables.zetas[i--];
      for (int j = start; j < start + len; ++j) {
        uint16_t t = f[j];
        f[j] = Add(t, f[j + len]);
        f[j + len] = Mul(zeta, Sub(f[j + len], t));
      }
    }
  }
  // The seven layers together scale the values by 2^7 = 128. 128 * 3303 = 422784 = 127 * q + 1, so
  // this multiplication cancels the factor.
  for (auto& c : f) c = Mul(c, 3303);  // 128^-1 mod q
}

// acc += f * g in the NTT domain (MultiplyNTTs, accumulated).
void MulAcc(Poly& acc, const Poly& f, const Poly& g) {
  for (int i = 0; i < 128; ++i) {
    uint16_t a0 = f[2 * i], a1 = f[2 * i + 1], b0 = g[2 * i], b1 = g[2 * i + 1];
    // Multiplies a0 + a1 X by b0 + b1 X modulo X^2 - gamma, so the X^2 term folds back into c0.
    // The caller must have initialized acc.
    uint16_t c0 = Add(Mul(a0, b0), Mul(Mul(a1, b1), kTables.gammas[i]));
    uint16_t c1 = Add(Mul(a0, b1), Mul(a1, b0));
    acc[2 * i] = Add(acc[2 * i], c0);
    acc[2 * i + 1] = Add(acc[2 * i + 1], c1);
  }
}

// ---- encoding and compression ----

void Encode(const Poly& f, int d, uint8_t* out) {
  // Bits are ORed in below, so the output has to start at zero. The 256 values of d bits fill 32 *
  // d bytes, lowest bit first: with d = 12, 0xabc and 0x123 become bc 3a 12.
  std::memset(out, 0, 32 * static_cast<size_t>(d));
  int bitPos = 0;
  for (int i = 0; i < kN; ++i) {
    for (int k = 0; k < d; ++k, ++bitPos) out[bitPos >> 3] |= static_cast<uint8_t>(((f[i] >> k) & 1) << (bitPos & 7));
  }
}

// ByteDecode_d; for d = 12 the values are returned unreduced so the caller can check them.
void Decode(const uint8_t* in, int d, Poly& f) {
  int bitPos = 0;
  for (int i = 0; i < kN; ++i) {
    uint16_t v = 0;
    for (int k = 0; k < d; ++k, ++bitPos) v |= static_cast<uint16_t>(((in[bitPos >> 3] >> (bitPos & 7)) & 1) << k);
    f[i] = v;
  }
}

// round(2^d * x / q) mod 2^d, computed as floor((2^(d+1) x + q) / 2q).
uint16_t Compress(uint16_t x, int d) {
  // For d = 1, inputs 833 to 2496 give 1 and the rest give 0. An input of 2497 rounds up to 2,
  // which the mask wraps to 0, since values near q are close to zero.
  uint32_t v = ((uint32_t{x} << (d + 1)) + kQ) / (2 * kQ);
  return static_cast<uint16_t>(v & ((1u << d) - 1));
}
// round(q * y / 2^d).
uint16_t Decompress(uint16_t y, int d) {
  // Adding half of 2^d rounds to nearest. For d = 1 the bit 1 becomes 1665, about q / 2.
  return static_cast<uint16_t>((uint32_t{y} * kQ + (1u << (d - 1))) >> d);
}

// ---- K-PKE ----

bool ExpandA(const uint8_t rho[32], std::array<Vec, kK>& a) {
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kK; ++j) {
      // The column index goes into the seed before the row index. Swapping them would yield the
      // transposed matrix and keys that other implementations can't use.
      if (!SampleNtt(rho, static_cast<uint8_t>(j), static_cast<uint8_t>(i), a[i][j])) return false;
    }
  }
  return true;
}

bool PkeKeyGen(const Seed& d, uint8_t ek[kEncapsKeySize], uint8_t dkPke[kK * kPolyBytes]) {
  uint8_t rs[64];
  uint8_t kByte = kK;
  if (!G(d, std::span<const uint8_t>(&kByte, 1), rs)) return false;
  const uint8_t* rho = rs;
  const uint8_t* sigma = rs + 32;
  std::array<Vec, kK> a;
  if (!ExpandA(rho, a)) return false;
  Vec s, e;
  // The counter runs on from s to e, giving the six polynomials separate noise streams from one
  // sigma.
  uint8_t n = 0;
  for (auto& p : s) if (!SampleCbd(sigma, n++, p)) return false;
  for (auto& p : e) if (!SampleCbd(sigma, n++, p)) return false;
  for (auto& p : s) Ntt(p);
  for (auto& p : e) Ntt(p);
  for (int i = 0; i < kK; ++i) {
    // Starting from e[i] makes the accumulated sum A * s + e, still in the NTT domain. s is stored
    // in that domain too, so PkeDecrypt uses it without another transform.
    Poly t = e[i];
    for (int j = 0; j < kK; ++j) MulAcc(t, a[i][j], s[j]);
    Encode(t, 12, ek + i * kPolyBytes);
    Encode(s[i], 12, dkPke + i * kPolyBytes);
  }
  std::memcpy(ek + kK * kPolyBytes, rho, 32);
  OPENSSL_cleanse(rs, sizeof rs);
  OPENSSL_cleanse(s.data(), sizeof s);
  return true;
}

bool PkeEncrypt(const uint8_t ek[kEncapsKeySize], const uint8_t m[32], const uint8_t r[32], Ciphertext& c) {
  Vec t;
  for (int i = 0; i < kK; ++i) Decode(ek + i * kPolyBytes, 12, t[i]);
  const uint8_t* rho = ek + kK * kPolyBytes;
  std::array<Vec, kK> a;
  if (!ExpandA(rho, a)) return false;
  Vec y, e1;
  Poly e2;
  // One counter covers y (0 to 2), e1 (3 to 5) and e2 (6). With the same ek, m and r the
  // ciphertext is identical.
  uint8_t n = 0;
  for (auto& p : y) if (!SampleCbd(r, n++, p)) return false;
  for (auto& p : e1) if (!SampleCbd(r, n++, p)) return false;
  if (!SampleCbd(r, n++, e2)) return false;
  for (auto& p : y) Ntt(p);
  uint8_t* out = c.data();
  for (int i = 0; i < kK; ++i) {
    Poly u{};
    for (int j = 0; j < kK; ++j) MulAcc(u, a[j][i], y[j]);  // A transposed
    InvNtt(u);
    for (int k = 0; k < kN; ++k) u[k] = Compress(Add(u[k], e1[i][k]), kDu);
    Encode(u, kDu, out);
    out += 32 * kDu;
  }
  Poly v{};
  for (int j = 0; j < kK; ++j) MulAcc(v, t[j], y[j]);
  InvNtt(v);
  for (int k = 0; k < kN; ++k) {
    // A message bit is lifted to 0 or 1665, the two values furthest apart modulo q, so decryption
    // can round the noise away.
    uint16_t mu = Decompress(static_cast<uint16_t>((m[k >> 3] >> (k & 7)) & 1), 1);
    v[k] = Compress(Add(Add(v[k], e2[k]), mu), kDv);
  }
  Encode(v, kDv, out);
  OPENSSL_cleanse(y.data(), sizeof y);
  return true;
}

void PkeDecrypt(const uint8_t dkPke[kK * kPolyBytes], const uint8_t* c, uint8_t m[32]) {
  Poly w{};
  for (int i = 0; i < kK; ++i) {
    Poly u, s;
    Decode(c + i * 32 * kDu, kDu, u);
    for (auto& x : u) x = Decompress(x, kDu);
    Ntt(u);
    Decode(dkPke + i * kPolyBytes, 12, s);
    // Decode can return up to 4095 for 12 bits; this restores the [0, q) range of Poly.
    for (auto& x : s) x = Reduce(x);
    MulAcc(w, s, u);
  }
  InvNtt(w);
  Poly v;
  Decode(c + kK * 32 * kDu, kDv, v);
  std::memset(m, 0, 32);
  for (int k = 0; k < kN; ++k) {
    // v - s * u leaves the lifted bit plus small noise: 1700 rounds to 1 and 100 to 0. A damaged
    // ciphertext yields a different m, not an error.
    uint16_t bit = Compress(Sub(Decompress(v[k], kDv), w[k]), 1);
    m[k >> 3] |= static_cast<uint8_t>(bit << (k & 7));
  }
}

}  // namespace

bool KeyGenFromSeed(const Seed& d, const Seed& z, KeyPair& out) {
  uint8_t* dk = out.dk.data();
  if (!PkeKeyGen(d, out.ek.data(), dk)) return false;
  // Layout of dk: the secret vector at 0, ek at 1152, H(ek) at 2336 and z at 2368, ending at 2400.
  // Decaps reads the same offsets.
  std::memcpy(dk + kK * kPolyBytes, out.ek.data(), kEncapsKeySize);
  if (!H(out.ek, dk + kK * kPolyBytes + kEncapsKeySize)) return false;
  std::memcpy(dk + kK * kPolyBytes + kEncapsKeySize + 32, z.data(), 32);
  return true;
}

bool KeyGen(KeyPair& out) {
  Seed d, z;
  if (RAND_bytes(d.data(), 32) != 1 || RAND_bytes(z.data(), 32) != 1) return false;
  bool ok = KeyGenFromSeed(d, z, out);
  OPENSSL_cleanse(d.data(), 32);
  OPENSSL_cleanse(z.data(), 32);
  return ok;
}

bool EncapsWithSeed(std::span<const uint8_t> ek, const Seed& m, Ciphertext& ct, SharedSecret& ss) {
  if (ek.size() != kEncapsKeySize) return false;
  // Modulus check: every 12-bit coefficient of t must already be reduced.
  for (int i = 0; i < kK; ++i) {
    Poly t;
    Decode(ek.data() + i * kPolyBytes, 12, t);
    for (auto x : t) if (x >= kQ) return false;
  }
  uint8_t h[32], kr[64];
  // Hashing ek together with m ties the secret to this key. The first half of kr is the shared
  // secret, the second half the encryption randomness.
  if (!H(ek, h) || !G(m, std::span<const uint8_t>(h, 32), kr)) return false;
  if (!PkeEncrypt(ek.data(), m.data(), kr + 32, ct)) return false;
  std::memcpy(ss.data(), kr, 32);
  OPENSSL_cleanse(kr, sizeof kr);
  return true;
}

bool Encaps(std::span<const uint8_t> ek, Ciphertext& ct, SharedSecret& ss) {
  Seed m;
  if (RAND_bytes(m.data(), 32) != 1) return false;
  bool ok = EncapsWithSeed(ek, m, ct, ss);
  OPENSSL_cleanse(m.data(), 32);
  return ok;
}

bool Decaps(std::span<const uint8_t> dk, std::span<const uint8_t> ct, SharedSecret& ss) {
  if (dk.size() != kDecapsKeySize || ct.size() != kCiphertextSize) return false;
  const uint8_t* dkPke = dk.data();
  const uint8_t* ekPke = dk.data() + kK * kPolyBytes;
  const uint8_t* h = ekPke + kEncapsKeySize;
  const uint8_t* z = h + 32;
  uint8_t check[32];
  if (!H(std::span<const uint8_t>(ekPke, kEncapsKeySize), check)) return false;
  if (CRYPTO_memcmp(check, h, 32) != 0) return false;

  Seed m;
  PkeDecrypt(dkPke, ct.data(), m.data());
  uint8_t kr[64], kBar[32];
  if (!G(m, std::span<const uint8_t>(h, 32), kr)) return false;
  // The rejection key is computed whether or not the ciphertext matches, so the work done does not
  // reveal the outcome.
  if (!J(std::span<const uint8_t>(z, 32), ct, kBar)) return false;
  Ciphertext again;
  if (!PkeEncrypt(ekPke, m.data(), kr + 32, again)) return false;
  // Constant-time choice between the real key and the rejection key.
  uint8_t diff = CRYPTO_memcmp(again.data(), ct.data(), kCiphertextSize) != 0 ? 0xff : 0x00;
  // With diff 0x00 the bytes come from kr, with 0xff from kBar. A mismatch still returns true, so
  // the caller learns of it only when the keys differ.
  for (int i = 0; i < 32; ++i) ss[i] = static_cast<uint8_t>((kr[i] & ~diff) | (kBar[i] & diff));
  OPENSSL_cleanse(kr, sizeof kr);
  OPENSSL_cleanse(m.data(), 32);
  return true;
}

}  // namespace velkin::net::browsertls::mlkem768
