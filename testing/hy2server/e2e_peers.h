// Small loopback peers for the end-to-end tests of the Hysteria 2 path, written
// on plain sockets and threads (and the test kit's raw SOCKS5 client) so that
// they share no code with what they test: an HTTP/1.1 server, a UDP DNS
// responder, a SOCKS5 client holding a UDP association, curl through a SOCKS5
// proxy, and a fetch through our client.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/result.h"
#include "hysteria/client.h"
#include "testing/testkit/socks5.h"

namespace velkin::hy2peers {

// `n` bytes of a fixed, position-dependent pattern (so that a shifted, cut or
// repeated range shows).
std::string PatternBytes(size_t n);

// An HTTP/1.1 server on 127.0.0.1 with a port from the kernel. "GET /bytes/N"
// answers N pattern bytes; any other path answers "hello from the far end\n".
// One thread per connection; connections are closed after the answer.
class HttpPeer {
 public:
  static base::Result<std::unique_ptr<HttpPeer>> Start();
  ~HttpPeer();
  uint16_t port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int requests() const { return requests_; }

 private:
  HttpPeer() = default;
  void serve(int fd);
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread accept_;
  std::vector<std::thread> conns_;
};

inline constexpr const char* kHelloBody = "hello from the far end\n";

// A UDP DNS responder on 127.0.0.1. It answers every A query with 192.0.2.53 and
// a TXT query for "big.test" with enough strings to make a 4000-byte answer
// (larger than one QUIC datagram), each answer `delay` after its query.
class DnsPeer {
 public:
  static base::Result<std::unique_ptr<DnsPeer>> Start(std::chrono::milliseconds delay = {});
  ~DnsPeer();
  uint16_t port() const { return port_; }
  int queries() const { return queries_; }

 private:
  DnsPeer() = default;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

// A DNS query (recursion desired, one question of class IN).
std::string DnsQuery(uint16_t id, const std::string& name, uint16_t qtype);
struct DnsReply {
  uint16_t id = 0;
  int rcode = 0;
  std::vector<std::string> a;  // the addresses of A answers, dotted
  size_t txt_bytes = 0;        // the total length of the TXT strings
};
// Parses what the responder above writes (answers pointing at the question).
base::Result<DnsReply> ParseDnsReply(const std::string& msg);

// A SOCKS5 client holding one UDP association (RFC 1928, user/password
// authentication of RFC 1929) open on its control connection.
class SocksUdpClient {
 public:
  static base::Result<std::unique_ptr<SocksUdpClient>> Open(uint16_t proxy_port, const std::string& user,
                                                            const std::string& pass);
  ~SocksUdpClient();
  // Sends `payload` to 127.0.0.1:`port` through the association and waits for
  // the next datagram back; returns its payload.
  base::Result<std::string> Exchange(const std::string& payload, uint16_t port, std::chrono::milliseconds timeout);

 private:
  SocksUdpClient() = default;
  std::unique_ptr<testkit::Socks5Client> control_;  // the association lives as long as it
  int udp_ = -1;
};

// curl through a SOCKS5 proxy on 127.0.0.1 with names resolved by the proxy
// ("socks5h"). The result carries the body on success.
base::Result<base::ProcessResult> CurlVia(uint16_t proxy_port, const std::string& user, const std::string& pass,
                                          const std::string& url, int max_seconds);

bool HaveCurl();

// Through `client`: a TCP stream to 127.0.0.1:`port`, "GET `path`", and the whole
// answer (head and body) read to its end, all within `timeout`.
base::Result<std::string> FetchThrough(const std::shared_ptr<hysteria::Client>& client, uint16_t port,
                                       const std::string& path, std::chrono::milliseconds timeout);
// The body of an HTTP answer (after the head), or the error text when it has none.
std::string BodyOf(const std::string& answer);

}  // namespace velkin::hy2peers
