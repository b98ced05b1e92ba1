// A raw SOCKS5 client (RFC 1928, RFC 1929) for tests of SOCKS servers: it writes
// the protocol's bytes itself and hands back what the server answered, nothing
// interpreted, so the tests see the wire as a third-party client would.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velkin::testkit {

inline constexpr uint8_t kSocks5Connect = 1;
inline constexpr uint8_t kSocks5UdpAssociate = 3;

// ATYP, address and port for "host:port" (an IPv6 host in brackets): an IPv4 or
// IPv6 literal as such, anything else as a domain name.
std::string Socks5Address(std::string_view target);

struct Socks5Target {
  std::string host;
  uint16_t port = 0;
  size_t size = 0;  // bytes the address took
};
// The address at the start of `in`, or nullopt when it is cut short or has an
// unknown ATYP.
std::optional<Socks5Target> ParseSocks5Address(std::string_view in);

// One TCP connection to a SOCKS server on 127.0.0.1 (5 s send and receive time-outs).
class Socks5Client {
 public:
  explicit Socks5Client(int port);
  ~Socks5Client();
  Socks5Client(const Socks5Client&) = delete;
  Socks5Client& operator=(const Socks5Client&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  bool send(std::string_view s);
  // Up to n bytes; fewer when the server ends the stream or the time runs out.
  std::string recv(size_t n);
  // Whether the server ends the stream (EOF or reset) within the time.
  bool ended(std::chrono::milliseconds within = std::chrono::seconds(3));
  void shutdownWrite();

  // Greeting, username/password authentication when a user is given, and a
  // request (CONNECT, UDP ASSOCIATE) for "host:port". Returns the request's reply
  // as received, or a short text naming the step that failed.
  std::string open(uint8_t cmd, std::string_view target, const std::string& user = {}, const std::string& pass = {});

 private:
  int fd_;
  bool connected_ = false;
};

// CONNECT without authentication to host:port through the server on `socksPort`,
// expecting a reply with an IPv4 address. The connected descriptor; or -100 (no
// connection), -101 (greeting refused), -102 (reply cut short), or minus the reply
// code.
int Socks5Connect(int socksPort, const std::string& host, int port);

// Sends one datagram to 127.0.0.1:echoPort through a UDP association of the server
// on `socksPort` and waits (3 s) for the answer: the answer's payload, or a text
// saying what went wrong ("associate refused", "no answer", ...).
std::string Socks5UdpRoundTrip(int socksPort, int echoPort, const std::string& payload);

}  // namespace velkin::testkit
