// Load generator and loopback servers for comparing proxies.
//   proxy_load serve ECHO_PORT SOURCE_PORT [THREADS] echo server (epoll; THREADS loops, default 1) + byte source
//   proxy_load throughput SOCKS|- SOURCE_PORT BYTES  one connection, prints MB/s
//   proxy_load rate SOCKS|- ECHO_PORT SECONDS THREADS   new connections per second, failures, and
//                                                    this process's CPU per connection (us)
//   proxy_load latency SOCKS|- ECHO_PORT ROUNDS      one-byte round trips, prints microseconds
//   proxy_load idle SOCKS|- ECHO_PORT COUNT          opens COUNT connections, prints "ready", holds until stdin ends
//   proxy_load bare PORT THREADS                     a bare SOCKS5 relay on PORT (see bareRelay)
// SOCKS is the port of a SOCKS5 proxy on 127.0.0.1, or "-" for direct.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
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

int listenOn(int port, bool sharePort = false) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (sharePort) setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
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

void echoLoop(int l) {
  int ep = epoll_create1(0);
  epoll_event ev{EPOLLIN, {.fd = l}};
  epoll_ctl(ep, EPOLL_CTL_ADD, l, &ev);
  std::vector<epoll_event> evs(1024);
  std::vector<char> buf(65536);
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
      ssize_t r = recv(fd, buf.data(), buf.size(), 0);
      if (r <= 0 || !writeAll(fd, buf.data(), size_t(r))) {
        epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        close(fd);
      }
    }
  }
}

void serve(int echoPort, int sourcePort, int threads) {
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
  // Echo for any number of connections, on `threads` loops that each accept
  // from a socket of their own (SO_REUSEPORT), so that the echo is not what
  // bounds a fast proxy's rate.
  std::vector<int> listeners;
  for (int i = 0; i < threads; i++) listeners.push_back(listenOn(echoPort, true));
  std::vector<std::thread> loops;
  for (int l : listeners) loops.emplace_back([l] { echoLoop(l); });
  for (auto& t : loops) t.join();
}

// One client of the bare relay: the SOCKS5 greeting and a CONNECT to an IPv4
// address, a blocking connect, then recv/send in both directions until one
// side ends. A reset is passed on as a reset.
void bareServe(int c) {
  unsigned char b[512];
  int u = -1;
  auto done = [&] {
    if (u >= 0) close(u);
    close(c);
  };
  if (!readExact(c, b, 2) || b[0] != 5 || !readExact(c, b + 2, b[1]) || !writeAll(c, "\5\0", 2)) return done();
  if (!readExact(c, b, 10) || b[0] != 5 || b[1] != 1 || b[3] != 1) return done();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  std::memcpy(&a.sin_addr, b + 4, 4);
  std::memcpy(&a.sin_port, b + 8, 2);
  u = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(u, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  bool ok = connect(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  unsigned char reply[10] = {5, uint8_t(ok ? 0 : 5), 0, 1, 0, 0, 0, 0, 0, 0};
  if (!writeAll(c, reply, sizeof reply) || !ok) return done();
  pollfd fds[2] = {{c, POLLIN, 0}, {u, POLLIN, 0}};
  bool open[2] = {true, true};
  while (open[0] || open[1]) {
    if (poll(fds, 2, -1) <= 0) break;
    for (int i = 0; i < 2; i++) {
      if (!open[i] || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int to = fds[1 - i].fd;
      ssize_t n = recv(fds[i].fd, b, sizeof b, 0);
      if (n > 0) {
        if (writeAll(to, b, size_t(n))) continue;
        return done();
      }
      if (n < 0) {  // reset: reset the other side too
        linger l{1, 0};
        setsockopt(to, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        return done();
      }
      shutdown(to, SHUT_WR);  // end of stream: pass it on
      open[i] = false;
      fds[i].fd = -1;
    }
  }
  done();
}

// A bare SOCKS5 relay: THREADS blocking threads that each take one connection
// at a time from one listening socket; no authentication, no routing, no
// timers or limits, recv/send through a small buffer. Not a proxy to use: the
// least work a relay does per connection on this machine, a floor to compare
// the proxies with.
void bareRelay(int port, int threads) {
  int l = listenOn(port);
  std::vector<std::thread> ts;
  for (int i = 0; i < threads; i++) {
    ts.emplace_back([l] {
      while (true) {
        int c = accept(l, nullptr, nullptr);
        if (c < 0) continue;
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        bareServe(c);
      }
    });
  }
  for (auto& t : ts) t.join();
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
  if (mode == "bare") {
    bareRelay(std::atoi(argv[2]), port);
    return 0;
  }
  if (mode == "serve") {
    serve(std::atoi(argv[2]), port, argc > 4 ? std::max(1, std::atoi(argv[4])) : 1);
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
    // The clients' own CPU (user + kernel) per connection: the part of a
    // CPU-bound run that no proxy can save.
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    double cpuUs = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
    std::printf("%.0f %llu %.1f\n", double(done) / seconds, static_cast<unsigned long long>(failed.load()),
                done > 0 ? cpuUs / double(done) : 0.0);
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
