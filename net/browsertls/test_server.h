// A scripted TLS 1.3 server for tests, without I/O: it answers the client's first
// flight with a configurable (and, on request, deliberately broken) server flight,
// so tests can reach paths that real servers never take: the hybrid group,
// compressed certificates, application settings, bad signatures, wrong Finished
// messages, unexpected and oversized messages.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "net/browsertls/bytes.h"
#include "net/browsertls/crypto.h"
#include "testing/testkit/testca.h"

namespace velkin::net::browsertls::testutil {

struct ServerScript {
  uint16_t suite = 0x1301;
  uint16_t group = 0x11ec;  // the client's key share to answer: X25519MLKEM768, X25519 or secp256r1
  std::string alpn = "h2";
  std::optional<Bytes> alps;  // server application settings
  uint16_t compressCertificate = 0;  // a CompressedCertificate with this algorithm; 0: a Certificate
  std::optional<uint16_t> recordSizeLimit;  // sent in EncryptedExtensions
  bool requestClientCertificate = false;
  testkit::Pem leaf;          // certificate and key; the CA is not sent
  // Rewrites each server handshake message (type, full message with header) before
  // it is sent and added to the transcript; return the messages to send instead.
  std::function<std::vector<Bytes>(uint8_t type, Bytes message)> rewrite;
};

class TestServer {
 public:
  explicit TestServer(ServerScript script);
  ~TestServer();

  // The answer to the client's first flight (ServerHello, change_cipher_spec and the
  // encrypted flight), or an empty result with `error()` set.
  Bytes respond(ByteView clientFlight);
  const std::string& error() const { return error_; }

  // Reads the client's second flight; true when its Finished is right. The client's
  // EncryptedExtensions (application settings), if any, land in clientAlps().
  bool readClientFinished(ByteView clientBytes);
  const std::optional<Bytes>& clientAlps() const { return clientAlps_; }

  // The first alert the client sent in `clientBytes` (plaintext or protected with
  // the client's handshake key), if any.
  std::optional<uint8_t> alertIn(ByteView clientBytes);

  // Application data both ways once the handshake is done.
  Bytes seal(ByteView data);
  Bytes seal(uint8_t type, ByteView data);
  std::optional<Bytes> open(ByteView records);

  const Bytes& clientHello() const { return clientHello_; }

 private:
  ServerScript s_;
  std::string error_;
  const CipherSuite* suite_ = nullptr;
  Bytes transcript_, clientHello_;
  Bytes clientHs_, serverHs_, master_, clientAp_, serverAp_;
  std::unique_ptr<RecordCipher> readHs_, readAp_, writeAp_;
  std::optional<Bytes> clientAlps_;
};

}  // namespace velkin::net::browsertls::testutil
