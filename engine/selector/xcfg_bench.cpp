// Cost of building the proxy core configuration and of one selection round, each
// with 500 servers. Parsing the built text with the same JSON library is the
// reference: the proxy core has to read the configuration anyway.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>

#include <nlohmann/json.hpp>

#include "engine/selector/policy.h"
#include "engine/xcfg/config.h"

namespace {

using namespace velkin;

// The benchmark names spell out 500, so they have to change together with this value.
constexpr int kServers = 500;

struct Fixture {
  std::vector<sub::Server> servers;
  // Keyed by server ID and filled only for the hysteria2 half, 250 entries.
  xcfg::Bridges bridges;
  xcfg::Settings settings = xcfg::DefaultSettings();

  Fixture() {
    settings.BindInterface = "en0";
    settings.Rules = {{"domain", "a.example", "direct"}, {"ip", "10.0.0.0/8", "direct"}, {"port", "22", "block"}};
    for (int i = 0; i < kServers; ++i) {
      sub::Server s;
      s.Name = "Server " + std::to_string(i);
      // Gives 20 locations of 25 servers. Because 20 is even and the protocol follows the parity
      // of i, a location holds one protocol only: L0 is all hysteria2, L1 all vless.
      s.Location = "L" + std::to_string(i % 20);
      s.Host = "s" + std::to_string(i) + ".example.net";
      s.Port = 443;
      if (i % 2 == 0) {
        // The large offset keeps the IDs equally long and unique, from hy2-1000000000 to
        // hy2-1000000498.
        s.ID = "hy2-" + std::to_string(1000000000 + i);
        s.Protocol = "hysteria2";
        bridges[s.ID] = {"127.0.0.1:" + std::to_string(20000 + i), "user" + std::to_string(i), "pass"};
      } else {
        s.ID = "vl-" + std::to_string(1000000000 + i);
        s.Protocol = "vless";
        s.UUID = "b831381d-6324-4d53-ad4f-8cda48b30811";
        s.Security = "reality";
        s.SNI = "www.example.com";
        s.PublicKey = "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw";
        s.ShortID = "6ba85179e30d4fc2";
      }
      // The move comes last because the bridge entry above still reads s.ID.
      servers.push_back(std::move(s));
    }
  }
};

// Built on the first call and then shared read-only; the benchmarks call it before their timed
// loop, so its cost is not measured.
const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void BM_Build500(benchmark::State& state) {
  const auto& f = fixture();
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = xcfg::Build(f.servers, f.bridges, 17890, 17891, f.settings);
    bytes = out->size();
    benchmark::DoNotOptimize(bytes);
  }
  // A plain counter: it reports the size from the last iteration, not a sum or a rate.
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Build500)->Unit(benchmark::kMicrosecond);

void BM_ParseBuilt500(benchmark::State& state) {
  const auto& f = fixture();
  // Same arguments as in BM_Build500, so both times refer to the same document; building it stays
  // outside the loop.
  const std::string text = *xcfg::Build(f.servers, f.bridges, 17890, 17891, f.settings);
  for (auto _ : state) {
    auto j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j);
  }
}
BENCHMARK(BM_ParseBuilt500)->Unit(benchmark::kMicrosecond);

// One round with a result for every server; delays move a little every round so
// that the challenger logic and the sort both have work to do.
void BM_Round500(benchmark::State& state) {
  std::vector<selector::Server> servers;
  for (const auto& s : fixture().servers)
    servers.push_back({s.ID, s.Protocol == "hysteria2" ? selector::kFamilyUDP : selector::kFamilyTCP, s.Location});
  // The fixed seed gives the same delays in every run, which keeps runs comparable.
  std::mt19937 rng(7);
  // Prepared in advance so that random numbers and map building are not timed.
  std::vector<selector::ResultMap> rounds(16);
  for (auto& r : rounds) {
    for (const auto& s : servers) {
      // Values run from 0 to 399, so about one result in 400 is a failure.
      int ms = static_cast<int>(rng() % 400);  // 0 = failed
      r[s.ID] = selector::Result{std::chrono::milliseconds(ms)};
    }
  }
  selector::Policy p;
  p.SetServers(servers);
  p.Initial();
  size_t i = 0;
  for (auto _ : state) {
    // Iteration 17 starts over with the first map, while the policy keeps its state from all
    // earlier rounds.
    auto res = p.Round(rounds[i++ % rounds.size()]);
    benchmark::DoNotOptimize(res);
  }
}
BENCHMARK(BM_Round500)->Unit(benchmark::kMicrosecond);

void BM_ProbeTargets500(benchmark::State& state) {
  std::vector<selector::Server> servers;
  for (const auto& s : fixture().servers)
    servers.push_back({s.ID, s.Protocol == "hysteria2" ? selector::kFamilyUDP : selector::kFamilyTCP, s.Location});
  selector::Policy p;
  p.SetServers(servers);
  for (auto _ : state) {
    auto t = p.ProbeTargets(true);
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_ProbeTargets500)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
