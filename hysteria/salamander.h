// Salamander packet obfuscation: every UDP packet becomes an 8-byte random salt
// followed by the packet XORed with BLAKE2b-256(key || salt), the 32-byte digest
// repeated over the whole packet.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace velkin::hysteria {

class Salamander {
 public:
  static constexpr size_t kSaltLen = 8;
  static constexpr size_t kHashLen = 32;

  // The key is the obfuscation password; an empty one is refused.
  static base::Result<Salamander> New(std::string_view key);

  // Writes salt + obfuscated `in` to `out`, which must hold in_len + kSaltLen
  // bytes. Returns the bytes written.
  size_t Obfuscate(const uint8_t* in, size_t in_len, uint8_t* out) const;
  // Undoes Obfuscate into `out` (in_len - kSaltLen bytes). False for a packet
  // shorter than the salt.
  bool Deobfuscate(const uint8_t* in, size_t in_len, uint8_t* out, size_t& out_len) const;

 private:
  explicit Salamander(std::string key) : key_(std::move(key)) {}
  void mask(const uint8_t* salt, std::array<uint8_t, kHashLen>& digest) const;
  std::string key_;
};

}  // namespace velkin::hysteria
