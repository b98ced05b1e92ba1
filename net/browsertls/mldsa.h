// ML-DSA-65 signature verification (FIPS 204): pure ML-DSA with an empty context
// string, as REALITY servers sign.
//
// OpenSSL 3.0 has no ML-DSA, so the lattice arithmetic lives here; SHAKE128 and
// SHAKE256 come from libcrypto. Only verification: nothing here signs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace velkin::net::browsertls {

inline constexpr size_t kMlDsa65PublicKeySize = 1952;
inline constexpr size_t kMlDsa65SignatureSize = 3309;

// ML-DSA.Verify(publicKey, message, signature, empty context). False for a key or
// signature of the wrong size, a signature whose encoding is not the one canonical
// form (hints out of order, beyond their bound or with non-zero padding), a response
// vector over its norm bound, a signature that does not verify, or a libcrypto
// failure.
bool VerifyMlDsa65(std::span<const uint8_t> publicKey, std::span<const uint8_t> message,
                   std::span<const uint8_t> signature);

}  // namespace velkin::net::browsertls
