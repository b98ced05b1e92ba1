// The TLS 1.3 client state machine, without I/O.
//
// Bytes from the peer go in through feed(); bytes to send come out of
// takeOutput(); decrypted application data comes out of takeAppData(). Every
// failure queues the matching alert (send takeOutput() before closing) and makes
// the client fail for good with the same error. TLS 1.2 is offered in the hello
// (as the browser does) but never negotiated: a server that picks it gets a
// protocol_version alert and a "tls" error.
#pragma once

#include <array>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "net/browsertls/bytes.h"
#include "net/browsertls/hello.h"
#include "net/browsertls/verify.h"

namespace velkin::net::browsertls {

// The raw X25519 private keys of the first flight (the browser uses two distinct
// keys: the X25519 share and the X25519 half of the hybrid share).
struct SessionKeys {
  Bytes x25519;
  Bytes hybridX25519;
};

// Hooks for protocols layered on the handshake (REALITY): both are optional.
struct Hooks {
  // Chooses the legacy session id. Called with the encoded ClientHello whose session
  // id is all zeros and the first flight's X25519 private keys; the returned id
  // replaces the zeros. nullopt keeps a random id.
  std::function<std::optional<std::array<uint8_t, 32>>(ByteView hello, const SessionKeys& keys)> sessionId;
  // Replaces certificate chain verification: called with the chain (DER, leaf first)
  // and the server name; a non-null error rejects the server. CertificateVerify is
  // still checked against the leaf's key.
  std::function<base::Err(const std::vector<Bytes>& chain, const std::string& serverName)> verifyCertificate;
};

struct Config {
  // Whose hello to send ("chrome" and "firefox" through FingerprintFromName).
  Fingerprint fingerprint = Fingerprint::Chrome;
  std::string serverName;                            // SNI (DNS names only) and the name checked
  std::vector<std::string> alpn = {"h2", "http/1.1"};
  std::shared_ptr<const TrustStore> roots;           // null: the system store
  std::optional<std::time_t> verifyTime;             // certificate validity time; now when unset
  // The client's application settings (ALPS) per protocol, sent when the server
  // negotiates them for the selected protocol.
  std::map<std::string, Bytes> applicationSettings = {{"h2", {}}};
  // Adds ed25519 (0x0807) to the signature algorithms. The browser does not offer
  // it, so this changes the hello; only for servers that have nothing else.
  bool offerEd25519 = false;
  // Accepts an ed25519 CertificateVerify although the hello does not offer it (the
  // hello stays the browser's). REALITY servers answer the browser's hello with an
  // ed25519 certificate; every other server must keep to what was offered.
  bool acceptEd25519WithoutOffer = false;
  // Whether this CPU has AES instructions (the Chromium hello depends on it);
  // unset: ask the CPU. Set only to test the other case.
  std::optional<bool> aesHardware;
  Hooks hooks;
};

class Client {
 public:
  explicit Client(Config config);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Builds and queues the ClientHello.
  base::Err start();
  // Consumes bytes received from the peer.
  base::Err feed(ByteView in);
  // Bytes to send to the peer, in order.
  Bytes takeOutput();
  bool hasOutput() const;
  // Application data received so far.
  Bytes takeAppData();
  bool hasAppData() const;

  // Encrypts application data (only once the handshake is complete).
  base::Err write(ByteView data);
  // Queues close_notify; no data can be written afterwards.
  void close();
  // Queues a KeyUpdate and moves to the next sending key.
  base::Err keyUpdate(bool requestPeerUpdate);

  bool handshakeComplete() const;
  // Whether part of a record or of a handshake message is waiting for more bytes
  // (an end of stream now would be a truncation).
  bool midRecord() const;
  bool peerClosed() const;
  const base::Err& error() const;

  // What was negotiated.
  const std::string& alpn() const;
  const std::optional<Bytes>& peerApplicationSettings() const;
  uint16_t cipherSuite() const;
  uint16_t group() const;
  bool helloRetried() const;
  const std::vector<Bytes>& peerCertificates() const;
  // The first ClientHello message as sent (tests and hooks).
  const Bytes& clientHello() const;
  // The ServerHello message as received (REALITY's ML-DSA check covers it).
  const Bytes& serverHello() const;

  struct State;

 private:
  std::unique_ptr<State> s_;
};

}  // namespace velkin::net::browsertls
