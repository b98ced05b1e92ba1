// "snapshot" through VelkinCall of the built libvelkin.so, with a stored account
// whose subscription holds 200 servers; beside it the parts of one call measured
// in-process (building the record, encoding it), so the figures explain each other.
#include <dlfcn.h>

#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "base/files.h"
#include "engine/api/records.h"
#include "engine/api/dispatch.h"
#include "engine/api/service.h"
#include "engine/api/snapshot_text.h"
#include "engine/cmd/libvelkin/velkin.h"
#include "testing/testkit/tempdir.h"

namespace {

using velkin::base::Json;

std::string stateDir() {
  static const std::string dir = [] {
    static velkin::testkit::TempDir tmp("velkin-bench");  // removed when the benchmark exits
    std::string tmpl = tmp.path();
    // 200 servers over 10 locations, alternating Hysteria2 and VLESS.
    velkin::api::account a;
    a.URL = "https://velkin.app/s/0123456789abcdefABCD";
    a.Header = {{"profile-title", "Velkin"}, {"subscription-userinfo", "upload=1; download=2; total=3; expire=4"}};
    const char* locations[] = {"Germany", "Netherlands", "Finland", "Japan",  "Singapore",
                               "USA",     "Canada",      "Poland",  "Sweden", "Turkey"};
    for (int i = 0; i < 200; ++i) {
      std::string host = "s" + std::to_string(i) + ".example.test";
      std::string name = "Node " + std::to_string(i) + " - " + locations[i % 10];
      if (i % 2 == 0) {
        a.Body += "hy2://pass" + std::to_string(i) + "@" + host + ":443?sni=" + host +
                  "&obfs=salamander&obfs-password=x#" + name + "\n";
      } else {
        a.Body += "vless://b831381d-6324-4d53-ad4f-8cda48b3" + std::to_string(1000 + i) + "@" + host +
                  ":8443?security=reality&pbk=key&sid=ab&fp=chrome&flow=xtls-rprx-vision#" + name + "\n";
      }
    }
    if (velkin::base::writeJSON(velkin::base::JoinPath(tmpl, "account.json"), a)) std::abort();
    return tmpl;
  }();
  return dir;
}

struct Lib {
  VelkinCallFn call = nullptr;
  VelkinFreeFn release = nullptr;
  Lib() {
    void* h = ::dlopen(VELKIN_LIB_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!h) std::abort();
    call = reinterpret_cast<VelkinCallFn>(::dlsym(h, "VelkinCall"));
    release = reinterpret_cast<VelkinFreeFn>(::dlsym(h, "VelkinFree"));
    std::string init = velkin::base::Dump(Json{{"dir", stateDir()}, {"defaultMode", "proxy"}});
    release(call("init", init.c_str()));
  }
};

const Lib& lib() {
  static Lib l;
  return l;
}

void BM_SnapshotViaVelkinCall(benchmark::State& state) {
  const Lib& l = lib();
  char* first = l.call("snapshot", nullptr);
  auto parsed = velkin::base::ParseJson(first);
  size_t servers = parsed.ok() ? (*parsed)["result"]["account"]["servers"].size() : 0;
  size_t bytes = std::string(first).size();
  l.release(first);
  if (servers != 200) {
    state.SkipWithError("the stored profile did not load 200 servers");
    return;
  }
  for (auto _ : state) {
    char* r = l.call("snapshot", nullptr);
    benchmark::DoNotOptimize(r);
    l.release(r);
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SnapshotViaVelkinCall)->Unit(benchmark::kMicrosecond);

// "logs" with n = 1000 (the logs screen asks for it every 2 seconds) over a full
// ring, through the dispatcher of this process (the benchmark links the engine
// statically, so it can fill the ring), and the same reply built as a JSON tree.
std::shared_ptr<velkin::api::Service> loggingService() {
  static auto s = [] {
    static velkin::testkit::TempDir tmp("velkin-bench-logs");
    std::string tmpl = tmp.path();
    velkin::api::Call("init", velkin::base::Dump(Json{{"dir", tmpl}}));
    auto svc = velkin::api::current();
    if (!svc.ok()) std::abort();
    for (int i = 0; i < 1000; ++i) {
      (*svc)->Log()->Addf("info", "engine", "probe round %d: hy2-0123456789 answered in %d ms via server %d", i,
                          40 + i % 17, i % 200);
    }
    return *svc;
  }();
  return s;
}

void BM_LogsViaCall(benchmark::State& state) {
  loggingService();
  for (auto _ : state) benchmark::DoNotOptimize(velkin::api::Call("logs", R"({"n":1000})"));
}
BENCHMARK(BM_LogsViaCall)->Unit(benchmark::kMicrosecond);

void BM_LogsViaJsonTree(benchmark::State& state) {
  auto s = loggingService();
  for (auto _ : state) benchmark::DoNotOptimize(velkin::base::Dump(velkin::logbuf::toJson(s->Log()->Lines(1000))));
}
BENCHMARK(BM_LogsViaJsonTree)->Unit(benchmark::kMicrosecond);

std::shared_ptr<velkin::api::Service> service() {
  static auto s = [] {
    velkin::api::Options o;
    o.Dir = stateDir();
    auto r = velkin::api::Service::New(o);
    if (!r.ok()) std::abort();
    return *r;
  }();
  return s;
}

// Parts of one call, in-process, and the same reply built as a JSON tree and then
// dumped (the straightforward way, kept as the reference).
void BM_SnapshotRecord(benchmark::State& state) {
  auto s = service();
  for (auto _ : state) benchmark::DoNotOptimize(s->Snapshot());
}
BENCHMARK(BM_SnapshotRecord)->Unit(benchmark::kMicrosecond);

void BM_SnapshotViaJsonTree(benchmark::State& state) {
  auto s = service();
  for (auto _ : state) benchmark::DoNotOptimize(velkin::base::Dump(velkin::api::toJson(s->Snapshot())));
}
BENCHMARK(BM_SnapshotViaJsonTree)->Unit(benchmark::kMicrosecond);

}  // namespace


namespace {
void BM_SnapshotTextOnly(benchmark::State& state) {
  auto s = service();
  auto snap = s->Snapshot();
  for (auto _ : state) benchmark::DoNotOptimize(velkin::api::SnapshotText(snap));
}
BENCHMARK(BM_SnapshotTextOnly)->Unit(benchmark::kMicrosecond);
void BM_SnapshotToJsonOnly(benchmark::State& state) {
  auto s = service();
  auto snap = s->Snapshot();
  for (auto _ : state) benchmark::DoNotOptimize(velkin::api::toJson(snap));
}
BENCHMARK(BM_SnapshotToJsonOnly)->Unit(benchmark::kMicrosecond);
void BM_SnapshotDumpOnly(benchmark::State& state) {
  auto s = service();
  auto j = velkin::api::toJson(s->Snapshot());
  for (auto _ : state) benchmark::DoNotOptimize(velkin::base::Dump(j));
}
BENCHMARK(BM_SnapshotDumpOnly)->Unit(benchmark::kMicrosecond);
}
BENCHMARK_MAIN();
