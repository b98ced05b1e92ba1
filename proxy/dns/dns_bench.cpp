// Lookups per second: domain rules over 100,000 geosite domains, address
// rules over 100,000 geoip ranges, and DNS answers from the cache.
#include <benchmark/benchmark.h>

#include <random>

#include "proxy/config.h"
#include "proxy/dns/client.h"
#include "proxy/geo/geo_file.h"
#include "proxy/router.h"

using namespace velkin::proxy;

namespace {

// Number of domains, and also of address ranges, in the lists both match benchmarks search.
constexpr int kN = 100000;

// Gives each index its own name, spread over 97 endings, so Name(100) is "site100.example3".
std::string Name(int i) { return "site" + std::to_string(i) + ".example" + std::to_string(i % 97); }

std::shared_ptr<geo::DatGeoData> BigGeo() {
  geo::SiteList sites{"BIG", {}};
  // One entry in ten is a Full domain and the other nine are RootDomain, so the matcher has to
  // hold both kinds.
  for (int i = 0; i < kN; ++i)
    sites.domains.push_back({i % 10 == 0 ? geo::SiteDomain::Full : geo::SiteDomain::RootDomain, Name(i)});
  geo::IpList ips{"BIG", {}};
  for (uint32_t i = 0; i < kN; ++i) {
    uint32_t base = 0x0b000000u + i * 256;  // 11.0.0.0/24, 11.0.1.0/24, ... disjoint /24s
    // The braces build a string of exactly four raw bytes. A C string would stop at the first zero
    // octet.
    ips.ranges.push_back({std::string{char(base >> 24), char(base >> 16), char(base >> 8), 0}, 24});
  }
  // Through the file format, as the core reads it.
  std::string s = geo::EncodeGeoSite({sites}), p = geo::EncodeGeoIp({ips});
  // The decoders get plain pointers into s and p, so both strings must stay alive until decoding
  // is done.
  auto ds = geo::DecodeGeoSite({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
  auto dp = geo::DecodeGeoIp({reinterpret_cast<const uint8_t*>(p.data()), p.size()});
  return geo::DatGeoData::FromLists(std::move(*ds), std::move(*dp));
}

Router BigRouter() {
  // Being static, the lists are built once and shared by both benchmarks, and they outlive each
  // Router, which is built from a bare pointer to them.
  static auto geo = BigGeo();
  // Rule order matters here: the domain rule is index 0 and the address rule index 1, and the
  // benchmarks count hits by these numbers.
  auto cfg = ParseConfig(R"({"outbounds":[{"tag":"proxy","protocol":"blackhole"},{"tag":"direct","protocol":"freedom"}],
    "routing":{"rules":[{"type":"field","domain":["geosite:big"],"outboundTag":"direct"},
                        {"type":"field","ip":["geoip:big"],"outboundTag":"direct"}]}})");
  return std::move(*Router::Build(cfg->routing, geo.get()));
}

void BM_DomainMatch(benchmark::State& st) {
  Router r = BigRouter();
  std::vector<Destination> dests;
  // The fixed seed makes every run look up the same destinations, which keeps results comparable.
  std::mt19937 rng(1);
  for (int i = 0; i < 4096; ++i) {
    int k = int(rng() % (2 * kN));  // half hits ("www." subdomains of listed ones), half misses
    dests.push_back(Destination::Make(k < kN ? "www." + Name(k) : "miss" + std::to_string(k) + ".test", 443));
  }
  size_t i = 0, hits = 0;
  for (auto _ : st) {
    RouteQuery q;
    // 4096 is a power of two, so the mask wraps the index: 4096 becomes 0 again. Destinations are
    // made before the loop, which keeps their cost out of the timing.
    q.dest = &dests[i++ & 4095];
    hits += r.matchIndex(q) == 0;
  }
  // Using the count keeps the compiler from dropping the lookups as dead code.
  benchmark::DoNotOptimize(hits);
  st.SetItemsProcessed(int64_t(st.iterations()));
}
BENCHMARK(BM_DomainMatch);

void BM_AddressMatch(benchmark::State& st) {
  Router r = BigRouter();
  std::vector<Destination> dests;
  std::mt19937 rng(2);
  for (int i = 0; i < 4096; ++i) dests.push_back(Destination::Make(IpAddr::V4(0x0a000000u + rng() % (1u << 26)).String(), 443));
  size_t i = 0, hits = 0;
  for (auto _ : st) {
    RouteQuery q;
    q.dest = &dests[i++ & 4095];
    hits += r.matchIndex(q) == 1;
  }
  benchmark::DoNotOptimize(hits);
  st.SetItemsProcessed(int64_t(st.iterations()));
}
BENCHMARK(BM_AddressMatch);

struct Fixed : dns::Upstream {
  Task<Result<dns::Message>> exchange(dns::Message q) override {
    std::vector<dns::Record> rs{dns::AddressRecord(q.questions[0].name, "\x01\x02\x03\x04", 3600)};
    co_return dns::Answer(q, rs);
  }
};

// Asks one query after another, waiting for each answer. The coroutine holds references to the
// client, the wires and the counter, so these must live until io.run() has returned.
Task<void> AnswerMany(dns::Client& c, const std::vector<std::string>& wires, int n, size_t& ok) {
  for (int i = 0; i < n; ++i) {
    // A copy, because the answer call is given the string to consume and the same wires are sent
    // again in each batch.
    std::string w = wires[size_t(i) % wires.size()];
    auto a = co_await c.answer(std::move(w));
    ok += a.ok();
  }
}

void BM_CacheAnswers(benchmark::State& st) {
  auto settings = dns::ParseSettings(velkin::base::ParseJson(R"({"servers":["10.0.0.1"]})").value());
  // The factory ignores the configured server and returns a Fixed upstream, so the address in the
  // settings is never contacted.
  auto client = dns::Client::Create(*settings, nullptr, nullptr,
                                    [](const dns::ServerSettings&) -> Result<std::shared_ptr<dns::Upstream>> {
                                      return std::shared_ptr<dns::Upstream>(std::make_shared<Fixed>());
                                    });
  std::vector<std::string> wires;
  for (int i = 0; i < 1000; ++i) wires.push_back(*dns::Encode(dns::Query(uint16_t(i), Name(i), dns::A)));
  asio::io_context io;
  size_t ok = 0;
  asio::co_spawn(io, AnswerMany(**client, wires, 1000, ok), asio::detached);  // fill the cache
  io.run();
  constexpr int kBatch = 1000;
  for (auto _ : st) {
    // run() leaves the io_context stopped when its work is done. Without restart() the next run()
    // would return at once and nothing would be measured.
    io.restart();
    asio::co_spawn(io, AnswerMany(**client, wires, kBatch, ok), asio::detached);
    io.run();
  }
  benchmark::DoNotOptimize(ok);
  // One iteration is a batch of 1000 answers, which spreads the cost of starting the coroutine and
  // the loop over many lookups.
  st.SetItemsProcessed(int64_t(st.iterations()) * kBatch);
}
BENCHMARK(BM_CacheAnswers);

}  // namespace

BENCHMARK_MAIN();
