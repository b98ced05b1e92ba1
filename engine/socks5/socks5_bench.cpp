// Side-by-side benchmark of the SOCKS5 server (socks5_serve with the direct
// backend) and Debian's dante-server, both on loopback, in the same run:
//   1. throughput of one CONNECT relay (upload into a sink), against a direct TCP
//      connection to the same sink;
//   2. new connections per second through each server (handshake, CONNECT, one
//      byte each way, close), against direct connections;
//   3. memory (PSS of the server's whole process tree) holding idle relayed
//      connections.
// Usage: socks5_bench [seconds per measurement, default 3] [idle connections, default 10000]
//                     [only: throughput | rate | memory]
// Environment: SOCKS5_BENCH_CLIENTS (rate clients, default 8), SOCKS5_BENCH_SERVE
// (the server to run in place of this build's socks5_serve), SOCKS5_BENCH_ROUNDS
// (throughput rounds, default 5), SOCKS5_BENCH_PIN (throughput pinning, see the
// throughput section).
// Requires /usr/sbin/danted; run as root so the descriptor limit can be raised.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <csignal>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/process.h"
#include "testing/testkit/sockets.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using velkin::base::Child;
using velkin::base::Sprintf;
using velkin::testkit::Loopback;
using velkin::testkit::PortOf;
using velkin::testkit::ReadExact;
using velkin::testkit::SetTimeout;
using velkin::testkit::WriteAll;

namespace {

// Closing with a reset keeps the port range free of TIME_WAIT entries.
void closeHard(int fd) {
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

int dial(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  SetTimeout(fd, 10s);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto a = Loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A connection to 127.0.0.1:target through the SOCKS5 server on `proxy`
// (method without authentication, the same for both servers).
int dialVia(uint16_t proxy, uint16_t target) {
  int fd = dial(proxy);
  if (fd < 0) return -1;
  unsigned char greet[3] = {5, 1, 0}, method[2];
  unsigned char req[10] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(target >> 8),
                           static_cast<unsigned char>(target & 0xFF)};
  unsigned char rep[10];
  if (!WriteAll(fd, greet, 3) || !ReadExact(fd, method, 2) || method[1] != 0 || !WriteAll(fd, req, 10) ||
      !ReadExact(fd, rep, 10) || rep[1] != 0) {
    closeHard(fd);
    return -1;
  }
  return fd;
}

// A listening socket with accept threads running `serve` on each connection.
// The threads block in accept on a blocking socket, where the kernel wakes one
// waiter per connection (waiting in poll on a shared socket woke all of them,
// and that herd was charged to whichever server had connected).
class Target {
 public:
  Target(int threads, std::function<void(int)> serve) : serve_(std::move(serve)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto a = Loopback(0);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 4096);
    port_ = PortOf(fd_);
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this] {
        while (!stop_) {
          int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
          if (c < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            break;  // shut down by the destructor
          }
          SetTimeout(c, 10s);
          serve_(c);
        }
      });
    }
  }
  ~Target() {
    stop_ = true;
    // Shutting a listening socket down ends every blocked accept (Linux).
    shutdown(fd_, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_;
  std::atomic<bool> stop_{false};
  std::function<void(int)> serve_;
  std::vector<std::thread> threads_;
};

// ---- the three measurements ----

// Completed connect + one-byte exchanges per second over several client threads.
double rate(const std::function<int()>& open, int threads, std::chrono::seconds dur) {
  std::atomic<long> done{0}, failed{0};
  std::vector<std::thread> ts;
  auto until = Clock::now() + dur;
  auto start = Clock::now();
  for (int i = 0; i < threads; ++i) {
    ts.emplace_back([&] {
      while (Clock::now() < until) {
        int fd = open();
        if (fd < 0) {
          ++failed;
          continue;
        }
        char c = 'x';
        if (WriteAll(fd, &c, 1) && ReadExact(fd, &c, 1)) ++done; else ++failed;
        closeHard(fd);
      }
    });
  }
  for (auto& t : ts) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed > 0) std::fprintf(stderr, "  (%ld failed attempts)\n", failed.load());
  return static_cast<double>(done) / secs;
}

long pssKiB(int pid) {
  std::ifstream f(Sprintf("/proc/%d/smaps_rollup", pid));
  std::string key;
  long v;
  while (f >> key) {
    if (key == "Pss:") {
      f >> v;
      return v;
    }
    f.ignore(1 << 20, '\n');
  }
  return 0;
}

// The fields of /proc/<pid>/stat after the process name (the state, field 3,
// first); empty when the process is gone.
std::vector<std::string> statFields(int pid) {
  std::ifstream st(Sprintf("/proc/%d/stat", pid));
  std::string line;
  std::getline(st, line);
  size_t rp = line.rfind(')');
  if (rp == std::string::npos || rp + 2 > line.size()) return {};
  std::istringstream rest(line.substr(rp + 2));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

// A process and all of its descendants.
std::vector<int> processTree(int root) {
  std::map<int, int> parent;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      int pid = atoi(e->d_name);
      if (pid <= 0) continue;
      auto f = statFields(pid);
      if (f.size() > 1) parent[pid] = atoi(f[1].c_str());
    }
    closedir(d);
  }
  std::vector<int> out;
  for (auto [pid, ppid] : parent) {
    for (int p = pid, hops = 0; p > 1 && hops < 64; p = parent.count(p) ? parent[p] : 0, ++hops) {
      if (p == root) {
        out.push_back(pid);
        break;
      }
    }
  }
  return out;
}

long treePssKiB(int root) {
  long total = 0;
  for (int pid : processTree(root)) total += pssKiB(pid);
  return total;
}

// CPU time (clock ticks) of a process tree, in user space and in the kernel.
// Processes that ended and were reaped count through their parent's cutime and
// cstime (dante's processes come and go; without them its CPU per connection
// came out far too low after the throughput measurement).
struct Cpu {
  long user = 0, kernel = 0;
};

Cpu treeCpu(int root) {
  Cpu c;
  for (int pid : processTree(root)) {
    // utime, stime, cutime and cstime are fields 14 to 17.
    auto f = statFields(pid);
    if (f.size() < 15) continue;
    c.user += atol(f[11].c_str()) + atol(f[13].c_str());
    c.kernel += atol(f[12].c_str()) + atol(f[14].c_str());
  }
  return c;
}

// Microseconds of the server's CPU per connection made while `run` ran.
struct CpuPerConn {
  double user = 0, kernel = 0;
  std::string String() const {
    char b[96];
    std::snprintf(b, sizeof b, "%.0f us (user %.0f, kernel %.0f)", user + kernel, user, kernel);
    return b;
  }
};

CpuPerConn cpuPerConn(const Cpu& before, const Cpu& after, double connections) {
  double us = 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
  if (connections <= 0) return {};
  return {(after.user - before.user) * us / connections, (after.kernel - before.kernel) * us / connections};
}

// ---- throughput ----
//
// One upload into a sink for N seconds per path. Where the scheduler puts the
// client, the relay and the sink moves loopback throughput by more than any
// relay change does (each send runs the receiving socket's TCP path on the
// sender's CPU, and pages freed on another CPU come back cold), so every path
// runs under the same rule: when the benchmark may use at least three CPUs,
// the client thread, the sink thread and the server's whole process tree each
// get one of the first three of them. The paths run in rounds, each round in a
// rotated order, and the figures are medians with their ranges.

// CPUs for the client, the sink and the server; empty when not pinning.
std::vector<int> pinCpus;
// The CPUs the benchmark started with; every pinned thread returns to them.
cpu_set_t startMask;

// Every thread of every process in the tree (dante's children too; processes
// it forks later inherit the mask).
void setTreeMask(int root, const cpu_set_t& mask) {
  for (int pid : processTree(root)) {
    if (DIR* d = opendir(Sprintf("/proc/%d/task", pid).c_str())) {
      while (dirent* e = readdir(d)) {
        if (int tid = atoi(e->d_name); tid > 0) sched_setaffinity(tid, sizeof mask, &mask);
      }
      closedir(d);
    }
  }
}

cpu_set_t oneCpu(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return set;
}

double threadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The sink: counts what arrives until the end of the stream, then reports the
// count and its own CPU time for the connection (nanoseconds).
void sinkServe(int c) {
  if (pinCpus.size() >= 2) {
    cpu_set_t cpu = oneCpu(pinCpus[1]);
    sched_setaffinity(0, sizeof cpu, &cpu);
  }
  double cpu0 = threadCpuSeconds();
  std::vector<char> buf(1 << 20);
  uint64_t report[2] = {0, 0};
  for (;;) {
    ssize_t n = recv(c, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    report[0] += static_cast<uint64_t>(n);
  }
  report[1] = static_cast<uint64_t>((threadCpuSeconds() - cpu0) * 1e9);
  WriteAll(c, report, sizeof report);
  close(c);
}

struct Throughput {
  double bytesPerSec = 0;
  // CPU seconds per GB moved, of the client thread, the sink thread and the
  // server's process tree (0 for the direct path).
  double client = 0, sink = 0, server = 0;
};

// One upload into the sink over a connection from `open`; `serverPid` (0 for
// none) is the relay whose CPU is counted.
Throughput throughput(const std::function<int()>& open, int serverPid, std::chrono::seconds dur) {
  Throughput r;
  if (!pinCpus.empty()) {
    cpu_set_t cpu = oneCpu(pinCpus[0]);
    sched_setaffinity(0, sizeof cpu, &cpu);
  }
  bool pinServer = serverPid > 0 && pinCpus.size() >= 3;
  if (pinServer) setTreeMask(serverPid, oneCpu(pinCpus[2]));
  int fd = open();
  if (fd < 0) {
    if (pinServer) setTreeMask(serverPid, startMask);
    return r;
  }
  int big = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  std::vector<char> buf(256 * 1024, 'x');
  Cpu s0 = serverPid > 0 ? treeCpu(serverPid) : Cpu{};
  double c0 = threadCpuSeconds();
  auto start = Clock::now();
  auto until = start + dur;
  while (Clock::now() < until) {
    if (!WriteAll(fd, buf.data(), buf.size())) break;
  }
  shutdown(fd, SHUT_WR);
  uint64_t report[2] = {0, 0};
  bool ok = ReadExact(fd, report, sizeof report);
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  double clientCpu = threadCpuSeconds() - c0;
  Cpu s1 = serverPid > 0 ? treeCpu(serverPid) : Cpu{};
  close(fd);
  if (pinServer) setTreeMask(serverPid, startMask);
  if (!ok || report[0] == 0) return r;
  double gb = static_cast<double>(report[0]) / 1e9;
  double tick = 1.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  r.bytesPerSec = static_cast<double>(report[0]) / secs;
  r.client = clientCpu / gb;
  r.sink = static_cast<double>(report[1]) / 1e9 / gb;
  r.server = static_cast<double>((s1.user - s0.user) + (s1.kernel - s0.kernel)) * tick / gb;
  return r;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// "median (min-max)" of a series.
std::string spread(const std::vector<double>& v, const char* fmt) {
  if (v.empty()) return "-";
  auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  return Sprintf("%s (%s-%s)", Sprintf(fmt, median(v)), Sprintf(fmt, *lo), Sprintf(fmt, *hi));
}

// The CPUs this process may use, in order.
std::vector<int> allowedCpus() {
  std::vector<int> out;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &startMask)) out.push_back(c);
  }
  return out;
}

struct MemoryResult {
  long baseKiB = 0, loadedKiB = 0;
  int opened = 0;
};

MemoryResult idleMemory(int serverPid, uint16_t proxy, uint16_t holdPort, int n) {
  MemoryResult r;
  r.baseKiB = treePssKiB(serverPid);
  std::vector<int> fds;
  fds.reserve(n);
  for (int i = 0; i < n; ++i) {
    int fd = dialVia(proxy, holdPort);
    if (fd < 0) break;
    fds.push_back(fd);
  }
  r.opened = static_cast<int>(fds.size());
  std::this_thread::sleep_for(1500ms);
  r.loadedKiB = treePssKiB(serverPid);
  for (int fd : fds) closeHard(fd);
  std::this_thread::sleep_for(1s);
  return r;
}

// A child process that accepts connections and keeps them open without traffic,
// closing each when its peer does. Returns its port; it ends with this process
// (its parent-death signal) or when this process stops it.
int holderPid = 0;

int startHolder() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto a = Loopback(0);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4096) != 0) return -1;
  int port = PortOf(fd);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::vector<pollfd> fds{{fd, POLLIN, 0}};
    for (;;) {
      if (poll(fds.data(), fds.size(), 1000) < 0) continue;
      for (size_t i = fds.size(); i-- > 1;) {
        if (fds[i].revents) {
          close(fds[i].fd);
          fds[i] = fds.back();
          fds.pop_back();
        }
      }
      if (fds[0].revents) {
        for (int k = 0; k < 256; ++k) {
          int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (c < 0) break;
          fds.push_back({c, POLLIN, 0});
        }
      }
    }
  }
  close(fd);
  holderPid = pid;
  return port;
}

uint16_t freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  auto a = Loopback(0);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  uint16_t p = PortOf(fd);
  close(fd);
  return p;
}

bool waitListening(uint16_t port) {
  for (int i = 0; i < 200; ++i) {
    int fd = dial(port);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  auto dur = std::chrono::seconds(argc > 1 ? atoi(argv[1]) : 3);
  int idle = argc > 2 ? atoi(argv[2]) : 10000;
  std::string only = argc > 3 ? argv[3] : "";
  CPU_ZERO(&startMask);
  sched_getaffinity(0, sizeof startMask, &startMask);
  auto want = [&](const char* what) { return only.empty() || only == what; };
  // Each relayed connection costs the server two descriptors. Raise the limit as
  // far as this system lets us and cap the idle count to what fits.
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rlimit raised{static_cast<rlim_t>(2 * idle + 1024), static_cast<rlim_t>(2 * idle + 1024)};
  if (raised.rlim_max > rl.rlim_max && setrlimit(RLIMIT_NOFILE, &raised) == 0) {
    rl = raised;
  } else {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  int fit = static_cast<int>((rl.rlim_cur - 200) / 2);
  if (idle > fit) {
    std::fprintf(stderr, "socks5_bench: descriptor limit %llu: holding %d idle connections instead of %d\n",
                 static_cast<unsigned long long>(rl.rlim_cur), fit, idle);
    idle = fit;
  }
  // The idle connections' far ends live in a process of their own, so that this
  // process needs only one descriptor per connection too.
  int holdPort = startHolder();
  if (holdPort <= 0) return 1;
  if (access("/usr/sbin/danted", X_OK) != 0) {
    std::fprintf(stderr, "socks5_bench: /usr/sbin/danted is missing (Debian package dante-server)\n");
    return 1;
  }

  // Targets: a sink that reports the byte count, a one-byte echo, and a holder
  // that keeps connections open without traffic.
  Target sink(2, sinkServe);
  // The echo closes first, as servers commonly do, so the relays' outgoing
  // connections end passively and leave no TIME_WAIT entries to slow down the
  // search for ephemeral ports (which would burden every later connect).
  const int threads = getenv("SOCKS5_BENCH_CLIENTS") ? atoi(getenv("SOCKS5_BENCH_CLIENTS")) : 8;
  // One echo thread per client, so no client waits for another's exchange.
  Target echo(std::max(8, threads), [](int c) {
    char b;
    if (ReadExact(c, &b, 1)) WriteAll(c, &b, 1);
    close(c);
  });

  // SOCKS5_BENCH_SERVE names another build of socks5_serve (or any server that
  // prints "listening HOST:PORT"), to compare two builds in one session.
  const char* serve = getenv("SOCKS5_BENCH_SERVE") ? getenv("SOCKS5_BENCH_SERVE") : SOCKS5_SERVE;
  auto ours = Child::Start({serve, "127.0.0.1:0"});
  if (!ours.ok()) {
    std::fprintf(stderr, "socks5_bench: %s\n", velkin::base::Text(ours.error()).c_str());
    return 1;
  }
  auto line = (*ours)->ReadLine(10s);
  if (!line.ok()) {
    std::fprintf(stderr, "socks5_bench: socks5_serve did not start\n");
    return 1;
  }
  uint16_t oursPort = static_cast<uint16_t>(atoi(line->substr(line->rfind(':') + 1).c_str()));

  char dir[] = "/tmp/socks5-bench-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  uint16_t dantePort = freePort();
  std::string conf = std::string(dir) + "/danted.conf";
  std::ofstream(conf) << Sprintf(
      "logoutput: /dev/null\n"
      "internal: 127.0.0.1 port = %d\n"
      "external: 127.0.0.1\n"
      "clientmethod: none\n"
      "socksmethod: none\n"
      "user.privileged: root\n"
      "user.unprivileged: nobody\n"
      "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
      "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect udpassociate }\n",
      dantePort);
  auto dante = Child::Start({"/usr/sbin/danted", "-f", conf, "-p", std::string(dir) + "/danted.pid"});
  if (!dante.ok() || !waitListening(dantePort)) {
    std::fprintf(stderr, "socks5_bench: danted did not start\n");
    return 1;
  }
  std::printf("socks5_bench: %llds per measurement, %d idle connections; ours on :%d, dante on :%d\n",
              static_cast<long long>(dur.count()), idle, oursPort, dantePort);

  auto direct = [&](uint16_t port) { return [port] { return dial(port); }; };
  auto via = [&](uint16_t proxy, uint16_t port) { return [proxy, port] { return dialVia(proxy, port); }; };

  double tDirect = 0, tOurs = 0, rDirect = 0, rOurs = 0, rDante = 0;
  MemoryResult mOurs, mDante;
  if (want("throughput")) {
    // SOCKS5_BENCH_PIN: "off", or the CPUs of client, sink and server ("6,7,8");
    // by default the first three this process may use, when it may use three.
    std::vector<int> allowed = allowedCpus();
    const char* pin = getenv("SOCKS5_BENCH_PIN");
    if (pin && std::string(pin) != "off") {
      std::istringstream list(pin);
      for (std::string c; std::getline(list, c, ',');) pinCpus.push_back(atoi(c.c_str()));
    } else if (!pin && allowed.size() >= 3) {
      pinCpus.assign(allowed.begin(), allowed.begin() + 3);
    }
    const int rounds = std::max(1, getenv("SOCKS5_BENCH_ROUNDS") ? atoi(getenv("SOCKS5_BENCH_ROUNDS")) : 5);
    if (pinCpus.size() >= 3) {
      std::printf("\nthroughput, one connection: %d rounds, client on CPU %d, sink on CPU %d, server on CPU %d\n",
                  rounds, pinCpus[0], pinCpus[1], pinCpus[2]);
    } else {
      std::printf("\nthroughput, one connection: %d rounds, not pinned\n", rounds);
    }
    struct Path {
      const char* name;
      std::function<int()> open;
      int pid;
      std::vector<double> mbps, ratio, client, sink, server;
    };
    std::vector<Path> paths = {{"direct", direct(sink.port()), 0, {}, {}, {}, {}, {}},
                               {"velkin", via(oursPort, sink.port()), (*ours)->pid(), {}, {}, {}, {}, {}},
                               {"dante", via(dantePort, sink.port()), (*dante)->pid(), {}, {}, {}, {}, {}}};
    for (int r = 0; r < rounds; ++r) {
      // A rotated order each round, so no path always runs first or after the same one.
      std::vector<Throughput> got(paths.size());
      std::string line = Sprintf("  round %d:", r + 1);
      for (size_t k = 0; k < paths.size(); ++k) {
        size_t i = (k + static_cast<size_t>(r)) % paths.size();
        got[i] = throughput(paths[i].open, paths[i].pid, dur);
      }
      for (size_t i = 0; i < paths.size(); ++i) {
        auto& p = paths[i];
        p.mbps.push_back(got[i].bytesPerSec / 1e6);
        if (got[0].bytesPerSec > 0) p.ratio.push_back(got[i].bytesPerSec / got[0].bytesPerSec);
        p.client.push_back(got[i].client);
        p.sink.push_back(got[i].sink);
        p.server.push_back(got[i].server);
        line += Sprintf("  %s %.0f MB/s", p.name, got[i].bytesPerSec / 1e6);
      }
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
    }
    sched_setaffinity(0, sizeof startMask, &startMask);
    std::printf("  median (range) over %d rounds; CPU is seconds per GB moved:\n", rounds);
    for (auto& p : paths) {
      std::printf("  %-7s %s MB/s  %s direct  CPU: client %s  sink %s", p.name, spread(p.mbps, "%.0f").c_str(),
                  spread(p.ratio, "%.2fx").c_str(), spread(p.client, "%.3f").c_str(), spread(p.sink, "%.3f").c_str());
      if (p.pid > 0) std::printf("  server %s", spread(p.server, "%.3f").c_str());
      std::printf("\n");
    }
    tDirect = median(paths[0].mbps);
    tOurs = median(paths[1].ratio) * tDirect;
  }
  if (want("rate")) {
  rDirect = rate(direct(echo.port()), threads, dur);
  // The servers' own CPU per connection tells whether a rate is bound by CPU or by waiting.
  Cpu c0 = treeCpu((*ours)->pid());
  rOurs = rate(via(oursPort, echo.port()), threads, dur);
  CpuPerConn cOurs = cpuPerConn(c0, treeCpu((*ours)->pid()), rOurs * static_cast<double>(dur.count()));
  c0 = treeCpu((*dante)->pid());
  rDante = rate(via(dantePort, echo.port()), threads, dur);
  CpuPerConn cDante = cpuPerConn(c0, treeCpu((*dante)->pid()), rDante * static_cast<double>(dur.count()));
  std::printf("new connections per second (%d clients):  direct %.0f   velkin %.0f (%.2fx direct)   dante %.0f (%.2fx direct)   velkin/dante %.2fx\n",
              threads, rDirect, rOurs, rOurs / rDirect, rDante, rDante / rDirect, rOurs / rDante);
  std::printf("server CPU per connection:  velkin %s   dante %s (all of its processes)\n", cOurs.String().c_str(),
              cDante.String().c_str());

  }
  if (want("memory")) {
  mOurs = idleMemory((*ours)->pid(), oursPort, static_cast<uint16_t>(holdPort), idle);
  mDante = idleMemory((*dante)->pid(), dantePort, static_cast<uint16_t>(holdPort), idle);
  std::printf("memory, idle relays (PSS of the server's processes, MiB):  velkin %.1f -> %.1f with %d   dante %.1f -> %.1f with %d   velkin/dante %.2fx\n",
              mOurs.baseKiB / 1024.0, mOurs.loadedKiB / 1024.0, mOurs.opened, mDante.baseKiB / 1024.0,
              mDante.loadedKiB / 1024.0, mDante.opened,
              mDante.loadedKiB ? static_cast<double>(mOurs.loadedKiB) / mDante.loadedKiB : 0.0);
  }

  // A measurement left out is reported as such, never as met.
  auto verdict = [&](const char* what, bool met) { return !want(what) ? "not measured" : met ? "met" : "NOT met"; };
  std::printf("\ngoals: throughput >= 0.9x direct: %s;  new connections >= 3x dante: %s;  memory <= dante: %s\n",
              verdict("throughput", tOurs >= 0.9 * tDirect), verdict("rate", rOurs >= 3 * rDante),
              verdict("memory", mOurs.opened == idle && mOurs.loadedKiB <= mDante.loadedKiB));

  if (holderPid > 0) {
    kill(holderPid, SIGKILL);
    waitpid(holderPid, nullptr, 0);
  }
  (*ours)->Stop();
  (*dante)->Stop();
  unlink(conf.c_str());
  unlink((std::string(dir) + "/danted.pid").c_str());
  rmdir(dir);
  return 0;
}
