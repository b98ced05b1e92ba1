/*
 * Tests the geo file code from raw bytes up to routing decisions. Sample lists are encoded with
 * the module's own writer and decoded again, while damaged or unusual input is put together field
 * by field with the wire helpers or written as literal bytes. The last test goes through real
 * files in a temporary folder, builds a router from a parsed config and checks which rule matches,
 * then reuses the folder for the damaged and missing cases, so its steps depend on their order.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "proxy/config.h"
#include "proxy/geo/geo_file.h"
#include "proxy/geo/protowire.h"
#include "proxy/router.h"

namespace velkin::proxy::geo {
namespace {

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return std::string{char(a), char(b), char(c), char(d)}; }

// Holds one domain of each type, with capitals in "CN" and "Example.cn" so that the lowercasing of
// names and values shows in the results.
std::vector<SiteList> SampleSites() {
  return {{"CN", {{SiteDomain::RootDomain, "Example.cn"}, {SiteDomain::Full, "exact.org"},
                  {SiteDomain::Plain, "baidu"}, {SiteDomain::Regex, "^x.*$"}}},
          {"category-ads-all", {{SiteDomain::RootDomain, "ads.example"}}}};
}

std::vector<IpList> SampleIps() {
  std::string v6(16, '\0');
  // The first four bytes of 2001:db8::; the other twelve stay zero.
  v6[0] = char(0x20), v6[1] = char(0x01), v6[2] = char(0x0d), v6[3] = char(0xb8);
  return {{"CN", {{V4(1, 2, 0, 0), 16}, {v6, 32}}}, {"ZZ", {{V4(0, 0, 0, 0), 0}}}};
}

TEST(GeoFile, RoundTripAndRoutingEntries) {
  auto sites = DecodeGeoSite(Bytes(EncodeGeoSite(SampleSites())));
  ASSERT_TRUE(sites.ok()) << base::Text(sites.error());
  ASSERT_EQ(sites->size(), 2u);
  EXPECT_EQ((*sites)[0].code, "CN");
  ASSERT_EQ((*sites)[0].domains.size(), 4u);
  // Regex entries survive decoding and are dropped only when routing text is made from them.
  EXPECT_EQ((*sites)[0].domains[3].type, SiteDomain::Regex);

  auto ips = DecodeGeoIp(Bytes(EncodeGeoIp(SampleIps())));
  ASSERT_TRUE(ips.ok()) << base::Text(ips.error());
  EXPECT_EQ(CidrText((*ips)[0].ranges[0]), "1.2.0.0/16");
  EXPECT_EQ(CidrText((*ips)[0].ranges[1]), "2001:db8::/32");
  EXPECT_EQ(CidrText((*ips)[1].ranges[0]), "0.0.0.0/0");  // prefix 0 is omitted on the wire

  auto g = DatGeoData::FromLists(*sites, *ips);
  auto cn = g->sites("cn");
  ASSERT_TRUE(cn.ok());
  // Regex entries are left out: routing does not match them.
  EXPECT_EQ(*cn, (std::vector<std::string>{"domain:example.cn", "full:exact.org", "keyword:baidu"}));
  EXPECT_FALSE(g->sites("nope").ok());
  // The error quotes the name as the caller gave it.
  EXPECT_NE(base::Text(g->sites("nope").error()).find("\"nope\""), std::string::npos);
  EXPECT_TRUE(g->ips("private").ok());  // built-in when the file has no such list
}

// Fields the reader does not use are skipped whatever their wire type.
TEST(GeoFile, SkipsUnknownFields) {
  std::string dom;
  // Type 3 is Full, hence the "full:" prefix expected at the end.
  pb::PutVarintField(dom, 1, 3);
  pb::PutBytesField(dom, 2, "a.b");
  pb::PutBytesField(dom, 3, "attr");           // attribute
  // The key 0x25 is 4 << 3 | 5, field 4 as fixed32, so the reader has to step over exactly four
  // bytes to stay aligned.
  dom += std::string("\x25\x01\x02\x03\x04", 5);  // field 4, fixed32
  std::string site;
  pb::PutBytesField(site, 1, "X");
  pb::PutBytesField(site, 2, dom);
  pb::PutVarintField(site, 9, 12345);
  std::string file;
  pb::PutBytesField(file, 1, site);
  auto s = DecodeGeoSite(Bytes(file));
  ASSERT_TRUE(s.ok()) << base::Text(s.error());
  EXPECT_EQ(RoutingEntry((*s)[0].domains[0]), "full:a.b");
}

TEST(GeoFile, DamagedFilesAreErrors) {
  std::string good = EncodeGeoIp(SampleIps());
  std::string badLen;
  // The key is 10: field 1, length-delimited.
  pb::PutVarint(badLen, 1 << 3 | 2);
  pb::PutVarint(badLen, 1000);  // longer than the rest
  badLen += "abc";
  std::string badIp;
  {
    std::string c, e;
    pb::PutBytesField(c, 1, "abc");  // 3 bytes
    pb::PutBytesField(e, 1, "CN");
    pb::PutBytesField(e, 2, c);
    pb::PutBytesField(badIp, 1, e);
  }
  std::string badPrefix;
  {
    std::string c, e;
    pb::PutBytesField(c, 1, V4(1, 1, 1, 1));
    // One more than the 32 bits of an IPv4 address.
    pb::PutVarintField(c, 2, 33);
    pb::PutBytesField(e, 1, "CN");
    pb::PutBytesField(e, 2, c);
    pb::PutBytesField(badPrefix, 1, e);
  }
  struct Case {
    std::string name, data, want;
  } cases[] = {
      {"truncated", good.substr(0, good.size() - 3), "geoip at byte"},
      {"length past end", badLen, "length past the end"},
      {"long varint", std::string(11, char(0x80)), "varint"},
      {"group wire type", std::string("\x0b", 1), "unsupported wire type"},
      {"address of 3 bytes", badIp, "address of 3 bytes"},
      {"prefix 33", badPrefix, "prefix 33 too long"},
      {"entry as varint", std::string("\x08\x01", 2), "wrong wire type"},
  };
  // Eleven 0x80 bytes never finish a varint, and the tenth is refused for being above 1. The byte
  // 0x0b is 1 << 3 | 3, a wire type the reader does not handle. Cutting three bytes leaves the
  // last entry's length past the end, so the error comes from the top level.
  for (const Case& c : cases) {
    auto r = DecodeGeoIp(Bytes(c.data));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(base::Text(r.error()).find(c.want), std::string::npos) << c.name << ": " << base::Text(r.error());
  }
  // Every prefix of a good geosite file either decodes or fails cleanly.
  std::string site = EncodeGeoSite(SampleSites());
  for (size_t n = 0; n < site.size(); ++n) (void)DecodeGeoSite(Bytes(site.substr(0, n)));
  // An entry of 7 bytes holding the code "X" and a 2-byte domain whose type is 9, above the
  // highest known value of 3.
  auto badType = DecodeGeoSite(Bytes(std::string("\x0a\x07\x0a\x01X\x12\x02\x08\x09", 9)));
  ASSERT_FALSE(badType.ok());
  EXPECT_NE(base::Text(badType.error()).find("bad type"), std::string::npos);
}

TEST(GeoFile, LoadsFolderAndRoutes) {
  // The process id keeps test runs going on at the same time out of each other's folder.
  auto dir = std::filesystem::temp_directory_path() / ("velkin-geo-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    // The unnamed streams are destroyed at the end of their statements, which flushes and closes
    // the files before Load reads them.
    std::ofstream(dir / "geosite.dat", std::ios::binary) << EncodeGeoSite(SampleSites());
    std::ofstream(dir / "geoip.dat", std::ios::binary) << EncodeGeoIp(SampleIps());
  }
  auto g = DatGeoData::Load(dir.string());
  ASSERT_TRUE(g.ok()) << base::Text(g.error());

  auto cfg = ParseConfig(R"({"outbounds":[{"tag":"proxy","protocol":"blackhole"},{"tag":"direct","protocol":"freedom"}],
    "routing":{"rules":[{"type":"field","domain":["geosite:cn"],"outboundTag":"direct"},
                        {"type":"field","ip":["geoip:cn"],"outboundTag":"direct"}]}})");
  ASSERT_TRUE(cfg.ok()) << base::Text(cfg.error());
  std::vector<std::string> warnings;
  auto router = Router::Build(cfg->routing, g->get(), &warnings);
  ASSERT_TRUE(router.ok()) << base::Text(router.error());
  EXPECT_TRUE(warnings.empty());
  struct Case {
    std::string host;
    int rule;
  } cases[] = {{"www.example.cn", 0}, {"example.cn", 0}, {"notexample.cn", -1}, {"exact.org", 0},
               {"a.exact.org", -1}, {"map.baidu.com", 0}, {"1.2.3.4", 1}, {"1.3.0.1", -1},
               {"2001:db8::1", 1}, {"2001:db9::1", -1}};
  for (const Case& c : cases) {
    Destination d = Destination::Make(c.host, 443);
    RouteQuery q;
    // The query points at `d`, which therefore has to live until the match is done.
    q.dest = &d;
    EXPECT_EQ(router->matchIndex(q), c.rule) << c.host;
  }

  // A damaged file fails the load, naming the file.
  std::ofstream(dir / "geoip.dat", std::ios::binary) << std::string("\x0a\x10", 2);
  // The two bytes announce an entry of 16 bytes with nothing after it. geosite.dat is still good,
  // so only geoip.dat can cause the failure.
  auto bad = DatGeoData::Load(dir.string());
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(base::Text(bad.error()).find("geoip.dat"), std::string::npos);
  // Removing the folder also sets up the next load, which must find neither file.
  std::filesystem::remove_all(dir);

  // A missing folder loads empty: every name is an error, so routing warns and goes on.
  auto none = DatGeoData::Load(dir.string());
  ASSERT_TRUE(none.ok());
  EXPECT_NE(base::Text((*none)->sites("cn").error()).find("not found"), std::string::npos);
}

}  // namespace
}  // namespace velkin::proxy::geo
