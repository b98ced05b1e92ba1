// Load generator and loopback servers for comparing proxies.
//   proxy_load serve ECHO_PORT SOURCE_PORT           echo server (epoll) + byte source
//   proxy_load throughput SOCKS|- SOURCE_PORT BYTES  one connection, prints MB/s
//   proxy_load rate SOCKS|- ECHO_PORT SECONDS THREADS   new connections per second
//   proxy_load latency SOCKS|- ECHO_PORT ROUNDS      one-byte round trips, prints microseconds
//   proxy_load idle SOCKS|- ECHO_PORT COUNT          opens COUNT connections, prints "ready", holds until stdin ends
// SOCKS is the port of a SOCKS5 proxy on 127.0.0.1, or "-" for direct.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int listenOn(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4096) != 0) {
    perror("listen");
    std::exit(1);
  }
  return fd;
}

bool writeAll(int fd, const void* p, size_t n) {
  auto* b = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t w = send(fd, b, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    b += w;
    n -= size_t(w);
  }
  return true;
}

bool readExact(int fd, void* p, size_t n) {
  auto* b = static_cast<char*>(p);
  while (n > 0) {
    ssize_t r = recv(fd, b, n, 0);
    if (r <= 0) return false;
    b += r;
    n -= size_t(r);
  }
  return true;
}

// A connection to port on loopback, through the SOCKS5 proxy when socks > 0.
int open(int socks, int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(socks > 0 ? socks : port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  if (socks > 0) {
    unsigned char hello[3] = {5, 1, 0};
    unsigned char req[10] = {5, 1, 0, 1, 127, 0, 0, 1, uint8_t(port >> 8), uint8_t(port)};
    unsigned char b[10];
    if (!writeAll(fd, hello, 3) || !readExact(fd, b, 2) || b[1] != 0 || !writeAll(fd, req, 10) ||
        !readExact(fd, b, 10) || b[1] != 0) {
      close(fd);
      return -1;
    }
  }
  return fd;
}

void serve(int echoPort, int sourcePort) {
  // Byte source: reads an 8-byte count, then sends that many bytes.
  std::thread([sourcePort] {
    int l = listenOn(sourcePort);
    while (true) {
      int c = accept(l, nullptr, nullptr);
      if (c < 0) continue;
      std::thread([c] {
        uint64_t n = 0;
        if (readExact(c, &n, 8)) {
          std::vector<char> buf(1 << 20, 'z');
          while (n > 0) {
            size_t k = std::min<uint64_t>(n, buf.size());
            if (!writeAll(c, buf.data(), k)) break;
            n -= k;
          }
        }
        close(c);
      }).detach();
    }
  }).detach();
  // Echo for any number of connections.
  int l = listenOn(echoPort);
  int ep = epoll_create1(0);
  epoll_event ev{EPOLLIN, {.fd = l}};
  epoll_ctl(ep, EPOLL_CTL_ADD, l, &ev);
  std::vector<epoll_event> evs(1024);
  char buf[65536];
  while (true) {
    int n = epoll_wait(ep, evs.data(), int(evs.size()), -1);
    for (int i = 0; i < n; i++) {
      int fd = evs[size_t(i)].data.fd;
      if (fd == l) {
        int c = accept(l, nullptr, nullptr);
        if (c < 0) continue;
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        epoll_event ce{EPOLLIN, {.fd = c}};
        epoll_ctl(ep, EPOLL_CTL_ADD, c, &ce);
        continue;
      }
      ssize_t r = recv(fd, buf, sizeof buf, 0);
      if (r <= 0 || !writeAll(fd, buf, size_t(r))) {
        epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        close(fd);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "see the comment at the top of proxy_load.cpp\n");
    return 2;
  }
  std::string mode = argv[1];
  int socks = std::string(argv[2]) == "-" ? 0 : std::atoi(argv[2]);
  int port = std::atoi(argv[3]);
  if (mode == "serve") {
    serve(std::atoi(argv[2]), port);
    return 0;
  }
  if (mode == "throughput") {
    uint64_t bytes = std::strtoull(argv[4], nullptr, 10);
    int fd = open(socks, port);
    if (fd < 0) return 1;
    auto t0 = Clock::now();
    writeAll(fd, &bytes, 8);
    std::vector<char> buf(1 << 20);
    uint64_t got = 0;
    while (got < bytes) {
      ssize_t r = recv(fd, buf.data(), buf.size(), 0);
      if (r <= 0) break;
      got += uint64_t(r);
    }
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (got != bytes) return 1;
    std::printf("%.1f\n", double(bytes) / s / 1e6);
    return 0;
  }
  if (mode == "rate") {
    double seconds = std::atof(argv[4]);
    int threads = std::atoi(argv[5]);
    std::atomic<uint64_t> done{0}, failed{0};
    auto end = Clock::now() + std::chrono::duration<double>(seconds);
    std::vector<std::thread> ts;
    for (int i = 0; i < threads; i++) {
      ts.emplace_back([&] {
        while (Clock::now() < end) {
          int fd = open(socks, port);
          char b = 'p';
          if (fd >= 0 && writeAll(fd, &b, 1) && readExact(fd, &b, 1)) {
            done++;
          } else {
            failed++;
          }
          if (fd >= 0) {
            // Reset instead of a closing handshake: tens of thousands of
            // connections in TIME_WAIT would starve other programs' connects.
            linger l{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            close(fd);
          }
        }
      });
    }
    for (auto& t : ts) t.join();
    std::printf("%.0f %llu\n", double(done) / seconds, static_cast<unsigned long long>(failed.load()));
    return 0;
  }
  if (mode == "latency") {
    int rounds = std::atoi(argv[4]);
    int fd = open(socks, port);
    if (fd < 0) return 1;
    char b = 'l';
    for (int i = 0; i < 100; i++) writeAll(fd, &b, 1), readExact(fd, &b, 1);
    auto t0 = Clock::now();
    for (int i = 0; i < rounds; i++) {
      if (!writeAll(fd, &b, 1) || !readExact(fd, &b, 1)) return 1;
    }
    double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / rounds;
    std::printf("%.1f\n", us);
    return 0;
  }
  if (mode == "idle") {
    int count = std::atoi(argv[4]);
    std::vector<int> fds;
    for (int i = 0; i < count; i++) {
      int fd = open(socks, port);
      if (fd < 0) break;
      char b = 'i';
      if (!writeAll(fd, &b, 1) || !readExact(fd, &b, 1)) break;  // the whole path is up
      fds.push_back(fd);
    }
    std::printf("ready %zu\n", fds.size());
    std::fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {
    }
    for (int fd : fds) close(fd);
    return 0;
  }
  return 2;
}
