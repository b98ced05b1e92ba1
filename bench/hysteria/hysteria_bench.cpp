// Throughput of one TCP stream on loopback through the whole Hysteria2 path, each
// way (upload towards the far end, download from it), next to direct TCP
// transfers measured in the same run:
//   this process → bridge SOCKS5 → our client (hy2_bridge_run, a process of its
//   own) → QUIC → the test server (hy2_test_server, another process) → a sink
//   in this process,
// without and with Salamander. Reports MB/s (10^6 bytes per second), the ratio
// to the direct transfer, and the CPU seconds per GB (10^9 bytes) that the
// client's and the server's processes used during the transfer (user + system
// time from /proc/PID/stat, read before and after).
// Usage: hysteria_bench [MiB per transfer, default 1024] [only: plain | salamander] [only: up | down]
// HY2_BENCH_CLIENT and HY2_BENCH_SERVER, when set, name other builds of the
// bridge runner and the test server (to compare two builds in one session).
// HY2_BENCH_FAR=SERVER_IP,SINK_IP puts the test server and the sink on other
// addresses than 127.0.0.1, e.g. both ends of a veth pair between network
// namespaces with a delay on it (HY2_BENCH_SERVER then names a wrapper that
// runs the server in its namespace).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Where the sink listens and the SOCKS5 requests point (127.0.0.1 unless
// HY2_BENCH_FAR says otherwise), and where the test server listens.
in_addr g_sink_ip{htonl(INADDR_LOOPBACK)};
std::string g_server_ip = "127.0.0.1";

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr = g_sink_ip;
  return a;
}

void setTimeout(int fd, std::chrono::seconds t) {
  timeval tv{static_cast<time_t>(t.count()), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool sendAll(int fd, const void* p, size_t n) {
  auto* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t w = ::send(fd, c, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    c += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool recvAll(int fd, void* p, size_t n) {
  auto* c = static_cast<char*>(p);
  while (n > 0) {
    ssize_t r = ::recv(fd, c, n, 0);
    if (r <= 0) return false;
    c += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

int dial(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  setTimeout(fd, 30s);
  auto a = loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// CONNECT 127.0.0.1:target through the SOCKS5 server on `proxy` with
// user/password authentication.
int dialProxy(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  setTimeout(fd, 30s);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int dialVia(uint16_t proxy, const std::string& user, const std::string& pass, uint16_t target) {
  int fd = dialProxy(proxy);
  if (fd < 0) return -1;
  unsigned char greet[3] = {5, 1, 2}, method[2], status[2], rep[10];
  std::string auth = "\x01";
  auth += static_cast<char>(user.size());
  auth += user;
  auth += static_cast<char>(pass.size());
  auth += pass;
  unsigned char req[10] = {5, 1, 0, 1, 0, 0, 0, 0, static_cast<unsigned char>(target >> 8),
                           static_cast<unsigned char>(target & 0xFF)};
  std::memcpy(req + 4, &g_sink_ip, 4);
  if (!sendAll(fd, greet, 3) || !recvAll(fd, method, 2) || method[1] != 2 || !sendAll(fd, auth.data(), auth.size()) ||
      !recvAll(fd, status, 2) || status[1] != 0 || !sendAll(fd, req, 10) || !recvAll(fd, rep, 10) || rep[1] != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The far end. It reads an 8-byte length; with the top bit clear (upload) it
// reads that many bytes and answers with the count it got, so the sender learns
// that every byte arrived without relying on half-close; with the top bit set
// (download) it sends that many bytes.
inline constexpr uint64_t kDownload = uint64_t{1} << 63;

class Sink {
 public:
  Sink() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto a = loopback(0);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 16);
    sockaddr_in b{};
    socklen_t len = sizeof b;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&b), &len);
    port_ = ntohs(b.sin_port);
    thread_ = std::thread([this] {
      std::vector<char> buf(1 << 20);
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        setTimeout(c, 30s);
        uint64_t want = 0, got = 0;
        if (recvAll(c, &want, sizeof want) && (want & kDownload)) {
          want &= ~kDownload;
          for (uint64_t left = want; left > 0;) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
            if (!sendAll(c, buf.data(), n)) break;
            left -= n;
          }
        } else if (want > 0) {
          while (got < want) {
            ssize_t r = ::recv(c, buf.data(), std::min<uint64_t>(buf.size(), want - got), 0);
            if (r <= 0) break;
            got += static_cast<uint64_t>(r);
          }
          sendAll(c, &got, sizeof got);
        }
        close(c);
      }
    });
  }
  ~Sink() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Seconds to move `bytes` over `fd` to the sink (upload) or from it (download),
// or nullopt when they did not all arrive.
std::optional<double> transfer(int fd, uint64_t bytes, bool download = false) {
  std::vector<char> buf(256 * 1024, 'x');
  auto start = Clock::now();
  uint64_t header = download ? bytes | kDownload : bytes;
  if (!sendAll(fd, &header, sizeof header)) return std::nullopt;
  if (download) {
    for (uint64_t left = bytes; left > 0;) {
      ssize_t r = ::recv(fd, buf.data(), static_cast<size_t>(std::min<uint64_t>(left, buf.size())), 0);
      if (r <= 0) return std::nullopt;
      left -= static_cast<uint64_t>(r);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
  }
  for (uint64_t left = bytes; left > 0;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
    if (!sendAll(fd, buf.data(), n)) return std::nullopt;
    left -= n;
  }
  uint64_t count = 0;
  if (!recvAll(fd, &count, sizeof count) || count != bytes) return std::nullopt;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A child process with a pipe on standard input (its end stops it) and one on
// standard output. Killed and reaped by the destructor on every path.
class Proc {
 public:
  explicit Proc(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Proc() { stop(); }
  bool ok() const { return pid_ > 0; }
  int pid() const { return pid_; }

  std::optional<std::string> readLine(std::chrono::milliseconds timeout) {
    auto until = Clock::now() + timeout;
    while (buffered_.find('\n') == std::string::npos) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
      pollfd p{out_, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, left) <= 0) return std::nullopt;
      char buf[512];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffered_.append(buf, static_cast<size_t>(n));
    }
    size_t nl = buffered_.find('\n');
    std::string line = buffered_.substr(0, nl);
    buffered_.erase(0, nl + 1);
    return line;
  }

  // User + system CPU seconds the process has used so far.
  double cpuSeconds() const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) return 0;
    std::istringstream rest(stat.substr(close_paren + 2));
    std::string field;
    double utime = 0, stime = 0;
    // Fields after the name start at 3 (state); utime and stime are 14 and 15.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stod(field);
      if (i == 15) stime = std::stod(field);
    }
    return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }

  void stop() {
    if (pid_ <= 0) return;
    if (in_ >= 0) close(in_);
    in_ = -1;
    kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 50; ++i) {  // 5 s, then killed
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(100ms);
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (out_ >= 0) close(out_);
    out_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffered_;
};

struct Figures {
  double mbps = 0;
  double client_cpu_per_gb = 0, server_cpu_per_gb = 0;
};
// Upload (towards the sink) and download (from it), each measured or not.
struct BothWays {
  std::optional<Figures> up, down;
};

BothWays direct(const Sink& sink, uint64_t bytes) {
  BothWays out;
  for (bool download : {false, true}) {
    int fd = dial(sink.port());
    if (fd < 0) continue;
    auto secs = transfer(fd, bytes, download);
    close(fd);
    if (secs) (download ? out.down : out.up) = Figures{static_cast<double>(bytes) / *secs / 1e6, 0, 0};
  }
  return out;
}

std::string binary(const char* env, const char* built) {
  const char* v = std::getenv(env);
  return v && *v ? v : built;
}

BothWays throughHysteria(const Sink& sink, uint64_t bytes, const std::string& obfs, const std::string& way) {
  std::vector<std::string> sargs{binary("HY2_BENCH_SERVER", HY2_TEST_SERVER), "--ip", g_server_ip, "--password", "bench-secret"};
  if (!obfs.empty()) sargs.insert(sargs.end(), {"--obfs", obfs});
  Proc server(sargs);
  auto listening = server.ok() ? server.readLine(20s) : std::nullopt;
  if (!listening || listening->rfind("listening ", 0) != 0) {
    std::fprintf(stderr, "hysteria_bench: the test server did not start\n");
    return {};
  }
  std::string addr = listening->substr(10);
  addr = addr.substr(0, addr.find(','));
  // The server's certificate is its own self-signed one: the bridge skips
  // verification ("-"), which costs nothing on the data path.
  std::vector<std::string> cargs{binary("HY2_BENCH_CLIENT", HY2_BRIDGE_RUN), addr, "bench-secret", "-"};
  if (!obfs.empty()) cargs.push_back(obfs);
  Proc client(cargs);
  auto socks = client.ok() ? client.readLine(10s) : std::nullopt;
  std::istringstream words(socks ? *socks : "");
  std::string word, user, pass;
  int port = 0;
  if (!(words >> word >> port >> user >> pass) || word != "socks") {
    std::fprintf(stderr, "hysteria_bench: the bridge did not start\n");
    return {};
  }
  // A short warm-up transfer makes the connection (handshake, authentication).
  int warm = dialVia(static_cast<uint16_t>(port), user, pass, sink.port());
  if (warm < 0 || !transfer(warm, 1 << 20)) {
    std::fprintf(stderr, "hysteria_bench: no transfer through the bridge\n");
    if (warm >= 0) close(warm);
    return {};
  }
  close(warm);
  BothWays out;
  double gb = static_cast<double>(bytes) / 1e9;
  for (bool download : {false, true}) {
    if (!way.empty() && way != (download ? "down" : "up")) continue;
    int fd = dialVia(static_cast<uint16_t>(port), user, pass, sink.port());
    if (fd < 0) continue;
    double c0 = client.cpuSeconds(), s0 = server.cpuSeconds();
    auto secs = transfer(fd, bytes, download);
    double c1 = client.cpuSeconds(), s1 = server.cpuSeconds();
    close(fd);
    if (!secs) {
      std::fprintf(stderr, "hysteria_bench: the %s did not complete\n", download ? "download" : "upload");
      continue;
    }
    (download ? out.down : out.up) = Figures{static_cast<double>(bytes) / *secs / 1e6, (c1 - c0) / gb, (s1 - s0) / gb};
  }
  return out;
}

void report(const std::string& name, const std::optional<Figures>& f, const std::optional<Figures>& base) {
  if (!f) {
    std::printf("%-30s not measured (see above)\n", name.c_str());
  } else if (!base || f->client_cpu_per_gb == 0) {
    std::printf("%-30s %9.1f MB/s\n", name.c_str(), f->mbps);
  } else {
    std::printf("%-30s %9.1f MB/s  ratio to direct %.3f  CPU s/GB: client %.2f, server %.2f\n", name.c_str(), f->mbps,
                f->mbps / base->mbps, f->client_cpu_per_gb, f->server_cpu_per_gb);
  }
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 1024;
  std::string only = argc > 2 ? argv[2] : "";
  std::string way = argc > 3 ? argv[3] : "";
  uint64_t bytes = mib << 20;
  if (const char* far = std::getenv("HY2_BENCH_FAR"); far && *far) {
    std::string f = far;
    size_t comma = f.find(',');
    if (comma == std::string::npos || inet_pton(AF_INET, f.substr(comma + 1).c_str(), &g_sink_ip) != 1) {
      std::fprintf(stderr, "hysteria_bench: HY2_BENCH_FAR is SERVER_IP,SINK_IP\n");
      return 2;
    }
    g_server_ip = f.substr(0, comma);
  }
  Sink sink;
  std::printf("one TCP stream of %llu MiB on loopback\n", static_cast<unsigned long long>(mib));
  // Always measured: the ratios need it.
  auto base = direct(sink, bytes);
  report("direct TCP upload", base.up, std::nullopt);
  report("direct TCP download", base.down, std::nullopt);
  struct Run {
    const char* name;
    const char* mode;
    std::string obfs;
  } runs[] = {{"hysteria", "plain", ""}, {"hysteria + salamander", "salamander", "bench-obfs"}};
  for (const auto& r : runs) {
    if (!only.empty() && only != r.mode) continue;
    auto f = throughHysteria(sink, bytes, r.obfs, way);
    if (way != "down") report(std::string(r.name) + " upload", f.up, base.up);
    if (way != "up") report(std::string(r.name) + " download", f.down, base.down);
  }
  return 0;
}
