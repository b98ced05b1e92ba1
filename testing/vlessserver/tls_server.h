// A TLS 1.3 server handshake (RFC 8446) without I/O, for the VLESS test
// server: it answers a browser's ClientHello with one full server flight and
// checks the client's Finished. Records after the handshake are protected with
// the two per-direction ciphers, so two threads can use one each.
#pragma once

#include <openssl/evp.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "net/browsertls/crypto.h"

namespace velkin::testing::vless {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;
using net::browsertls::RecordCipher;

struct TlsServerConfig {
  // The certificate chain (DER, leaf first) and the leaf's key (Ed25519 or
  // ECDSA P-256), or a function that makes the chain once the ServerHello is
  // known (the key stays `key`).
  std::vector<Bytes> chain;
  std::function<std::vector<Bytes>(ByteView clientHello, ByteView serverHello)> chainFor;
  std::shared_ptr<EVP_PKEY> key;
  std::string alpn = "h2";     // chosen when the client offers it
  bool hybridGroup = true;      // answer X25519MLKEM768 when offered, else X25519
};

class TlsServer {
 public:
  explicit TlsServer(TlsServerConfig cfg);
  ~TlsServer();

  // The server flight (ServerHello, change_cipher_spec, the encrypted rest) for
  // a ClientHello handshake message.
  base::Result<Bytes> respond(ByteView clientHello);
  // One record of the client's second flight. True once its Finished checked out.
  base::Result<bool> readClientRecord(uint8_t type, ByteView header, ByteView body);

  uint16_t group() const { return group_; }
  const std::string& alpn() const { return chosenAlpn_; }
  const Bytes& serverHello() const { return serverHello_; }
  // Application data ciphers (after the client's Finished).
  RecordCipher& reader() { return *readAp_; }
  RecordCipher& writer() { return *writeAp_; }

 private:
  TlsServerConfig cfg_;
  const net::browsertls::CipherSuite* suite_ = nullptr;
  uint16_t group_ = 0;
  std::string chosenAlpn_;
  Bytes transcript_, serverHello_, clientHs_, master_;
  std::unique_ptr<RecordCipher> readHs_, readAp_, writeAp_;
};

}  // namespace velkin::testing::vless
