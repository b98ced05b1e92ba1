#include "hysteria/salamander.h"

#include <cstring>

#include <sodium.h>

#include "base/error.h"
#include "base/random.h"

namespace velkin::hysteria {

namespace {
void xorWith(const uint8_t* in, size_t n, const std::array<uint8_t, Salamander::kHashLen>& d, uint8_t* out) {
  uint64_t words[4];
  std::memcpy(words, d.data(), sizeof words);
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    for (int w = 0; w < 4; ++w) {
      uint64_t x;
      std::memcpy(&x, in + i + 8 * w, 8);
      x ^= words[w];
      std::memcpy(out + i + 8 * w, &x, 8);
    }
  }
  for (; i < n; ++i) out[i] = in[i] ^ d[i % Salamander::kHashLen];
}
}  // namespace

base::Result<Salamander> Salamander::New(std::string_view key) {
  if (key.empty()) return base::New("salamander password is empty");
  if (sodium_init() < 0) return base::New("libsodium failed to initialise");
  return Salamander(std::string(key));
}

void Salamander::mask(const uint8_t* salt, std::array<uint8_t, kHashLen>& digest) const {
  crypto_generichash_blake2b_state st;
  crypto_generichash_blake2b_init(&st, nullptr, 0, kHashLen);
  crypto_generichash_blake2b_update(&st, reinterpret_cast<const unsigned char*>(key_.data()), key_.size());
  crypto_generichash_blake2b_update(&st, salt, kSaltLen);
  crypto_generichash_blake2b_final(&st, digest.data(), kHashLen);
}

size_t Salamander::Obfuscate(const uint8_t* in, size_t in_len, uint8_t* out) const {
  randombytes_buf(out, kSaltLen);
  std::array<uint8_t, kHashLen> d;
  mask(out, d);
  xorWith(in, in_len, d, out + kSaltLen);
  return in_len + kSaltLen;
}

bool Salamander::Deobfuscate(const uint8_t* in, size_t in_len, uint8_t* out, size_t& out_len) const {
  if (in_len < kSaltLen) return false;
  std::array<uint8_t, kHashLen> d;
  mask(in, d);
  out_len = in_len - kSaltLen;
  xorWith(in + kSaltLen, out_len, d, out);
  return true;
}

}  // namespace velkin::hysteria
