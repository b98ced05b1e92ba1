// ML-KEM-768 (FIPS 203): key generation, encapsulation and decapsulation.
//
// OpenSSL 3.0 has no ML-KEM, so the lattice arithmetic lives here; every hash and
// XOF (SHA3-256, SHA3-512, SHAKE128, SHAKE256) and the random source come from
// libcrypto. The deterministic forms take the seeds the standard's internal
// algorithms take, which is what known-answer tests need.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace velkin::net::browsertls::mlkem768 {

inline constexpr size_t kEncapsKeySize = 1184;
inline constexpr size_t kDecapsKeySize = 2400;
inline constexpr size_t kCiphertextSize = 1088;
inline constexpr size_t kSharedSecretSize = 32;
inline constexpr size_t kSeedSize = 32;

using EncapsKey = std::array<uint8_t, kEncapsKeySize>;
using DecapsKey = std::array<uint8_t, kDecapsKeySize>;
using Ciphertext = std::array<uint8_t, kCiphertextSize>;
using SharedSecret = std::array<uint8_t, kSharedSecretSize>;
using Seed = std::array<uint8_t, kSeedSize>;

struct KeyPair {
  EncapsKey ek;
  DecapsKey dk;
};

// ML-KEM.KeyGen_internal(d, z). False only when libcrypto fails.
bool KeyGenFromSeed(const Seed& d, const Seed& z, KeyPair& out);
// A fresh key pair from the system's random source. False when libcrypto fails.
bool KeyGen(KeyPair& out);

// ML-KEM.Encaps_internal(ek, m) after the encapsulation key check. False when `ek`
// has the wrong size or a coefficient not below q (or libcrypto fails).
bool EncapsWithSeed(std::span<const uint8_t> ek, const Seed& m, Ciphertext& ct, SharedSecret& ss);
// Encapsulation with a random m.
bool Encaps(std::span<const uint8_t> ek, Ciphertext& ct, SharedSecret& ss);

// ML-KEM.Decaps after the decapsulation input checks (sizes, the hash of the
// embedded encapsulation key). A ciphertext that does not re-encrypt gives the
// implicit-rejection key, as the standard requires; only malformed inputs fail.
bool Decaps(std::span<const uint8_t> dk, std::span<const uint8_t> ct, SharedSecret& ss);

}  // namespace velkin::net::browsertls::mlkem768
