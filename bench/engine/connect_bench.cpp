// The engine library under load of many servers, driven as the app drives it:
// libvelkin opened by path and called through VelkinCall. For each server
// count, a fresh process (so its memory is its own) measures
//   - the time from "connect" to the state "connected",
//   - the duration of probe rounds ("testNow" until the round's "testing" ends),
//   - the latency of "snapshot" while those rounds run,
//   - its resident memory before connecting, connected, and after the rounds,
//   - its CPU over an idle period of the connected tunnel.
// The provider runs in a process of its own as well: one Hysteria2 test server
// process with a port per server in a network namespace (the subscription's
// servers are not on loopback), the probe site, the subscription server.
//
//   connect_bench [--servers 10,100] [--idle SECONDS] [--rounds N]
//
// Needs root (network namespaces). Not a test: run it by hand, on a quiet machine.
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/process.h"
#include "testing/e2erig/library.h"
#include "testing/subserver/subserver.h"
#include "testing/testkit/netns.h"
#include "testing/testkit/process.h"
#include "testing/testkit/tempdir.h"
#include "testing/testkit/web_site.h"

namespace {

using namespace std::chrono_literals;
using velkin::base::Json;
using Clock = std::chrono::steady_clock;

constexpr int kFirstServerPort = 20000;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

long rssKb() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// This process's user + system CPU time.
double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * double(v.size() - 1) + 0.5));
  return v[i];
}

// ---- the provider (a process of its own) ----

int provider(int servers) {
  std::string why;
  auto ns = velkin::testkit::NetNs::Create(&why);
  if (!ns) {
    std::cerr << "provider: " << why << "\n";
    return 2;
  }
  auto link = velkin::testkit::Connect(nullptr, ns.get());
  if (!link.ok) {
    std::cerr << "provider: " << link.error << "\n";
    return 2;
  }
  velkin::testkit::TempDir tmp{"connect-bench"};
  std::string ports;
  for (int i = 0; i < servers; i++) ports += (i ? "," : "") + std::to_string(kFirstServerPort + i);
  velkin::testkit::Child server(
      ns->Exec({HY2_TEST_SERVER_PATH, "--ip", link.b, "--ports", ports, "--password", "bench"}), tmp.file("hy2.log"));
  auto site = velkin::testkit::WebSite::Start(link.a, &why);
  if (!site) {
    std::cerr << "provider: site: " << why << "\n";
    return 2;
  }
  std::string body;
  for (int i = 0; i < servers; i++) {
    body += velkin::base::Sprintf("hy2://bench@%s:%d/?insecure=1#Bench%%20%03d%%20%%C2%%B7%%20Location%d\n", link.b,
                                  kFirstServerPort + i, i, i % 5);
  }
  auto subs = velkin::testing::SubServer::Start();
  if (!subs) {
    std::cerr << "provider: subscriptions: " << velkin::base::Text(subs.error()) << "\n";
    return 2;
  }
  (*subs)->route("/sub", {.body = body});
  // The server is up once every port answers a handshake; give it a moment by
  // waiting for its "listening" line in its log.
  for (int i = 0; i < 500; i++) {
    if (velkin::testkit::ReadFile(tmp.file("hy2.log")).find("listening") != std::string::npos) break;
    std::this_thread::sleep_for(10ms);
  }
  std::cout << "ready http://127.0.0.1:" << (*subs)->port() << "/sub " << site->url("/generate_204") << std::endl;
  // Serves until the measuring process closes our standard input.
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  return 0;
}

// ---- the measurement (a process of its own per server count) ----

int measure(const std::string& self, int servers, int idleSeconds, int rounds) {
  // The provider, with a pipe on its standard input that ends it when we go.
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return 2;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[1]);
    close(out[0]);
    execl(self.c_str(), self.c_str(), "--provider", std::to_string(servers).c_str(), nullptr);
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  FILE* ready = fdopen(out[0], "r");
  char line[1024] = {};
  if (!fgets(line, sizeof line, ready)) {
    std::cerr << "the provider did not start\n";
    return 2;
  }
  std::istringstream words(line);
  std::string word, subURL, probeURL;
  words >> word >> subURL >> probeURL;

  std::string why;
  auto lib = velkin::e2e::Library::Open(VELKIN_LIB_PATH, &why);
  if (!lib) {
    std::cerr << why << "\n";
    return 2;
  }
  velkin::testkit::TempDir state{"connect-bench-state"};
  Json init = {{"dir", state.path()}, {"version", "0.3.1"}, {"platform", "linux"}, {"osVersion", "12"},
               {"defaultMode", "proxy"}, {"probeUrl", probeURL}};
  lib->Result("init", init);
  Json settings = lib->Result("snapshot")["settings"];
  settings.merge_patch(Json{{"allowOtherSubs", true},
                            {"systemProxy", false},
                            {"net", {{"bindInterface", ""}, {"bypassLan", false}, {"chinaDirect", false}}}});
  lib->Call("setSettings", settings);
  Json linked = lib->Call("setLink", {{"link", subURL}});
  if (linked["ok"] != true) {
    std::cerr << "setLink: " << linked.dump() << "\n";
    return 2;
  }
  long rssBefore = rssKb();

  auto t0 = Clock::now();
  Json connected = lib->Call("connect");
  auto tStarted = Clock::now();
  if (connected["ok"] != true) {
    std::cerr << "connect: " << connected.dump() << "\n";
    return 2;
  }
  Json st;
  while (Clock::now() - t0 < 60s) {
    st = lib->Result("snapshot")["status"];
    if (st.value("state", "") == "connected") break;
    std::this_thread::sleep_for(200us);
  }
  auto tConnected = Clock::now();
  if (st.value("state", "") != "connected") {
    std::cerr << "not connected: " << st.dump() << "\n";
    return 2;
  }
  size_t rows = st["servers"].size();
  int answering = 0;
  for (const auto& r : st["servers"]) answering += r.value("delayMs", 0) > 0;
  long rssConnected = rssKb();

  // "snapshot" back to back while no round runs: the reference for the figures
  // taken during the rounds, measured on the same machine at the same time.
  auto timedSnapshot = [&](bool* testing) {
    auto c0 = Clock::now();
    std::string text = lib->CallText("snapshot");
    double us = std::chrono::duration<double, std::micro>(Clock::now() - c0).count();
    if (testing) {
      auto reply = velkin::base::ParseJson(text);
      *testing = reply && (*reply)["result"]["status"].value("testing", false);
    }
    return us;
  };
  std::vector<double> quietUs;
  for (int i = 0; i < 1000; i++) quietUs.push_back(timedSnapshot(nullptr));

  // Probe rounds, with "snapshot" called back to back while they run.
  std::vector<double> roundMs, snapUs;
  double roundsCpu0 = cpuSeconds();
  for (int r = 0; r < rounds; r++) {
    auto start = Clock::now();
    lib->Call("testNow");
    bool seen = false;
    while (Clock::now() - start < 20s) {
      bool testing = false;
      double us = timedSnapshot(&testing);
      if (testing) {
        seen = true;
        snapUs.push_back(us);
      } else if (seen) {
        roundMs.push_back(ms(Clock::now() - start));
        break;
      }
    }
    std::this_thread::sleep_for(200ms);
  }
  // Includes this thread's snapshot calls.
  double roundCpuMs = 1000 * (cpuSeconds() - roundsCpu0) / std::max(1, rounds);
  long rssRounds = rssKb();

  double cpu0 = cpuSeconds();
  auto i0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
  double idleCpu = cpuSeconds() - cpu0;
  double idleWall = std::chrono::duration<double>(Clock::now() - i0).count();
  long rssIdle = rssKb();
  // Allocated and not freed (what the allocator hands out, touched or not).
  struct mallinfo2 mi = mallinfo2();
  long heapInUseKb = long((mi.uordblks + mi.hblkhd) / 1024);
  Json last = lib->Result("snapshot")["status"];

  lib->Call("shutdown");
  close(in[1]);
  int status = 0;
  waitpid(pid, &status, 0);

  std::printf(
      "servers=%d rows=%zu answering=%d connect_call_ms=%.1f connect_to_connected_ms=%.1f "
      "round_ms_median=%.1f round_ms_max=%.1f rounds=%zu round_cpu_ms=%.1f snapshot_us_p50=%.1f snapshot_us_p99=%.1f "
      "snapshot_us_max=%.1f snapshots=%zu quiet_snapshot_us_p50=%.1f quiet_snapshot_us_p99=%.1f rss_kb_before=%ld rss_kb_connected=%ld rss_kb_after_rounds=%ld "
      "rss_kb_idle=%ld heap_in_use_kb=%ld idle_cpu_pct=%.3f idle_s=%.1f state_after_idle=%s\n",
      servers, rows, answering, ms(tStarted - t0), ms(tConnected - t0), percentile(roundMs, 0.5),
      roundMs.empty() ? 0 : *std::max_element(roundMs.begin(), roundMs.end()), roundMs.size(), roundCpuMs,
      percentile(snapUs, 0.5), percentile(snapUs, 0.99), snapUs.empty() ? 0 : *std::max_element(snapUs.begin(), snapUs.end()),
      snapUs.size(), percentile(quietUs, 0.5), percentile(quietUs, 0.99), rssBefore, rssConnected, rssRounds, rssIdle, heapInUseKb, 100.0 * idleCpu / idleWall, idleWall,
      last.value("state", "").c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts = {10, 100};
  int idle = 60, rounds = 5;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--provider") return provider(std::stoi(next()));
    if (a == "--measure") {
      int n = std::stoi(next());
      for (int j = i + 1; j < argc; j++) {
        std::string b = argv[j];
        if (b == "--idle" && j + 1 < argc) idle = std::stoi(argv[++j]);
        if (b == "--rounds" && j + 1 < argc) rounds = std::stoi(argv[++j]);
      }
      return measure(argv[0], n, idle, rounds);
    }
    if (a == "--servers") {
      counts.clear();
      std::stringstream list(next());
      for (std::string n; std::getline(list, n, ',');) counts.push_back(std::stoi(n));
    } else if (a == "--idle") {
      idle = std::stoi(next());
    } else if (a == "--rounds") {
      rounds = std::stoi(next());
    }
  }
  if (geteuid() != 0) {
    std::cout << "connect_bench: skipped (network namespaces need root)\n";
    return 0;
  }
  std::string self = "/proc/self/exe";
  char path[4096] = {};
  if (ssize_t n = readlink(self.c_str(), path, sizeof path - 1); n > 0) self = path;
  for (int n : counts) {
    velkin::base::ProcessOptions o{.argv = {self, "--measure", std::to_string(n), "--idle", std::to_string(idle),
                                            "--rounds", std::to_string(rounds)}};
    auto r = velkin::base::RunProcess(o);
    if (!r || !r->success()) {
      std::cerr << "measure " << n << ": " << (r ? r->failure() + " " + r->err + r->out : velkin::base::Text(r.error()))
                << "\n";
      return 1;
    }
    std::cout << r->out << std::flush;
  }
  return 0;
}
