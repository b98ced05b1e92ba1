// Ephemeral key exchange for the TLS 1.3 key_share groups this client offers:
// X25519, secp256r1, secp384r1, secp521r1, ffdhe2048, ffdhe3072 (libcrypto) and the hybrid X25519MLKEM768
// (ML-KEM-768 encapsulation key followed by the X25519 share; the shared secret is
// the ML-KEM secret followed by the X25519 secret).
#pragma once

#include <memory>

#include "base/result.h"
#include "net/browsertls/bytes.h"

namespace velkin::net::browsertls {

class KeyExchange {
 public:
  virtual ~KeyExchange() = default;
  // A fresh key pair for `group`; an error for a group we cannot do.
  static base::Result<std::unique_ptr<KeyExchange>> Generate(uint16_t group);
  static bool Supported(uint16_t group);

  virtual uint16_t group() const = 0;
  // The client's key_share entry body.
  virtual const Bytes& share() const = 0;
  // The shared secret from the server's key_share; an error when the share is malformed.
  virtual base::Result<Bytes> finish(ByteView serverShare) const = 0;
  // The raw X25519 private key when this exchange has one (hooks need it), else empty.
  virtual Bytes x25519PrivateKey() const = 0;
};

}  // namespace velkin::net::browsertls
