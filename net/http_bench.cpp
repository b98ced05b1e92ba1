// net_http_bench: downloads 1 GiB with our HTTP client and with curl from the
// same local servers in the same run, and prints the throughput ratios.
//   - HTTP/1.1: a plain HTTP server started by this program (a child process
//     that writes a static buffer as fast as the socket takes it);
//   - HTTP/2 over TLS: nghttpd serving a sparse 1 GiB file, with a test CA.
// Transports: "lo" (default) runs the servers on loopback; "veth" runs them in a
// network namespace that this program creates, reached over a veth pair from
// the clients in the root namespace (needs root; skipped otherwise); "both"
// runs loopback first, then veth. On loopback the kernel runs a receiver's TCP
// path inside the sender's system call, so the server also pays for the
// client's receives; when the CPUs are pinned, the veth ends steer each side's
// receive processing to that side's own CPUs (RPS), as a link between two
// machines does.
// Usage: net_http_bench [size in MiB, default 1024] [rounds, default 5] [h1|h2|all] [lo|veth|both]
//        (VELKIN_BENCH_CPUS="server:client,client" or "none" sets the CPU placement;
//        VELKIN_BENCH_TLS_READS=queued makes our client read whatever the socket
//        holds instead of one TLS record at a time, for comparison)
//        net_http_bench --serve <port> <bytes> [address]   (internal: the HTTP/1.1 server)
//        net_http_bench --get <url> <ca file> [times]   (downloads with our client, for profiling)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "net/http.h"
#include "net/run.h"
#include "net/tcp.h"
#include "testing/testkit/process.h"
#include "testing/testkit/sockets.h"
#include "testing/testkit/tempdir.h"
#include "testing/testkit/testca.h"

using namespace velkin;
using namespace std::chrono_literals;
namespace tu = velkin::testkit;

namespace {

net::Task<void> ServeOne(std::shared_ptr<net::TcpStream> s, uint64_t size) {
  std::vector<char> head_buf(8192);
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    auto n = co_await s->ReadSome(asio::buffer(head_buf));
    if (!n.ok() || *n == 0) co_return;
    head.append(head_buf.data(), *n);
  }
  std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                      std::to_string(size) + "\r\nConnection: close\r\n\r\n";
  if (co_await s->Write(asio::buffer(reply))) co_return;
  static const std::vector<char> block(1 << 20, 'v');
  for (uint64_t left = size; left > 0;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
    if (co_await s->Write(asio::buffer(block.data(), n))) co_return;
    left -= n;
  }
  co_await s->ShutdownWrite();
}

int Serve(int port, uint64_t size, const std::string& address) {
  auto l = net::TcpListener::Listen(address + ":" + std::to_string(port));
  if (!l.ok()) {
    std::fprintf(stderr, "%s\n", base::Text(l.error()).c_str());
    return 1;
  }
  auto loop = [](std::shared_ptr<net::TcpListener> l, uint64_t size) -> net::Task<void> {
    for (int i = 0; i < 1000; ++i) {
      auto c = co_await l->Accept();
      if (!c.ok()) co_return;
      net::Spawn(net::Background(), ServeOne(*c, size));
    }
  };
  net::RunSync(net::Background(), loop(*l, size));
  return 0;
}

struct Sample {
  bool ok = false;
  double seconds = 0;
  uint64_t bytes = 0;
  std::string error;
};

bool QueuedTlsReads() {
  const char* v = getenv("VELKIN_BENCH_TLS_READS");
  return v && std::string(v) == "queued";
}

// `connect_to` ("host:port"), when set, is dialled instead of the URL's
// address (like curl's --resolve), so that the certificate's name still fits.
Sample OurClient(const std::string& url, const std::string& ca_file, const std::string& connect_to = {}) {
  auto op = [&]() -> net::Task<base::Result<uint64_t>> {
    net::Request req;
    req.url = url;
    net::ClientOptions opts;
    opts.tls.ca_file = ca_file;
    opts.tls.read_by_record = !QueuedTlsReads();
    if (!connect_to.empty()) {
      opts.dial = [tcp = net::TcpDialer(), connect_to](net::Ctx ctx, std::string network, std::string) {
        return tcp(std::move(ctx), std::move(network), connect_to);
      };
    }
    auto r = co_await net::Do(net::Background(), req, opts);
    if (!r.ok()) co_return r.error();
    if (r->status != 200) co_return base::Errorf("status %d", r->status);
    std::vector<char> buf(256 * 1024);
    uint64_t total = 0;
    for (;;) {
      auto n = co_await r->body->Read(asio::buffer(buf));
      if (!n.ok()) co_return n.error();
      if (*n == 0) break;
      total += *n;
    }
    co_return total;
  };
  auto start = std::chrono::steady_clock::now();
  auto r = net::RunSync(net::WithTimeout(net::Background(), 300s), op());
  Sample s;
  s.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!r.ok()) {
    s.error = base::Text(r.error());
    return s;
  }
  s.ok = true;
  s.bytes = *r;
  return s;
}

Sample Curl(const std::string& url, const std::vector<std::string>& extra, const std::string& out_file) {
  std::vector<std::string> argv = {"curl", "-sS", "--noproxy", "*", "-o", "/dev/null", "-w", "%{size_download}\n"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  std::remove(out_file.c_str());
  auto start = std::chrono::steady_clock::now();
  int rc = tu::RunCommand(argv, out_file);
  Sample s;
  s.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::ifstream in(out_file);
  std::string line;
  std::getline(in, line);
  if (rc != 0) {
    s.error = "curl exit " + std::to_string(rc) + ": " + line;
    return s;
  }
  s.ok = true;
  s.bytes = std::strtoull(line.c_str(), nullptr, 10);
  return s;
}

struct Cpu {
  double user = 0, sys = 0;
  double total() const { return user + sys; }
};

// CPU time used so far by process `pid` (all its threads).
Cpu ProcessCpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  double tick = double(sysconf(_SC_CLK_TCK));
  return {double(utime) / tick, double(stime) / tick};
}

pid_t server_pid = -1;

// CPU seconds and voluntary context switches (times a thread went to sleep
// waiting, e.g. for the socket) of this process or of its waited-for children.
struct Usage {
  double cpu = 0;
  long sleeps = 0;
};

Usage RusageOf(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return {double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6,
          ru.ru_nvcsw};
}

std::string LoadAvg() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

double MiBps(const Sample& s) { return s.seconds > 0 ? double(s.bytes) / (1 << 20) / s.seconds : 0; }

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Figures {
  std::vector<double> mibps, client_cpu, server_user, server_sys, sleeps;
};

std::string Summary(const std::vector<double>& v, const char* fmt) {
  auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  return base::Sprintf("%s [%s-%s]", base::Sprintf(fmt, Median(v)), base::Sprintf(fmt, *lo), base::Sprintf(fmt, *hi));
}

// One round is one download by each client, the order alternating between
// rounds, after one warm-up download by each (not counted). Reports per round
// and the medians with their ranges; the ratio is taken within each round.
bool Compare(const char* label, int rounds, uint64_t size, const std::function<Sample()>& ours,
             const std::function<Sample()>& curl) {
  std::printf("%-8s load average before: %s\n", label, LoadAvg().c_str());
  Figures fig[2];
  std::vector<double> ratios;
  for (int i = 0; i <= rounds; ++i) {
    double round_mibps[2] = {0, 0};
    for (int k = 0; k < 2; ++k) {
      int which = (i % 2 == 0) ? k : 1 - k;  // 0 = velkin, 1 = curl
      Cpu server_before = ProcessCpu(server_pid);
      int who_usage = which == 0 ? RUSAGE_SELF : RUSAGE_CHILDREN;
      Usage client_before = RusageOf(who_usage);
      Sample s = which == 0 ? ours() : curl();
      Cpu server_after = ProcessCpu(server_pid);
      Usage client_after = RusageOf(who_usage);
      const char* who = which == 0 ? "velkin" : "curl";
      if (!s.ok || s.bytes != size) {
        std::printf("%-8s %-6s round %d FAILED: %s (%llu bytes)\n", label, who, i, s.error.c_str(),
                    static_cast<unsigned long long>(s.bytes));
        return false;
      }
      double su = server_after.user - server_before.user, ss = server_after.sys - server_before.sys;
      double cc = client_after.cpu - client_before.cpu;
      long sl = client_after.sleeps - client_before.sleeps;
      std::printf("%-8s %-6s %s %d: %7.1f MiB/s (%.2f s; cpu: client %.2f s, server %.2f+%.2f s; client sleeps %ld)\n",
                  label, who, i == 0 ? "warm-up" : "round", i, MiBps(s), s.seconds, cc, su, ss, sl);
      if (i == 0) continue;
      Figures& f = fig[which];
      f.mibps.push_back(MiBps(s));
      f.client_cpu.push_back(cc);
      f.server_user.push_back(su);
      f.server_sys.push_back(ss);
      f.sleeps.push_back(double(sl));
      round_mibps[which] = MiBps(s);
    }
    if (i > 0 && round_mibps[1] > 0) ratios.push_back(round_mibps[0] / round_mibps[1]);
  }
  for (int which = 0; which < 2; ++which) {
    const Figures& f = fig[which];
    std::printf("%-8s %-6s median [range]: %s MiB/s; cpu per download: client %s s, server user %s s, sys %s s; "
                "client sleeps %s\n",
                label, which == 0 ? "velkin" : "curl", Summary(f.mibps, "%.1f").c_str(),
                Summary(f.client_cpu, "%.2f").c_str(), Summary(f.server_user, "%.2f").c_str(),
                Summary(f.server_sys, "%.2f").c_str(), Summary(f.sleeps, "%.0f").c_str());
  }
  std::printf("%-8s ratio velkin/curl within each round: median %s over %d rounds; load average after: %s\n\n",
              label, Summary(ratios, "%.2f").c_str(), rounds, LoadAvg().c_str());
  return true;
}

// CPU lists ("14", "12,13"); both empty when nothing is pinned.
struct Placement {
  std::string server, client;
};

// CPU placement: the server on one CPU, the clients (this process with its
// run-loop threads, and curl, which inherits it) on two others, so that the two
// ends of a download never share a CPU and both clients get the same ones.
// VELKIN_BENCH_CPUS="server:client,client" chooses them; "none" leaves it to
// the scheduler.
Placement PinCpus() {
  std::string spec = getenv("VELKIN_BENCH_CPUS") ? getenv("VELKIN_BENCH_CPUS") : "";
  if (spec == "none") return {};
  std::string server, client;
  if (!spec.empty()) {
    auto colon = spec.find(':');
    if (colon == std::string::npos) {
      std::fprintf(stderr, "VELKIN_BENCH_CPUS wants \"server:client,...\" or \"none\"\n");
      std::exit(2);
    }
    server = spec.substr(0, colon);
    client = spec.substr(colon + 1);
  } else {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return {};
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
    }
    if (cpus.size() < 3) return {};  // too few to keep the ends apart
    size_t n = cpus.size();
    server = std::to_string(cpus[n - 1]);
    client = std::to_string(cpus[n - 3]) + "," + std::to_string(cpus[n - 2]);
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  std::istringstream list(client);
  for (std::string c; std::getline(list, c, ',');) CPU_SET(std::atoi(c.c_str()), &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) {
    std::perror("sched_setaffinity");
    std::exit(2);
  }
  std::printf("cpus: server %s, clients %s\n", server.c_str(), client.c_str());
  return {server, client};
}

// An RPS mask (comma-separated 32-bit hex groups, highest first) for a CPU list.
std::string RpsMask(const std::string& cpus) {
  std::vector<uint32_t> groups;
  std::istringstream list(cpus);
  for (std::string c; std::getline(list, c, ',');) {
    unsigned cpu = static_cast<unsigned>(std::atoi(c.c_str()));
    if (groups.size() <= cpu / 32) groups.resize(cpu / 32 + 1);
    groups[cpu / 32] |= 1u << (cpu % 32);
  }
  std::string mask;
  for (auto g = groups.rbegin(); g != groups.rend(); ++g) {
    if (!mask.empty()) mask += ',';
    mask += base::Sprintf("%08x", *g);
  }
  return mask;
}

// argv prefixed with taskset for the server's CPU, when pinning.
std::vector<std::string> OnServerCpu(const std::string& cpu, std::vector<std::string> argv) {
  if (cpu.empty()) return argv;
  argv.insert(argv.begin(), {"taskset", "-c", cpu});
  return argv;
}

// Waits until `host:port` accepts a TCP connection (at most `within`).
bool WaitForAddress(const std::string& host, int port, std::chrono::milliseconds within = 10s) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) return false;
  auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool up = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    close(fd);
    if (up) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A network namespace with one end of a veth pair; the other end stays in the
// root namespace. Names and the /30 subnet derive from this process's pid, so
// that runs at the same time do not collide. Removed by the destructor, and by
// SIGINT/SIGTERM (the servers inside end with this process: Child sets
// PR_SET_PDEATHSIG).
class VethNet {
 public:
  VethNet() {
    unsigned id = static_cast<unsigned>(getpid()) % 16000;
    ns_ = "vkbench" + std::to_string(getpid());
    outer_ = "vkb" + std::to_string(id) + "a";
    inner_ = "vkb" + std::to_string(id) + "b";
    std::string net = "10.231." + std::to_string(id / 64) + ".";
    unsigned base = (id % 64) * 4;
    outer_addr_ = net + std::to_string(base + 1);
    inner_addr_ = net + std::to_string(base + 2);
    current_ = this;
    signal(SIGINT, OnSignal);
    signal(SIGTERM, OnSignal);
    ok_ = Run({"ip", "netns", "add", ns_}) &&
          Run({"ip", "link", "add", outer_, "type", "veth", "peer", "name", inner_, "netns", ns_}) &&
          Run({"ip", "addr", "add", outer_addr_ + "/30", "dev", outer_}) && Run({"ip", "link", "set", outer_, "up"}) &&
          Run({"ip", "-n", ns_, "addr", "add", inner_addr_ + "/30", "dev", inner_}) &&
          Run({"ip", "-n", ns_, "link", "set", inner_, "up"}) && Run({"ip", "-n", ns_, "link", "set", "lo", "up"});
  }
  ~VethNet() {
    TearDown();
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    current_ = nullptr;
  }
  VethNet(const VethNet&) = delete;
  VethNet& operator=(const VethNet&) = delete;

  bool ok() const { return ok_; }
  const std::string& server_address() const { return inner_addr_; }
  // Receive processing of the root namespace's end on `client` CPUs and of the
  // namespace's end on `server` CPUs.
  bool SteerReceives(const Placement& cpus) const {
    auto rps = [](const std::string& dev, const std::string& cpuList) {
      return "echo " + RpsMask(cpuList) + " > /sys/class/net/" + dev + "/queues/rx-0/rps_cpus";
    };
    return Run({"sh", "-c", rps(outer_, cpus.client)}) && Run(Inside({"sh", "-c", rps(inner_, cpus.server)}));
  }
  // argv run inside the namespace.
  std::vector<std::string> Inside(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"ip", "netns", "exec", ns_});
    return argv;
  }
  std::string Describe() const {
    return base::Sprintf("veth %s (%s) -> namespace %s, %s (%s)", outer_, outer_addr_, ns_, inner_, inner_addr_);
  }

 private:
  static bool Run(const std::vector<std::string>& argv) { return tu::RunCommand(argv) == 0; }
  void TearDown() {
    if (done_) return;
    done_ = true;
    tu::RunCommand({"ip", "link", "del", outer_});  // removes both ends
    tu::RunCommand({"ip", "netns", "del", ns_});
  }
  static void OnSignal(int sig) {
    if (current_) current_->TearDown();
    _exit(128 + sig);
  }

  static inline VethNet* current_ = nullptr;
  std::string ns_, outer_, inner_, outer_addr_, inner_addr_;
  bool ok_ = false;
  bool done_ = false;
};

// Where the servers run and how the clients reach them.
struct Transport {
  const char* name;  // appended to the labels ("" for loopback)
  std::string listen_address;   // what the servers bind
  std::string connect_address;  // what the clients dial
  std::function<std::vector<std::string>(std::vector<std::string>)> wrap;  // how a server is started
};

struct Setup {
  std::string self, server_cpu;
  tu::TempDir* dir;
  tu::Pki* pki;
  uint64_t size;
  int rounds;
  std::string which;
};

bool RunTransport(const Setup& st, const Transport& t) {
  auto label = [&](const char* base) { return std::string(base) + t.name; };
  bool ok = true;
  if (st.which != "h2") {
    int port = tu::PeerPort();
    tu::Child server(
        t.wrap(OnServerCpu(st.server_cpu, {st.self, "--serve", std::to_string(port), std::to_string(st.size),
                                           t.listen_address})),
        st.dir->file("serve.log"));
    server_pid = server.pid();
    if (!WaitForAddress(t.connect_address, port)) {
      std::fprintf(stderr, "HTTP/1.1 server did not start\n");
      return false;
    }
    std::string url = "http://" + t.connect_address + ":" + std::to_string(port) + "/blob";
    ok &= Compare(label("http/1.1").c_str(), st.rounds, st.size, [&] { return OurClient(url, ""); },
                  [&] { return Curl(url, {"--http1.1"}, st.dir->file("curl.out")); });
  }
  if (st.which != "h1") {
    std::string docs = st.dir->file("docs");
    tu::RunCommand({"mkdir", "-p", docs});
    // Sparse: reads give zeros from memory, so the disk is not measured.
    tu::RunCommand({"truncate", "-s", std::to_string(st.size), docs + "/blob"});
    int port = tu::PeerPort();
    tu::Child server(t.wrap(OnServerCpu(st.server_cpu, {"nghttpd", "-a", t.listen_address, "-d", docs,
                                                        std::to_string(port), st.pki->key, st.pki->good_cert})),
                     st.dir->file("nghttpd.log"));
    server_pid = server.pid();
    if (!WaitForAddress(t.connect_address, port)) {
      std::fprintf(stderr, "nghttpd did not start\n");
      return false;
    }
    // The certificate names localhost: away from loopback both clients keep
    // that name and dial the server's address.
    std::string url = "https://localhost:" + std::to_string(port) + "/blob";
    bool away = t.connect_address != "127.0.0.1";
    std::string at = away ? t.connect_address + ":" + std::to_string(port) : "";
    std::vector<std::string> curl_args = {"--http2", "--cacert", st.pki->ca};
    if (away) curl_args.insert(curl_args.end(), {"--resolve", "localhost:" + std::to_string(port) + ":" + t.connect_address});
    ok &= Compare(label("h2+tls").c_str(), st.rounds, st.size, [&] { return OurClient(url, st.pki->ca, at); },
                  [&] { return Curl(url, curl_args, st.dir->file("curl.out")); });
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 4 || argc == 5) && std::string(argv[1]) == "--serve") {
    return Serve(std::atoi(argv[2]), std::strtoull(argv[3], nullptr, 10), argc == 5 ? argv[4] : "127.0.0.1");
  }
  if ((argc == 4 || argc == 5) && std::string(argv[1]) == "--get") {
    int times = argc == 5 ? std::max(1, std::atoi(argv[4])) : 1;
    for (int i = 0; i < times; ++i) {
      Sample s = OurClient(argv[2], argv[3]);
      if (!s.ok) {
        std::fprintf(stderr, "%s\n", s.error.c_str());
        return 1;
      }
      std::printf("%llu bytes, %.1f MiB/s (%.1f ms)\n", static_cast<unsigned long long>(s.bytes), MiBps(s),
                  s.seconds * 1e3);
    }
    return 0;
  }
  uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  int rounds = std::max(1, argc > 2 ? std::atoi(argv[2]) : 5);
  std::string which = argc > 3 ? argv[3] : "all";
  std::string transport = argc > 4 ? argv[4] : "lo";
  if (transport != "lo" && transport != "veth" && transport != "both") {
    std::fprintf(stderr, "transport: lo, veth or both\n");
    return 2;
  }
  uint64_t size = mib << 20;

  tu::TempDir dir;
  tu::Pki pki;
  std::string why;
  if (!tu::MakePki(dir.path(), &pki, &why)) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  std::string self = "/proc/self/exe";
  char path[4096];
  ssize_t len = readlink(self.c_str(), path, sizeof path - 1);
  if (len > 0) self.assign(path, static_cast<size_t>(len));

  // Pinned before the run loop starts, so that its threads inherit the placement.
  Placement cpus = PinCpus();
  std::printf("our TLS reads: %s\n", QueuedTlsReads() ? "whatever is queued" : "one record at a time");
  Setup st{self, cpus.server, &dir, &pki, size, rounds, which};
  bool ok = true;
  if (transport == "lo" || transport == "both") {
    ok &= RunTransport(st, {"", "127.0.0.1", "127.0.0.1", [](std::vector<std::string> argv) { return argv; }});
  }
  if (transport == "veth" || transport == "both") {
    if (!tu::IsRoot()) {
      std::printf("veth: skipped, creating a network namespace needs root\n");
    } else {
      VethNet veth;
      if (!veth.ok()) {
        std::fprintf(stderr, "veth: could not set up %s\n", veth.Describe().c_str());
        return 1;
      }
      std::printf("%s\n", veth.Describe().c_str());
      if (cpus.server.empty()) {
        std::printf("veth: CPUs not pinned, receive processing left where the kernel puts it\n");
      } else if (!veth.SteerReceives(cpus)) {
        std::fprintf(stderr, "veth: could not steer receive processing (RPS)\n");
        return 1;
      } else {
        std::printf("veth: receive processing on the clients' CPUs %s and the server's CPU %s\n",
                    cpus.client.c_str(), cpus.server.c_str());
      }
      ok &= RunTransport(st, {"/veth", veth.server_address(), veth.server_address(),
                              [&](std::vector<std::string> argv) { return veth.Inside(std::move(argv)); }});
    }
  }
  return ok ? 0 : 1;
}
