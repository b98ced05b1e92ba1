// REALITY: a TLS 1.3 handshake whose ClientHello authenticates the client to
// the server inside its legacy session id, and whose server proves itself with
// a throw-away Ed25519 certificate signed by an HMAC of the shared key instead
// of a chain. The computations both ends need, on libcrypto.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "proxy/vless/wire.h"

namespace velkin::proxy::vless::reality {

using Bytes = std::vector<uint8_t>;
using Key32 = std::array<uint8_t, 32>;
using ShortId = std::array<uint8_t, 8>;

// Where the 32-byte session id sits in a ClientHello handshake message:
// type 1, length 3, legacy version 2, random 32, session id length 1.
inline constexpr size_t kSessionIdOffset = 39;
inline constexpr size_t kMldsa65PublicKey = 1952, kMldsa65Signature = 3309;

// The client's settings, decoded. Errors name the setting.
struct ClientKeys {
  Key32 publicKey{};      // the server's X25519 public key
  ShortId shortId{};      // right-padded with zeros
  Bytes mldsa65Verify;    // empty: no ML-DSA-65 check
};
base::Result<ClientKeys> DecodeClientKeys(std::string_view publicKey, std::string_view shortId,
                                          std::string_view mldsa65Verify);
// A shortId: up to 16 hex digits, even in number.
base::Result<ShortId> DecodeShortId(std::string_view text);

// X25519(private, peer public); an error for a bad or low-order key.
base::Result<Key32> X25519(ByteSpan privateKey, ByteSpan peerPublic);
// A new X25519 key pair: {private, public}.
std::pair<Key32, Key32> X25519KeyPair();
Key32 X25519Public(ByteSpan privateKey);

// HKDF-SHA256(secret = shared, salt = random[0..20), info = "REALITY").
Key32 AuthKey(const Key32& shared, ByteSpan helloRandom);

// The 16-byte plaintext: client version x.y.z, 0, Unix time (BE), shortId.
std::array<uint8_t, 16> SessionPlaintext(const std::array<uint8_t, 3>& version, uint32_t unixTime,
                                         const ShortId& shortId);
// AES-256-GCM under authKey with nonce random[20..32) and the hello (its
// session id all zeros) as additional data: 16 bytes of ciphertext, 16 of tag.
Key32 SealSessionId(const Key32& authKey, ByteSpan helloWithZeroId, const std::array<uint8_t, 16>& plaintext);
// The server's side: the plaintext when the session id opens under authKey.
std::optional<std::array<uint8_t, 16>> OpenSessionId(const Key32& authKey, ByteSpan helloWithZeroId,
                                                     const Key32& sessionId);

// HMAC-SHA512(authKey, the certificate's Ed25519 public key): the signature
// field of a genuine server's certificate.
std::array<uint8_t, 64> CertificateSignature(const Key32& authKey, ByteSpan ed25519Public);
// HMAC-SHA512(authKey, ed25519Public || clientHello || serverHello): what the
// ML-DSA-65 signature in the certificate covers.
std::array<uint8_t, 64> MldsaMessage(const Key32& authKey, ByteSpan ed25519Public, ByteSpan clientHello,
                                     ByteSpan serverHello);

// What the client checks of the server's leaf certificate (DER).
struct LeafFacts {
  Key32 ed25519Public{};
  std::array<uint8_t, 64> signature{};
  Bytes firstExtension;  // the value of the first extension when its OID is 0.0
};
base::Result<LeafFacts> ReadLeaf(ByteSpan der);

}  // namespace velkin::proxy::vless::reality
