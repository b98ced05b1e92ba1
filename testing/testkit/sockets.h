// Blocking loopback sockets for the test side, and small echo peers.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/ports/ports.h"

namespace velkin::testkit {

using velkin::testing::PeerPort;

// 127.0.0.1:port.
sockaddr_in Loopback(uint16_t port);
// The local port a socket is bound to.
uint16_t PortOf(int fd);
// A TCP socket listening on 127.0.0.1 at a port the kernel picks (see PortOf);
// -1 on failure.
int ListenLoopback(int backlog = 16);
// Receive and send time-outs.
void SetTimeout(int fd, std::chrono::milliseconds t);

// One attempt to connect to 127.0.0.1:port; the socket gets `io` as its receive
// and send time-out. -1 when the connection is refused.
int ConnectTcp(int port, std::chrono::milliseconds io = std::chrono::seconds(2));
// The same to an IPv4 address given as text (a host in a test's namespace).
int ConnectTcp(const std::string& ipv4, int port, std::chrono::milliseconds io = std::chrono::seconds(2));
// Connects to 127.0.0.1:port, retrying until `within` has passed (a peer that is
// still starting); -1 when nothing accepted.
int ConnectLoopback(int port, std::chrono::milliseconds within);
// Waits until something accepts TCP connections on 127.0.0.1:port.
bool WaitForPort(int port, std::chrono::milliseconds within = std::chrono::seconds(10));

bool WriteAll(int fd, const void* p, size_t n);
inline bool WriteAll(int fd, std::string_view s) { return WriteAll(fd, s.data(), s.size()); }
// Exactly n bytes, or false.
bool ReadExact(int fd, void* p, size_t n);
// Up to n bytes; fewer when the peer ends the stream or the time-out passes.
std::string ReadUpTo(int fd, size_t n);
// Until the end of the stream (or an error or time-out), at most `limit` bytes.
std::string ReadAll(int fd, size_t limit = size_t{1} << 26);
// Whether the peer closes the connection within `within` (what arrives is dropped).
bool ClosedWithin(int fd, std::chrono::milliseconds within);

// A TCP echo server on 127.0.0.1 (port chosen by the kernel), a thread per
// connection. Each connection echoes until the client half-closes, then closes.
class EchoServer {
 public:
  EchoServer();
  ~EchoServer();
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_; }
  int ended() const { return ended_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0}, ended_{0};
  std::thread accepter_;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
};

// A UDP echo server on 127.0.0.1: every datagram goes back to its sender unchanged.
class UdpEcho {
 public:
  UdpEcho();
  ~UdpEcho();
  UdpEcho(const UdpEcho&) = delete;
  UdpEcho& operator=(const UdpEcho&) = delete;
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace velkin::testkit
