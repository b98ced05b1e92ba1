/*
 * Feeds routing rules written as JSON through ParseConfig and Router::Build and checks which
 * outbound tag comes back. build() makes the Router, and route() turns a plain Query into a
 * RouteQuery, calls match and returns the tag as text, so a case reads as an input and the tag it
 * must give. Geo lists come from a small in-memory GeoData, or are left out to see the warnings.
 * The last test drives IpSet directly: add ranges, finish, then ask for addresses.
 */
#include "proxy/router.h"

#include <gtest/gtest.h>

namespace velkin::proxy {
namespace {

// Knows "cn" alone, both as a site list and as an address list. The site list mixes the domain:,
// full: and keyword: forms, so a geosite rule has to handle each of them. Other names return an
// error.
class FakeGeo : public GeoData {
 public:
  base::Result<std::vector<std::string>> sites(std::string_view name) const override {
    if (name == "cn") return std::vector<std::string>{"domain:cn", "full:baidu.com", "keyword:taobao"};
    return base::New("no list " + std::string(name));
  }
  base::Result<std::vector<std::string>> ips(std::string_view name) const override {
    if (name == "cn") return std::vector<std::string>{"1.0.1.0/24", "36.0.0.0/8"};
    return base::New("no list " + std::string(name));
  }
};

// The JSON is just the value of "routing"; one outbound is wrapped around it to make a whole
// config. The checks are EXPECT because ASSERT works only in functions that return void.
Router build(const std::string& routingJson, const GeoData* geo = nullptr, std::vector<std::string>* warn = nullptr) {
  auto cfg = ParseConfig(R"({"outbounds":[{"protocol":"freedom"}],"routing":)" + routingJson + "}");
  EXPECT_TRUE(cfg.ok()) << base::Text(cfg.error());
  auto r = Router::Build(cfg->routing, geo, warn);
  EXPECT_TRUE(r.ok()) << base::Text(r.error());
  return std::move(*r);
}

// Cases brace-initialise these fields in order and leave off the tail. An empty source or process
// leaves that field of RouteQuery unset.
struct Query {
  std::string inbound;
  std::string host;
  uint16_t port;
  Network net = Network::Tcp;
  std::vector<std::string> resolved = {};
  std::string source = "";
  std::string process = "";
};

// RouteQuery borrows its data: a view of the tag, a pointer to d, a span over resolved. The locals
// outlive the match call, and resolved is filled before the span is taken because a later
// push_back could move its storage.
std::string route(const Router& r, const Query& q) {
  Destination d = Destination::Make(q.host, q.port, q.net);
  std::vector<IpAddr> resolved;
  for (const auto& s : q.resolved) resolved.push_back(*IpAddr::Parse(s));
  RouteQuery rq;
  rq.inboundTag = q.inbound;
  rq.dest = &d;
  rq.resolved = resolved;
  if (!q.source.empty()) rq.sourceIp = IpAddr::Parse(q.source);
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so a bare name is kept whole. In
  // "/opt/bin/tool" the last slash is at 8, so the name is "tool" from index 9.
  ProcessInfo pi{q.process.substr(q.process.rfind('/') + 1), q.process};
  if (!q.process.empty()) rq.process = [&] { return &pi; };
  const std::string* tag = r.match(rq);
  return tag ? *tag : "<none>";
}

// Each condition type on its own, in a rule list where first match wins.
TEST(Router, EachConditionAndFirstMatch) {
  FakeGeo geo;
  Router r = build(R"({"rules":[
    {"inboundTag":["dns-internal"],"ip":["223.5.5.5"],"outboundTag":"dns-direct"},
    {"inboundTag":["dns-internal"],"outboundTag":"dns-proxy"},
    {"domain":["full:exact.example"],"outboundTag":"full"},
    {"domain":["domain:suffix.example"],"outboundTag":"suffix"},
    {"domain":["keyword:kw"],"outboundTag":"keyword"},
    {"domain":["plainword"],"outboundTag":"plain"},
    {"domain":["geosite:cn"],"outboundTag":"geosite"},
    {"ip":["10.1.0.0/16","192.0.2.7","2001:db8::/32"],"outboundTag":"cidr"},
    {"ip":["geoip:cn"],"outboundTag":"geoip"},
    {"ip":["geoip:private"],"outboundTag":"private"},
    {"port":"22,1000-2000","outboundTag":"ports"},
    {"network":"udp","port":443,"outboundTag":"quic"},
    {"process":["curl","/opt/bin/tool"],"outboundTag":"process"},
    {"source":["198.51.100.0/24"],"outboundTag":"source"},
    {"network":"tcp,udp","outboundTag":"rest"}]})",
                   &geo);
  // Rows probe both sides of a limit: port 1500 is inside 1000-2000 and 2001 is just past it.
  // "curl" matches by file name, but "/usr/bin/tool" must miss because the entry "/opt/bin/tool"
  // is a full path. In the last row one matching address out of two is enough.
  struct Case {
    Query q;
    std::string want;
  } cases[] = {
      {{"dns-internal", "223.5.5.5", 53, Network::Udp}, "dns-direct"},
      {{"dns-internal", "8.8.8.8", 53, Network::Udp}, "dns-proxy"},
      {{"socks-in", "exact.example", 80}, "full"},
      {{"socks-in", "EXACT.example.", 80}, "full"},          // case and trailing dot do not matter
      {{"socks-in", "a.exact.example", 80}, "rest"},         // full: is exact
      {{"socks-in", "suffix.example", 80}, "suffix"},
      {{"socks-in", "deep.a.suffix.example", 80}, "suffix"},
      {{"socks-in", "notsuffix.example", 80}, "rest"},       // only whole labels
      {{"socks-in", "xkwx.org", 80}, "keyword"},
      {{"socks-in", "www.plainword.net", 80}, "plain"},
      {{"socks-in", "news.cn", 80}, "geosite"},
      {{"socks-in", "baidu.com", 80}, "geosite"},
      {{"socks-in", "world.taobao.com", 80}, "geosite"},
      {{"socks-in", "10.1.200.3", 80}, "cidr"},
      {{"socks-in", "10.2.0.1", 80}, "private"},
      {{"socks-in", "192.0.2.7", 80}, "cidr"},
      {{"socks-in", "192.0.2.8", 80}, "private"},
      {{"socks-in", "2001:db8::1", 80}, "cidr"},
      {{"socks-in", "::ffff:10.1.0.9", 80}, "cidr"},         // mapped IPv4 is IPv4
      {{"socks-in", "36.1.2.3", 80}, "geoip"},
      {{"socks-in", "127.0.0.1", 80}, "private"},
      {{"socks-in", "fe80::1", 80}, "private"},
      {{"socks-in", "93.184.216.34", 22}, "ports"},
      {{"socks-in", "93.184.216.34", 1500}, "ports"},
      {{"socks-in", "93.184.216.34", 2001}, "rest"},
      {{"socks-in", "93.184.216.34", 443, Network::Udp}, "quic"},
      {{"socks-in", "93.184.216.34", 443, Network::Tcp}, "rest"},
      {{"socks-in", "host.test", 80, Network::Tcp, {}, "", "/usr/bin/curl"}, "process"},
      {{"socks-in", "host.test", 80, Network::Tcp, {}, "", "/opt/bin/tool"}, "process"},
      {{"socks-in", "host.test", 80, Network::Tcp, {}, "", "/usr/bin/tool"}, "rest"},
      {{"socks-in", "host.test", 80, Network::Tcp, {}, "198.51.100.9"}, "source"},
      // A domain destination never matches an address rule by itself...
      {{"socks-in", "host.test", 80}, "rest"},
      // ...but does with the addresses it resolved to (the second pass of IPIfNonMatch).
      {{"socks-in", "host.test", 80, Network::Tcp, {"36.9.9.9"}}, "geoip"},
      {{"socks-in", "host.test", 80, Network::Tcp, {"8.8.8.8", "10.1.0.1"}}, "cidr"},
  };
  for (const auto& c : cases) EXPECT_EQ(route(r, c.q), c.want) << c.q.host << ":" << c.q.port;
}

TEST(Router, NoRuleMatchedGivesNone) {
  Router r = build(R"({"rules":[{"network":"udp","outboundTag":"u"}]})");
  EXPECT_EQ(route(r, {"in", "a.test", 80}), "<none>");
  EXPECT_EQ(route(r, {"in", "a.test", 53, Network::Udp}), "u");
}

TEST(Router, GeoListsWithoutDataMatchNothingAndWarn) {
  std::vector<std::string> warnings;
  Router r = build(R"({"domainStrategy":"IPIfNonMatch","rules":[
      {"domain":["geosite:cn"],"outboundTag":"cn"},
      {"ip":["geoip:cn"],"outboundTag":"cnip"},
      {"ip":["geoip:private"],"outboundTag":"lan"}]})",
                   nullptr, &warnings);
  EXPECT_EQ(r.strategy(), RouteStrategy::IPIfNonMatch);
  EXPECT_TRUE(r.hasIpRules());
  // One warning is for geosite:cn and one for geoip:cn; geoip:private adds none.
  EXPECT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find("routing.rules[0].domain[0]"), std::string::npos) << warnings[0];
  EXPECT_EQ(route(r, {"in", "news.cn", 80}), "<none>");
  EXPECT_EQ(route(r, {"in", "36.1.1.1", 80}), "<none>");
  EXPECT_EQ(route(r, {"in", "192.168.1.1", 80}), "lan");  // built in
}

TEST(Router, MalformedEntriesFailNamingTheRule) {
  auto cfg = ParseConfig(R"({"outbounds":[{"protocol":"freedom"}],"routing":{"rules":[
      {"ip":["10.0.0.0/8"],"outboundTag":"a"},{"ip":["10.0.0.0/33"],"outboundTag":"b"}]}})");
  ASSERT_TRUE(cfg.ok());
  auto r = Router::Build(cfg->routing, nullptr);
  ASSERT_FALSE(r.ok());
  // rfind with position 0 can match only at the start, so this is a starts-with test. Rule 0 is
  // valid, so the 1 shows that the index follows the failing rule.
  EXPECT_EQ(base::Text(r.error()).rfind("routing.rules[1].ip[0]: ", 0), 0u) << base::Text(r.error());

  cfg = ParseConfig(R"({"outbounds":[{"protocol":"freedom"}],"routing":{"rules":[
      {"domain":["regexp:^a"],"outboundTag":"a"}]}})");
  ASSERT_TRUE(cfg.ok());
  r = Router::Build(cfg->routing, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(base::Text(r.error()).rfind("routing.rules[0].domain[0]: ", 0), 0u) << base::Text(r.error());
}

TEST(Router, ProcessIsLookedUpOnlyWhenARuleAsksAndOnce) {
  Router r = build(R"({"rules":[{"process":["a"],"outboundTag":"a"},{"process":["b"],"outboundTag":"b"},
      {"port":"80","outboundTag":"web"}]})");
  EXPECT_TRUE(r.usesProcess());
  Destination d = Destination::Make("x.test", 80);
  int lookups = 0;
  ProcessInfo pi{"b", "/bin/b"};
  RouteQuery q;
  q.dest = &d;
  q.process = [&] { lookups++; return &pi; };
  // Rule "a" asks for the process and fails, then rule "b" reuses the answer and matches. This
  // call and the one on the next line account for the two lookups.
  ASSERT_NE(r.match(q), nullptr);
  EXPECT_EQ(*r.match(q), "b");
  EXPECT_EQ(lookups, 2);  // once per decision, not once per rule
  q.process = [&] { lookups++; return nullptr; };  // unknown process: those rules do not match
  EXPECT_EQ(*r.match(q), "web");
}

TEST(IpSet, MergedRangesAndEdges) {
  IpSet s;
  for (const char* c : {"10.0.0.0/9", "10.128.0.0/9", "0.0.0.0/32", "255.255.255.255", "::/0"}) ASSERT_TRUE(s.add(c)) << c;
  for (const char* bad : {"10.0.0.0/33", "1.2.3", "::/129", "10.0.0.0/", "x"}) EXPECT_FALSE(s.add(bad)) << bad;
  s.finish();
  struct { const char* ip; bool in; } cases[] = {
      {"10.0.0.0", true}, {"10.255.255.255", true}, {"11.0.0.0", false}, {"9.255.255.255", false},
      {"0.0.0.0", true}, {"0.0.0.1", false}, {"255.255.255.255", true}, {"2001::1", true}, {"::", true},
  };
  for (auto c : cases) EXPECT_EQ(s.contains(*IpAddr::Parse(c.ip)), c.in) << c.ip;
  IpSet v6only;
  v6only.add("::/0");
  v6only.finish();
  EXPECT_FALSE(v6only.contains(*IpAddr::Parse("1.2.3.4")));  // "::/0" is not every IPv4 address
}

}  // namespace
}  // namespace velkin::proxy
