// Helpers for the proxy core's tests: child processes that are always ended,
// small loopback servers, and blocking SOCKS5 client steps.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "testing/ports/ports.h"
#include <string>
#include <thread>
#include <vector>

#include "proxy/socks5.h"

namespace velkin::proxy::testing {

// A child process ended (TERM, then KILL) when the object goes away.
class Child {
 public:
  explicit Child(std::vector<std::string> argv, const std::string& outFile = "/dev/null") {
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
  }
  ~Child() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100; i++) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// A free loopback port for a peer server (TCP and UDP), below the ephemeral range.
inline int freePort(int /*type*/ = SOCK_STREAM) { return velkin::testing::PeerPort(); }

inline int connectTcp(int port, int timeoutMs = 2000) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

// Waits until something accepts on the port.
inline bool waitPort(int port, int timeoutMs = 5000) {
  for (int waited = 0; waited < timeoutMs; waited += 20) {
    int fd = connectTcp(port);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

inline bool writeAll(int fd, const void* p, size_t n) {
  auto* b = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t w = send(fd, b, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    b += w;
    n -= size_t(w);
  }
  return true;
}
inline bool writeAll(int fd, const std::string& s) { return writeAll(fd, s.data(), s.size()); }

inline bool readExact(int fd, void* p, size_t n) {
  auto* b = static_cast<char*>(p);
  while (n > 0) {
    ssize_t r = recv(fd, b, n, 0);
    if (r <= 0) return false;
    b += r;
    n -= size_t(r);
  }
  return true;
}

// Reads until EOF (or error/timeout); the bytes read.
inline std::string readAll(int fd, size_t limit = 1 << 26) {
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    ssize_t r = recv(fd, buf, sizeof buf, 0);
    if (r <= 0) break;
    out.append(buf, size_t(r));
  }
  return out;
}

// Whether the peer closed the connection within `ms` (reads and discards).
inline bool closedWithin(int fd, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  char buf[4096];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) > 0) {
      ssize_t r = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (r == 0 || (r < 0 && errno != EAGAIN)) return true;
    }
  }
  return false;
}

// A TCP echo server on loopback: one thread per connection.
class EchoServer {
 public:
  EchoServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 1024);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~EchoServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
    std::lock_guard lock(mu_);
    for (int c : conns_) shutdown(c, SHUT_RDWR);
    for (auto& t : workers_) t.join();
    for (int c : conns_) close(c);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  void loop() {
    while (!stop_) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) break;
      accepted_++;
      std::lock_guard lock(mu_);
      conns_.push_back(c);
      workers_.emplace_back([c] {
        char buf[65536];
        while (true) {
          ssize_t r = recv(c, buf, sizeof buf, 0);
          if (r <= 0) break;
          if (!writeAll(c, buf, size_t(r))) break;
        }
        shutdown(c, SHUT_WR);
      });
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
};

// A UDP echo server on loopback.
class UdpEcho {
 public:
  UdpEcho() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    timeval tv{0, 200000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] {
      char buf[65536];
      while (!stop_) {
        sockaddr_storage from{};
        socklen_t fl = sizeof from;
        ssize_t r = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (r > 0) sendto(fd_, buf, size_t(r), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  ~UdpEcho() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A temporary directory removed with the object.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/velkin-proxy-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name, const std::string& content) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

 private:
  std::string path_;
};

// Runs a command; its exit status and what it printed.
struct Ran {
  int status = -1;
  std::string out;
};
inline Ran run(const std::string& cmd) {
  Ran r;
  FILE* p = popen((cmd + " 2>/dev/null").c_str(), "r");
  if (!p) return r;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Sends one datagram through a SOCKS5 UDP association and waits for the answer.
inline std::string udpRoundTrip(int socksPort, int echoPort, const std::string& payload) {
  int ctl = connectTcp(socksPort);
  if (ctl < 0) return "no control connection";
  writeAll(ctl, std::string("\x05\x01\x00", 3));
  char b[512];
  if (!readExact(ctl, b, 2) || b[1] != 0) return "greeting refused";
  auto req = socks5::Request(socks5::kCmdUdpAssociate, Destination::Make("0.0.0.0", 0));
  writeAll(ctl, req.data(), req.size());
  if (!readExact(ctl, b, 10) || b[1] != 0) return "associate refused";
  uint16_t relayPort = uint16_t(uint8_t(b[8]) << 8 | uint8_t(b[9]));
  int u = socket(AF_INET, SOCK_DGRAM, 0);
  timeval tv{3, 0};
  setsockopt(u, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in relay{};
  relay.sin_family = AF_INET;
  relay.sin_port = htons(relayPort);
  relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto dg = socks5::UdpHeader(Destination::Make("127.0.0.1", uint16_t(echoPort)));
  dg.insert(dg.end(), payload.begin(), payload.end());
  sendto(u, dg.data(), dg.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof relay);
  char in[65536];
  ssize_t n = recv(u, in, sizeof in, 0);
  close(u);
  close(ctl);
  if (n <= 0) return "no answer";
  auto h = socks5::ParseUdpHeader(std::span<const uint8_t>(reinterpret_cast<uint8_t*>(in), size_t(n)));
  if (h.status != socks5::AddrParse::Ok) return "bad answer header";
  if (h.dest.port != echoPort) return "answer from the wrong port";
  return std::string(in + h.used, size_t(n) - h.used);
}

}  // namespace velkin::proxy::testing
