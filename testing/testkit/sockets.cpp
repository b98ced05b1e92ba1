/*
 * Wraps blocking IPv4 sockets for tests and runs echo peers on threads of their own. The helpers
 * report failure through -1, false or a short result, and the caller owns each descriptor
 * returned. The echo servers bind port 0 and read the chosen port back with PortOf. Their threads
 * poll in 50 ms steps so that they notice the stop flag, which the destructors set before joining
 * and closing.
 */
#include "testing/testkit/sockets.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace velkin::testkit {

using namespace std::chrono_literals;

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

uint16_t PortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  // If this fails, the address stays zeroed and the result is port 0.
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

int ListenLoopback(int backlog) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  auto a = Loopback(0);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, backlog) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void SetTimeout(int fd, std::chrono::milliseconds t) {
  // Split into seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
  timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>((t.count() % 1000) * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

int ConnectTcp(int port, std::chrono::milliseconds io) { return ConnectTcp("127.0.0.1", port, io); }

int ConnectTcp(const std::string& ipv4, int port, std::chrono::milliseconds io) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, ipv4.c_str(), &a.sin_addr) != 1) return -1;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  // Set after connecting, so `io` bounds sends and receives, not the connect itself.
  SetTimeout(fd, io);
  return fd;
}

int ConnectLoopback(int port, std::chrono::milliseconds within) {
  auto end = std::chrono::steady_clock::now() + within;
  // The body runs before the clock is checked, so even a zero `within` gets one attempt. Each
  // attempt uses a fresh socket.
  do {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto a = Loopback(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    close(fd);
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < end);
  return -1;
}

bool WaitForPort(int port, std::chrono::milliseconds within) {
  int fd = ConnectLoopback(port, within);
  if (fd < 0) return false;
  close(fd);
  return true;
}

bool WriteAll(int fd, const void* p, size_t n) {
  auto* b = static_cast<const char*>(p);
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error; a SIGPIPE would end the test
    // process. send may take part of the data, hence the loop.
    ssize_t w = send(fd, b, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    b += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool ReadExact(int fd, void* p, size_t n) {
  auto* b = static_cast<char*>(p);
  while (n > 0) {
    ssize_t r = recv(fd, b, n, 0);
    // End of stream, error and time-out look the same here, and the bytes already read are gone
    // from the socket.
    if (r <= 0) return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

std::string ReadUpTo(int fd, size_t n) {
  std::string out;
  char buf[65536];
  while (out.size() < n) {
    // Never asks for more than is still missing, so bytes after the first n stay in the socket for
    // the next call.
    ssize_t got = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

std::string ReadAll(int fd, size_t limit) {
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    ssize_t r = recv(fd, buf, std::min(sizeof buf, limit - out.size()), 0);
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

bool ClosedWithin(int fd, std::chrono::milliseconds within) {
  auto end = std::chrono::steady_clock::now() + within;
  char buf[4096];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) > 0) {
      ssize_t r = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      // A reset counts as closed; EAGAIN only means that nothing was there to read after all.
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
    }
  }
  return false;
}

EchoServer::EchoServer() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  auto a = Loopback(0);
  bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd_, 1024);
  port_ = PortOf(fd_);
  // Started last, once the descriptor and port are set, because the thread uses the members
  // straight away.
  accepter_ = std::thread([this] {
    // Bounded: 50 ms polls for at most about 80 minutes.
    for (int i = 0; i < 100000 && !stop_; ++i) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++accepted_;
      std::lock_guard lock(mu_);
      conns_.push_back(c);
      workers_.emplace_back([c, this] {
        // A connection that stays silent for 60 s is ended as if the client had finished.
        SetTimeout(c, 60s);
        char buf[65536];
        for (;;) {
          ssize_t n = recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          if (!WriteAll(c, buf, static_cast<size_t>(n))) break;
        }
        // Sends the end of stream but keeps the descriptor open. The destructor closes it, so its
        // number can't be reused while conns_ still lists it.
        shutdown(c, SHUT_WR);
        ++ended_;
      });
    }
  });
}

EchoServer::~EchoServer() {
  stop_ = true;
  // Joined first, so that no connection or worker is added while the lists are walked below. The
  // descriptors are closed only after the workers that use them have ended.
  accepter_.join();
  std::lock_guard lock(mu_);
  for (int c : conns_) shutdown(c, SHUT_RDWR);  // wakes workers still reading
  for (auto& t : workers_) t.join();
  for (int c : conns_) close(c);
  close(fd_);
}

UdpEcho::UdpEcho() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
  auto a = Loopback(0);
  bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int big = 1 << 20;
  setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  port_ = PortOf(fd_);
  thread_ = std::thread([this] {
    // Larger than any UDP payload over IPv4, so no datagram is cut.
    std::vector<char> buf(65536);
    for (int i = 0; i < 100000 && !stop_; ++i) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      // Zero is a valid length: an empty datagram is echoed too.
      if (n >= 0) sendto(fd_, buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });
}

UdpEcho::~UdpEcho() {
  stop_ = true;
  thread_.join();
  close(fd_);
}

}  // namespace velkin::testkit
