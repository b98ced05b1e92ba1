// The app's default geo files (build/geo): they load, and the routing rules
// the app writes match what their source data says.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "proxy/config.h"
#include "proxy/geo/geo_file.h"
#include "proxy/router.h"

namespace velkin::proxy {
namespace {

namespace fs = std::filesystem;

// Checks the built geo files against the tables and filter list they are made from. The fixture
// loads the files and compiles four routing rules into a Router, and rule() then reports which
// rule a host or address hits. The tests take samples from the source data through ReadRows and
// AdHosts, or name hosts by hand, and compare the rule index. SetUp has to succeed first, since it
// fills the data and the router that the tests read; a skip or fatal failure there keeps the test
// body from running.
struct Row {
  std::string first, last, code;
};

// Rows of a "first,last,CODE" range table.
std::vector<Row> ReadRows(const std::string& path) {
  std::vector<Row> rows;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // With no comma at all, a is npos and a + 1 wraps to 0, so b is npos too and the line is
    // skipped like one with a single comma.
    size_t a = line.find(','), b = line.find(',', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    rows.push_back({line.substr(0, a), line.substr(a + 1, b - a - 1), line.substr(b + 1)});
  }
  return rows;
}

// The first `n` hosts of plain "||host^" rules in a filter list.
std::vector<std::string> AdHosts(const std::string& path, size_t n) {
  std::vector<std::string> hosts;
  std::ifstream in(path);
  std::string line;
  while (hosts.size() < n && std::getline(in, line)) {
    // The first special character after "||" must be the closing '^', which drops rules with
    // paths, wildcards or options. "||ads.example^" has 14 characters and its '^' at index 13, so
    // the 11 characters from index 2 are the host.
    if (line.size() > 3 && line.rfind("||", 0) == 0 && line.back() == '^' &&
        line.find_first_of("*/$^|", 2) == line.size() - 1)
      hosts.push_back(line.substr(2, line.size() - 3));
  }
  return hosts;
}

class DefaultGeoFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!GEO_BUILT) {
      // CI must build them; a developer's checkout may not have fetched the data yet.
      if (std::getenv("CI")) FAIL() << "the default geo files were not built: no data in " << GEO_SRC;
      GTEST_SKIP() << "the default geo files were not built: no data in " << GEO_SRC << " (./dev setup fetches it)";
    }
    for (const char* f : {"/geosite.dat", "/geoip.dat"}) ASSERT_TRUE(fs::exists(GEO_DIR + std::string(f))) << f;
    auto g = geo::DatGeoData::Load(GEO_DIR);
    ASSERT_TRUE(g.ok()) << base::Text(g.error());
    geo_ = *g;
    // The rules the app's configuration names these lists in.
    auto cfg = ParseConfig(R"({"outbounds":[{"tag":"block","protocol":"blackhole"},{"tag":"direct","protocol":"freedom"}],
      "routing":{"rules":[{"type":"field","domain":["geosite:category-ads-all"],"outboundTag":"block"},
                          {"type":"field","ip":["geoip:private"],"outboundTag":"direct"},
                          {"type":"field","domain":["geosite:cn"],"outboundTag":"direct"},
                          {"type":"field","ip":["geoip:cn"],"outboundTag":"direct"}]}})");
    ASSERT_TRUE(cfg.ok()) << base::Text(cfg.error());
    std::vector<std::string> warnings;
    auto router = Router::Build(cfg->routing, geo_.get(), &warnings);
    ASSERT_TRUE(router.ok()) << base::Text(router.error());
    // The streamed text is evaluated only when the expectation fails, so front() is not called on
    // an empty vector.
    EXPECT_TRUE(warnings.empty()) << warnings.front();
    router_.emplace(std::move(*router));
  }

  // Returns the position in SetUp's rule list: 0 ads, 1 private addresses, 2 cn domains, 3 cn
  // addresses, or -1 for no match. The tests hold these numbers, so reordering the rules there
  // means changing them too.
  int rule(const std::string& host) const {
    Destination d = Destination::Make(host, 443);
    RouteQuery q;
    q.dest = &d;
    return router_->matchIndex(q);
  }

  // Declared before router_, so it is destroyed after it; the router was built from a raw pointer
  // to this data.
  std::shared_ptr<geo::DatGeoData> geo_;
  std::optional<Router> router_;
};

TEST_F(DefaultGeoFiles, ChinaAndPrivateAddressesFollowTheSourceTable) {
  std::string src = GEO_SRC;
  for (const char* file : {"/geo-whois-asn-country-ipv4.csv", "/geo-whois-asn-country-ipv6.csv"}) {
    std::vector<Row> rows = ReadRows(src + file);
    std::vector<Row> cn, other;
    for (const Row& r : rows) (r.code == "CN" ? cn : other).push_back(r);
    // The sampling below calls front() and back(), which need non-empty lists; the floor of 100
    // also catches a table that was cut short or misread.
    ASSERT_GT(cn.size(), 100u) << file;
    ASSERT_FALSE(other.empty()) << file;
    // Both ends of the first, a middle and the last Chinese row; ends of other countries' rows.
    for (const Row* r : {&cn.front(), &cn[cn.size() / 2], &cn.back()}) {
      // Testing both ends of a row shows a range that was split into blocks one address too short.
      EXPECT_EQ(rule(r->first), 3) << file << " " << r->first << " " << r->code;
      EXPECT_EQ(rule(r->last), 3) << file << " " << r->last << " " << r->code;
    }
    for (const Row* r : {&other.front(), &other[other.size() / 2]}) {
      EXPECT_EQ(rule(r->first), -1) << file << " " << r->first << " " << r->code;
      EXPECT_EQ(rule(r->last), -1) << file << " " << r->last << " " << r->code;
    }
  }
  EXPECT_EQ(rule("10.0.0.1"), 1);
  EXPECT_EQ(rule("192.168.1.1"), 1);
  EXPECT_EQ(rule("fd00::1"), 1);
}

// The last cases hold "cn" as a label that is not the final one, so they show that the rule
// matches from the end of the name.
TEST_F(DefaultGeoFiles, ChinaDomainsAreChinasTopLevelDomains) {
  struct Case {
    const char* host;
    int rule;
  } cases[] = {{"www.gov.cn", 2},          {"cn", 2},
               {"example.xn--fiqs8s", 2},  {"example.xn--fiqz9s", 2},  // 中国, 中國
               {"example.xn--j6w193g", -1},                            // 香港: Hong Kong's own
               {"example.com", -1},        {"cn.example.com", -1},     {"example.cn.com", -1}};
  for (const Case& c : cases) EXPECT_EQ(rule(c.host), c.rule) << c.host;
}

TEST_F(DefaultGeoFiles, AdListBlocksTheFilterListsDomains) {
  std::vector<std::string> hosts = AdHosts(std::string(GEO_SRC) + "/easylist.txt", 5);
  ASSERT_EQ(hosts.size(), 5u);
  for (const std::string& h : hosts) {
    EXPECT_EQ(rule(h), 0) << h;
    // A subdomain must match too, since the list holds whole-domain entries.
    EXPECT_EQ(rule("a." + h), 0) << h;
  }
  auto ads = geo_->sites("category-ads-all");
  ASSERT_TRUE(ads.ok());
  EXPECT_GT(ads->size(), 10000u);
  EXPECT_EQ(rule("debian.org"), -1);
}

}  // namespace
}  // namespace velkin::proxy
