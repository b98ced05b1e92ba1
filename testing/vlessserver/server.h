// A VLESS server for tests and the demo: VLESS (and the Vision flow) over
// REALITY, TLS or plain TCP, with blocking threads per connection. A REALITY
// server relays every connection that does not authenticate to its "real
// site" unchanged; authenticated ones get a throw-away Ed25519 certificate
// signed with the HMAC of the shared key. Faults can be switched on to test
// clients, and counters say what arrived.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"

namespace velkin::testing::vless {

enum class Security { None, Tls, Reality };

struct Faults {
  bool wrongHmac = false;           // REALITY: the certificate is signed with another key
  bool wrongMldsa = false;          // REALITY with ML-DSA: the signature covers other bytes
  bool truncatedHandshake = false;  // half of the server flight, then the connection ends
  bool stallAfterHandshake = false; // the handshake completes, then nothing is read or sent
  bool badResponseVersion = false;  // the VLESS response has version 1
  bool garbageResponse = false;     // random bytes instead of the VLESS response
  bool oversizedFrame = false;      // Vision: the first frame claims 9000 content bytes
  bool paddingPastFrame = false;    // Vision: the first frame's padding runs past the frame
  uint64_t resetAfter = 0;          // reset the client after this many bytes towards it (0: never)
};

struct ServerConfig {
  Security security = Security::Reality;
  std::string listen = "127.0.0.1";
  uint16_t port = 0;  // 0: the kernel picks
  std::string id;     // the one user's UUID
  // TLS: the certificate chain and key (PEM).
  std::string certPem, keyPem;
  // REALITY: the X25519 private key (URL-safe Base64 without padding), the
  // accepted short ids (hex; "" accepts an empty one) and server names, where
  // unauthenticated connections go ("host:port"), the largest clock difference.
  std::string privateKey;
  std::vector<std::string> shortIds = {""};
  std::vector<std::string> serverNames;
  std::string target;
  int maxTimeDiffSec = 120;
  // Signs the ML-DSA-65 message of a connection; unset: no ML-DSA extension.
  std::function<std::vector<uint8_t>(const std::vector<uint8_t>& message)> mldsaSign;
  bool hybridGroup = true;  // answer X25519MLKEM768 when the client offers it
  Faults faults;
};

struct Counters {
  std::atomic<uint64_t> accepted{0};       // TCP connections
  std::atomic<uint64_t> relayed{0};        // REALITY: sent on to the real site
  std::atomic<uint64_t> handshakes{0};     // TLS or REALITY handshakes completed
  std::atomic<uint64_t> requests{0};       // VLESS requests with the right id
  std::atomic<uint64_t> refused{0};        // requests with a wrong id or version
  std::atomic<uint64_t> vlessBytes{0};     // bytes received after the handshake (any)
  std::atomic<uint64_t> visionRequests{0}; // requests with the Vision flow
  std::atomic<uint64_t> directUp{0};       // connections whose client switched to direct copy
  std::atomic<uint64_t> directDown{0};     // connections where this server switched
  std::atomic<uint64_t> hybridHandshakes{0};
};

class Server {
 public:
  static base::Result<std::unique_ptr<Server>> Start(ServerConfig cfg);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t port() const { return port_; }
  const Counters& counters() const { return counters_; }
  void setFaults(const Faults& f);
  Faults faults() const;
  // The ClientHello message of the latest TLS or REALITY connection.
  std::vector<uint8_t> lastClientHello() const;
  // A REALITY key pair: {private, public}, URL-safe Base64 without padding.
  static std::pair<std::string, std::string> NewRealityKeys();

  struct Impl;

 private:
  explicit Server(ServerConfig cfg);
  void acceptLoop();
  void serve(int fd);

  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
  int listenFd_ = -1;
  Counters counters_;
  std::atomic<bool> stop_{false};
  std::thread accepter_;
  mutable std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
};

}  // namespace velkin::testing::vless
