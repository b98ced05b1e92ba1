// net_http_bench: downloads 1 GiB with our HTTP client and with curl from the
// same local servers in the same run, and prints the throughput ratios.
//   - HTTP/1.1: a plain HTTP server started by this program (a child process
//     that writes a static buffer as fast as the socket takes it);
//   - HTTP/2 over TLS: nghttpd serving a sparse 1 GiB file, with a test CA.
// Usage: net_http_bench [size in MiB, default 1024] [rounds, default 3] [h1|h2|all]
//        net_http_bench --serve <port> <bytes>   (internal: the HTTP/1.1 server)
#include <sys/resource.h>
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
#include <vector>

#include "base/format.h"
#include "net/http.h"
#include "net/run.h"
#include "net/tcp.h"
#include "net/testutil.h"

using namespace velkin;
using namespace std::chrono_literals;
namespace tu = velkin::net::testutil;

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

int Serve(int port, uint64_t size) {
  auto l = net::TcpListener::Listen("127.0.0.1:" + std::to_string(port));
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

Sample OurClient(const std::string& url, const std::string& ca_file) {
  auto op = [&]() -> net::Task<base::Result<uint64_t>> {
    net::Request req;
    req.url = url;
    net::ClientOptions opts;
    opts.tls.ca_file = ca_file;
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

// CPU seconds (user + system) used so far by process `pid`.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

pid_t server_pid = -1;

double RusageSeconds(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double MiBps(const Sample& s) { return s.seconds > 0 ? double(s.bytes) / (1 << 20) / s.seconds : 0; }

// Alternates our client and curl, `rounds` times each; reports the best of each.
bool Compare(const char* label, int rounds, uint64_t size, const std::function<Sample()>& ours,
             const std::function<Sample()>& curl) {
  std::vector<double> all_ours, all_curl;
  // A warm-up download (not counted) fills the server's page cache.
  if (Sample w = curl(); !w.ok) {
    std::printf("%-10s warm-up FAILED: %s\n", label, w.error.c_str());
    return false;
  }
  for (int i = 0; i < rounds; ++i) {
    for (int which = 0; which < 2; ++which) {
      double server_before = CpuSeconds(server_pid);
      int who_usage = which == 0 ? RUSAGE_SELF : RUSAGE_CHILDREN;
      double client_before = RusageSeconds(who_usage);
      Sample s = which == 0 ? ours() : curl();
      double server_cpu = CpuSeconds(server_pid) - server_before;
      double client_cpu = RusageSeconds(who_usage) - client_before;
      const char* who = which == 0 ? "velkin" : "curl";
      if (!s.ok || s.bytes != size) {
        std::printf("%-10s %-6s round %d FAILED: %s (%llu bytes)\n", label, who, i + 1, s.error.c_str(),
                    static_cast<unsigned long long>(s.bytes));
        return false;
      }
      std::printf("%-10s %-6s round %d: %8.1f MiB/s (%.2f s; cpu: client %.2f s, server %.2f s)\n", label, who,
                  i + 1, MiBps(s), s.seconds, client_cpu, server_cpu);
      (which == 0 ? all_ours : all_curl).push_back(MiBps(s));
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  double best_ours = *std::max_element(all_ours.begin(), all_ours.end());
  double best_curl = *std::max_element(all_curl.begin(), all_curl.end());
  double med_ours = median(all_ours), med_curl = median(all_curl);
  std::printf("%-10s best: velkin %.1f MiB/s, curl %.1f MiB/s, ratio %.2f; median: velkin %.1f, curl %.1f, ratio %.2f\n\n",
              label, best_ours, best_curl, best_curl > 0 ? best_ours / best_curl : 0, med_ours, med_curl,
              med_curl > 0 ? med_ours / med_curl : 0);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--serve") return Serve(std::atoi(argv[2]), std::strtoull(argv[3], nullptr, 10));
  uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  int rounds = std::max(1, argc > 2 ? std::atoi(argv[2]) : 3);
  std::string which = argc > 3 ? argv[3] : "all";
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

  bool ok = true;
  if (which != "h2") {
    int port = tu::FreePort();
    tu::Child server({self, "--serve", std::to_string(port), std::to_string(size)}, dir.file("serve.log"));
    server_pid = server.pid();
    if (!tu::WaitForPort(port)) {
      std::fprintf(stderr, "HTTP/1.1 server did not start\n");
      return 1;
    }
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/blob";
    ok &= Compare("http/1.1", rounds, size, [&] { return OurClient(url, ""); },
                  [&] { return Curl(url, {"--http1.1"}, dir.file("curl.out")); });
  }
  if (which != "h1") {
    std::string docs = dir.file("docs");
    tu::RunCommand({"mkdir", "-p", docs});
    // Sparse: reads give zeros from memory, so the disk is not measured.
    tu::RunCommand({"truncate", "-s", std::to_string(size), docs + "/blob"});
    int port = tu::FreePort();
    tu::Child server({"nghttpd", "-a", "127.0.0.1", "-d", docs, std::to_string(port), pki.key, pki.good_cert},
                     dir.file("nghttpd.log"));
    server_pid = server.pid();
    if (!tu::WaitForPort(port)) {
      std::fprintf(stderr, "nghttpd did not start\n");
      return 1;
    }
    std::string url = "https://localhost:" + std::to_string(port) + "/blob";
    ok &= Compare("h2+tls", rounds, size, [&] { return OurClient(url, pki.ca); },
                  [&] { return Curl(url, {"--http2", "--cacert", pki.ca}, dir.file("curl.out")); });
  }
  return ok ? 0 : 1;
}
