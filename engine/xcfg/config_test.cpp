#include "engine/xcfg/config.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/json.h"
#include "engine/xcfg/addr.h"

namespace velkin::xcfg {
namespace {

// Golden files live beside this test. VELKIN_UPDATE_GOLDEN=1 rewrites them from
// the current output (review the diff!).
const char* kGoldenDir = XCFG_TESTDATA;

sub::Server hy2(const std::string& id) {
  sub::Server s;
  s.ID = id;
  s.Name = "Frankfurt 1";
  s.Location = "Germany";
  s.Protocol = "hysteria2";
  s.Host = "hy.example.net";
  s.Port = 443;
  s.Auth = "secret";
  return s;
}

sub::Server reality(const std::string& id) {
  sub::Server s;
  s.ID = id;
  s.Name = "Paris 1";
  s.Location = "France";
  s.Protocol = "vless";
  s.Host = "203.0.113.7";
  s.Port = 8443;
  s.UUID = "b831381d-6324-4d53-ad4f-8cda48b30811";
  s.Flow = "xtls-rprx-vision";
  s.Security = "reality";
  s.SNI = "www.example.com";
  s.PublicKey = "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw";
  s.ShortID = "6ba85179e30d4fc2";
  s.Network = "tcp";
  return s;
}

Bridges bridgeFor(const std::string& id, int port) {
  return {{id, Bridge{"127.0.0.1:" + std::to_string(port), "u-" + id, "p-" + id}}};
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string build(const std::vector<sub::Server>& servers, const Bridges& bridges, int socks, int http,
                  const Settings& s) {
  auto out = Build(servers, bridges, socks, http, s);
  EXPECT_TRUE(out.ok()) << base::Text(out.error());
  return out.ok() ? *out : "";
}

base::Json parse(const std::string& text) {
  auto j = base::ParseJson(text);
  EXPECT_TRUE(j.ok()) << base::Text(j.error());
  return j.ok() ? *j : base::Json();
}

// Every object of the text lists its keys in lexicographic order.
void expectSortedKeys(const base::Json& j, const std::string& where = "$") {
  if (j.is_object()) {
    std::string prev;
    bool first = true;
    for (const auto& [k, v] : j.items()) {
      if (!first) {
        EXPECT_LT(prev, k) << "at " << where;
      }
      prev = k;
      first = false;
      expectSortedKeys(v, where + "." + k);
    }
  } else if (j.is_array()) {
    for (size_t i = 0; i < j.size(); ++i) expectSortedKeys(j[i], where + "[" + std::to_string(i) + "]");
  }
}

struct GoldenCase {
  const char* name;
  std::vector<sub::Server> servers;
  Bridges bridges;
  int socks;
  int http;
  Settings settings;
};

std::vector<GoldenCase> goldenCases() {
  const std::vector<sub::Server> pair = {hy2("hy2-0a1b2c3d4e"), reality("vl-5f6a7b8c9d")};
  const Bridges pairBridges = bridgeFor("hy2-0a1b2c3d4e", 40001);
  std::vector<GoldenCase> cases;

  // Defaults of a fresh install, "proxy" mode, the ports the engine picked.
  cases.push_back({"proxy_defaults", pair, pairBridges, 17890, 17891, DefaultSettings("proxy")});

  // Every outbound form: Hysteria2 through its bridge; VLESS with REALITY (all
  // optional fields), with TLS (default fingerprint), and with an unknown security.
  {
    auto full = reality("vl-1111111111");
    full.Fingerprint = "firefox";
    full.SpiderX = "/probe";
    full.PQV = "pq-verify-key";
    full.Encryption = "mlkem768x25519plus.native.0rtt.key";
    auto tls = reality("vl-2222222222");
    tls.Security = "tls";
    tls.Flow = "";
    tls.SNI = "tls.example.com";
    auto none = reality("vl-3333333333");
    none.Security = "xtls";
    none.Network = "ws";
    Settings s = DefaultSettings();
    s.BindInterface = "en0";
    auto b = bridgeFor("hy2-0a1b2c3d4e", 40001);
    cases.push_back({"outbounds", {hy2("hy2-0a1b2c3d4e"), full, tls, none}, b, 17890, 17891, s});
  }

  // Full-device mode without local proxies, as the helper daemon runs it.
  {
    Settings s = DefaultSettings("tun");
    s.TunName = "utun9";
    s.MTU = 1000;
    s.BindInterface = "en0";
    cases.push_back({"tun", pair, pairBridges, 0, 0, s});
  }
  // Full-device mode that also offers local proxies on 1080/1081; MTU 0 and no TUN name.
  {
    Settings s = DefaultSettings("tun");
    s.LocalPort = 1080;
    s.MTU = 0;
    s.BindInterface = "";
    cases.push_back({"tun_local_port", pair, pairBridges, 1080, 1081, s});
  }
  // Automatic routes with IPv6 off: "::/0" is routed in all the same, and blocked there.
  {
    Settings s = DefaultSettings("tun");
    s.TunName = "utun9";
    s.TunAutoRoute = true;
    s.BindInterface = "en0";
    cases.push_back({"tun_autoroute", pair, pairBridges, 0, 0, s});
  }
  // Automatic routes with IPv6 on: nothing blocks IPv6.
  {
    Settings s = DefaultSettings("tun");
    s.IPv6 = true;
    s.MTU = 65535;
    s.TunName = "utun3";
    s.TunAutoRoute = true;
    s.TunExtraRoutes = {"1.1.1.1/32", "223.5.5.5/32"};
    s.TunGateway = {"198.18.0.1"};
    s.TunDNS = {"198.18.0.2"};
    s.TunWfpBlock = {"wfp-a"};
    s.BindInterface = "en0";
    cases.push_back({"tun_autoroute_ipv6", pair, pairBridges, 0, 0, s});
  }
  {
    Settings s = DefaultSettings();
    s.FakeDNS = true;
    cases.push_back({"fake_dns", pair, pairBridges, 17890, 17891, s});
  }
  // User rules of every type; the refused ones must not appear.
  {
    Settings s = DefaultSettings();
    s.Rules = {
        {"domain", " ads.example.com ", "block"},
        {"suffix", ".corp.example", "direct"},
        {"suffix", "example.org", "proxy"},
        {"keyword", "tracker", "block"},
        {"ip", "10.20.0.0/16", "direct"},
        {"ip", "2001:db8::1", "proxy"},
        {"port", "1000-2000", "direct"},
        {"port", "22", "block"},
        {"process", "Telegram", "proxy"},
        // refused:
        {"port", "0", "direct"},
        {"port", "2000-1000", "direct"},
        {"port", "70000", "direct"},
        {"ip", "10.0.0.0/33", "direct"},
        {"ip", "not-an-ip", "direct"},
        {"domain", "ok.example", "Proxy"},
        {"domain", "   ", "proxy"},
        {"Domain", "x.example", "proxy"},
        {"regexp", ".*", "block"},
    };
    cases.push_back({"user_rules", pair, pairBridges, 17890, 17891, s});
  }
  {
    Settings s = DefaultSettings();
    s.ExcludedRoutes = {"192.168.50.0/24", "10.1.2.3", "bogus", "2001:db8::/32", " 172.16.0.0/12", "0.0.0.0/0"};
    cases.push_back({"excluded_routes", pair, pairBridges, 17890, 17891, s});
  }
  {
    Settings s = DefaultSettings();
    s.BlockQUIC = "on";
    cases.push_back({"quic_on", pair, pairBridges, 17890, 17891, s});
  }
  // Shared on the LAN with credentials, ads blocked, China routing off, no
  // interface binding, empty log level.
  {
    Settings s = DefaultSettings();
    s.ShareLAN = true;
    s.ProxyUser = "alice";
    s.ProxyPass = "wonder land";
    s.BlockAds = true;
    s.ChinaDirect = false;
    s.BypassLAN = false;
    s.BindInterface = "";
    s.LogLevel = "";
    s.RemoteDNS = "udp://8.8.8.8:53";
    cases.push_back({"lan_auth", pair, pairBridges, 17890, 17891, s});
  }
  // A direct DNS server given with a scheme and port; an empty remote DNS.
  {
    Settings s = DefaultSettings();
    s.DirectDNS = "udp://223.5.5.5:53";
    s.RemoteDNS = "";
    cases.push_back({"direct_dns_udp", pair, pairBridges, 17890, 17891, s});
  }
  return cases;
}

TEST(BuildTest, MatchesGoldenFiles) {
  const bool update = std::getenv("VELKIN_UPDATE_GOLDEN") != nullptr;
  for (const auto& c : goldenCases()) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string(kGoldenDir) + c.name + ".json";
    std::string got = build(c.servers, c.bridges, c.socks, c.http, c.settings);
    got += "\n";  // files end with a newline
    if (update) {
      std::ofstream(path, std::ios::binary) << got;
      continue;
    }
    const std::string want = readFile(path);
    ASSERT_FALSE(want.empty()) << "missing golden file " << path;
    EXPECT_EQ(got, want) << "regenerate with VELKIN_UPDATE_GOLDEN=1 and review the diff";
    expectSortedKeys(parse(got));
  }
}

TEST(BuildTest, OutputIsDeterministic) {
  // Same input → same bytes, regardless of the order in which the bridges were added.
  Bridges a, b;
  a["hy2-a"] = {"127.0.0.1:1", "u", "p"};
  a["hy2-b"] = {"127.0.0.1:2", "u", "p"};
  b["hy2-b"] = a["hy2-b"];
  b["hy2-a"] = a["hy2-a"];
  Settings s = DefaultSettings();
  s.Rules = {{"domain", "x.example", "direct"}};
  std::vector<sub::Server> servers = {hy2("hy2-a"), reality("vl-c"), hy2("hy2-b")};
  std::string first = build(servers, a, 1, 2, s);
  EXPECT_EQ(first, build(servers, b, 1, 2, s));
  EXPECT_EQ(first.rfind("{\n  \"dns\": {\n    \"queryStrategy\"", 0), 0u) << first.substr(0, 80);

  // Outbounds follow the server list, between "direct" and "block"/"dns-out".
  auto j = parse(first);
  std::vector<std::string> tags;
  for (const auto& o : j["outbounds"]) tags.push_back(o["tag"].get<std::string>());
  EXPECT_EQ(tags, (std::vector<std::string>{"direct", "hy2-a", "vl-c", "hy2-b", "block", "dns-out"}));
}

TEST(BuildTest, FailsOnlyThroughOutbounds) {
  Settings s = DefaultSettings();
  struct Case {
    const char* name;
    sub::Server server;
    Bridges bridges;
    std::string wantText;  // empty = must succeed
  };
  auto unknown = reality("vl-x");
  unknown.Protocol = "trojan";
  auto upper = hy2("hy2-x");
  upper.Protocol = "Hysteria2";
  std::vector<Case> cases = {
      {"hysteria without bridge", hy2("hy2-x"), {}, "hysteria server hy2-x has no bridge"},
      {"bridge of another server", hy2("hy2-x"), bridgeFor("hy2-y", 1), "hysteria server hy2-x has no bridge"},
      {"unsupported protocol", unknown, {}, "unsupported protocol \"trojan\""},
      {"protocol is case-sensitive", upper, bridgeFor("hy2-x", 1), "unsupported protocol \"Hysteria2\""},
      {"bridge address without port", hy2("hy2-x"), {{"hy2-x", {"127.0.0.1", "u", "p"}}}, "bridge address"},
      {"bridge address with bad port", hy2("hy2-x"), {{"hy2-x", {"127.0.0.1:99999", "u", "p"}}}, "bridge address"},
      {"bridge address with text port", hy2("hy2-x"), {{"hy2-x", {"127.0.0.1:socks", "u", "p"}}}, "bridge address"},
      {"IPv6 bridge address", hy2("hy2-x"), {{"hy2-x", {"[::1]:1080", "u", "p"}}}, ""},
      {"VLESS ignores bridges", reality("vl-x"), bridgeFor("vl-x", 1), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = Build({reality("vl-ok"), c.server}, c.bridges, 17890, 17891, s);
    if (c.wantText.empty()) {
      EXPECT_TRUE(out.ok()) << base::Text(out.error());
    } else {
      ASSERT_FALSE(out.ok());
      EXPECT_NE(base::Text(out.error()).find(c.wantText), std::string::npos) << base::Text(out.error());
    }
  }
  // The IPv6 bridge splits into host and integer port.
  auto ob = Outbound(nullptr, reality("vl-x"), s);
  ASSERT_TRUE(ob.ok());
  Bridge v6{"[::1]:1080", "u", "p"};
  auto hob = Outbound(&v6, hy2("hy2-x"), s);
  ASSERT_TRUE(hob.ok());
  EXPECT_EQ((*hob)["settings"]["address"], "::1");
  EXPECT_EQ((*hob)["settings"]["port"], 1080);
  EXPECT_FALSE(hob->contains("streamSettings"));
}

TEST(BuildTest, InboundsByModeAndPorts) {
  struct Case {
    const char* mode;
    int socks, http;
    std::vector<std::string> tags;
  };
  std::vector<Case> cases = {
      {"proxy", 17890, 17891, {"socks-in", "http-in"}},
      {"tun", 0, 0, {"tun-in"}},
      {"tun", 1080, 1081, {"tun-in", "socks-in", "http-in"}},
      {"proxy", 0, 0, {}},
      {"proxy", -5, 3, {}},
      {"TUN", 1, 2, {"socks-in", "http-in"}},  // modes compare exactly
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.socks));
    Settings s = DefaultSettings(c.mode);
    auto j = parse(build({}, {}, c.socks, c.http, s));
    std::vector<std::string> tags;
    for (const auto& in : j["inbounds"]) tags.push_back(in["tag"].get<std::string>());
    EXPECT_EQ(tags, c.tags);
    // The DNS hijack rule exists exactly when a TUN inbound does.
    bool hijack = j["routing"]["rules"][0].value("outboundTag", "") == "dns-out";
    EXPECT_EQ(hijack, std::string(c.mode) == "tun");
  }
}

TEST(BuildTest, TunMTUIsClamped) {
  std::vector<std::pair<int, int>> cases = {{0, 1500}, {1000, 1280}, {1280, 1280}, {1400, 1400},
                                            {9000, 9000}, {65535, 9000}, {-1, 1280}};
  for (auto [mtu, want] : cases) {
    Settings s = DefaultSettings("tun");
    s.MTU = mtu;
    auto j = parse(build({}, {}, 0, 0, s));
    EXPECT_EQ(j["inbounds"][0]["settings"]["mtu"], want) << "mtu " << mtu;
  }
}

TEST(UserRuleTest, AcceptsAndRefuses) {
  struct Case {
    std::string type, value, action;
    std::string want;  // compact JSON of the rule, empty = refused
  };
  std::vector<Case> cases = {
      {"domain", "a.example", "proxy", R"({"domain":["full:a.example"],"outboundTag":"proxy","type":"field"})"},
      {"suffix", ".a.example", "direct", R"({"domain":["domain:a.example"],"outboundTag":"direct","type":"field"})"},
      {"suffix", "..a.example", "direct",
       R"({"domain":["domain:.a.example"],"outboundTag":"direct","type":"field"})"},
      {"keyword", "ads", "block", R"({"domain":["keyword:ads"],"outboundTag":"block","type":"field"})"},
      {"ip", "1.2.3.4", "block", R"({"ip":["1.2.3.4"],"outboundTag":"block","type":"field"})"},
      {"ip", " 10.0.0.0/8\t", "direct", R"({"ip":["10.0.0.0/8"],"outboundTag":"direct","type":"field"})"},
      {"ip", "fe80::/10", "direct", R"({"ip":["fe80::/10"],"outboundTag":"direct","type":"field"})"},
      {"port", "443", "block", R"({"outboundTag":"block","port":"443","type":"field"})"},
      {"port", "1000-2000", "direct", R"({"outboundTag":"direct","port":"1000-2000","type":"field"})"},
      {"process", "curl", "direct", R"({"outboundTag":"direct","process":["curl"],"type":"field"})"},
      // refused
      {"domain", "a.example", "Proxy", ""},
      {"domain", "a.example", "reject", ""},
      {"domain", "a.example", "", ""},
      {"domain", "", "proxy", ""},
      {"keyword", " \t\n", "proxy", ""},
      {"DOMAIN", "a.example", "proxy", ""},
      {"geosite", "cn", "direct", ""},
      {"", "a.example", "proxy", ""},
      {"ip", "1.2.3", "direct", ""},
      {"ip", "1.2.3.4/", "direct", ""},
      {"ip", "1.2.3.4/33", "direct", ""},
      {"ip", "::/129", "direct", ""},
      {"ip", "01.2.3.4", "direct", ""},
      {"ip", "fe80::1%en0", "direct", ""},
      {"ip", "[::1]", "direct", ""},
      {"ip", "example.com", "direct", ""},
      {"port", "0", "direct", ""},
      {"port", "2000-1000", "direct", ""},
      {"port", "70000", "direct", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.value + " " + c.action);
    auto r = userRule(c.type, c.value, c.action);
    if (c.want.empty()) {
      EXPECT_FALSE(r.has_value()) << r->dump();
    } else {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->dump(), c.want);
    }
  }
}

TEST(UserRuleTest, ValidPort) {
  for (const char* ok : {"1", "65535", "80-80", "1-65535", "1000-2000"}) EXPECT_TRUE(validPort(ok)) << ok;
  for (const char* bad : {"", "0", "65536", "70000", "2000-1000", "-5", "5-", "-", "0-10", "10-65536", "+80",
                          " 80", "80 ", "8o", "1-2-3", "99999999999999999999", "00000000080", "1--2"})
    EXPECT_FALSE(validPort(bad)) << bad;
}

TEST(DNSTest, HostsAndAddresses) {
  struct Case {
    const char* in;
    const char* host;
    const char* core;
  };
  std::vector<Case> cases = {
      {"223.5.5.5", "223.5.5.5", "223.5.5.5"},
      {"udp://223.5.5.5:53", "223.5.5.5", "223.5.5.5:53"},
      {" https://1.1.1.1/dns-query ", "1.1.1.1", "https://1.1.1.1/dns-query"},
      {"https://dns.example/dns-query", "dns.example", "https://dns.example/dns-query"},
      {"tcp://[2001:db8::53]:5353", "2001:db8::53", "tcp://[2001:db8::53]:5353"},
      {"[2001:db8::53]", "2001:db8::53", "[2001:db8::53]"},
      {"2001:db8::53", "2001:db8::53", "2001:db8::53"},
      {"udp://udp://1.2.3.4", "udp", "udp://1.2.3.4"},
      {"UDP://1.2.3.4", "1.2.3.4", "UDP://1.2.3.4"},
      {"", "", ""},
      {"[]", "", "[]"},
      {"://", "", "://"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dnsHost(c.in), c.host) << c.in;
    EXPECT_EQ(coreDNSAddr(c.in), c.core) << c.in;
  }

  struct AddrCase {
    std::string direct;
    std::vector<std::string> want;
  };
  std::vector<AddrCase> addrs = {
      {"223.5.5.5", {"223.5.5.5", "119.29.29.29"}},
      {"udp://223.5.5.5:53", {"223.5.5.5", "119.29.29.29"}},
      {"https://dns.alidns.com/dns-query", {"119.29.29.29"}},
      {"", {"119.29.29.29"}},
      {"[2400:3200::1]:53", {"2400:3200::1", "119.29.29.29"}},
  };
  for (const auto& c : addrs) {
    Settings s;
    s.DirectDNS = c.direct;
    EXPECT_EQ(directDNSAddrs(s), c.want) << c.direct;
  }
}

TEST(DNSTest, ServersFollowTheSwitches) {
  struct Case {
    const char* name;
    bool china;
    std::string direct, remote;
    bool fake, ipv6;
    std::string want;  // compact JSON of "servers"
    const char* strategy;
  };
  std::vector<Case> cases = {
      {"defaults", true, "223.5.5.5", "https://1.1.1.1/dns-query", false, false,
       R"([{"address":"223.5.5.5","domains":["geosite:cn"],"expectedIPs":["geoip:cn"],"skipFallback":true},"https://1.1.1.1/dns-query"])",
       "UseIPv4"},
      {"china off", false, "223.5.5.5", "tls://9.9.9.9", false, true, R"(["tls://9.9.9.9"])", "UseIP"},
      {"china on without direct DNS", true, "", "", false, false, R"(["https://1.1.1.1/dns-query"])", "UseIPv4"},
      {"fake DNS before the remote server", false, "", " udp://8.8.8.8 ", true, false, R"(["fakedns","8.8.8.8"])",
       "UseIPv4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s;
    s.ChinaDirect = c.china;
    s.DirectDNS = c.direct;
    s.RemoteDNS = c.remote;
    s.FakeDNS = c.fake;
    s.IPv6 = c.ipv6;
    auto d = dnsConfig(s);
    EXPECT_EQ(d["tag"], "dns-internal");
    EXPECT_EQ(d["queryStrategy"], c.strategy);
    EXPECT_EQ(d["servers"].dump(), c.want);
  }
}

// Numbers of the built-in rules present, identified by what they match.
std::vector<std::string> ruleNames(const Object& rules) {
  std::vector<std::string> out;
  for (const auto& r : rules) {
    EXPECT_EQ(r["type"], "field");
    std::string m = r.dump();
    if (m.find("\"port\":\"53\"") != std::string::npos) out.push_back("1:tun-dns");
    else if (m.find("dns-internal") != std::string::npos && r.contains("ip")) out.push_back("2:dns-direct");
    else if (m.find("dns-internal") != std::string::npos) out.push_back("3:dns-proxy");
    else if (m.find("::/0") != std::string::npos) out.push_back("5:no-ipv6");
    else if (m.find("category-ads-all") != std::string::npos) out.push_back("6:ads");
    else if (m.find("geoip:private") != std::string::npos) out.push_back("7:lan-ip");
    else if (m.find("full:localhost") != std::string::npos) out.push_back("8:lan-names");
    else if (m.find("geosite:cn") != std::string::npos) out.push_back("10:cn-domains");
    else if (m.find("geoip:cn") != std::string::npos) out.push_back("11:cn-ip");
    else if (m.find("\"port\":\"443\"") != std::string::npos) out.push_back("12:quic");
    else if (m.find("tcp,udp") != std::string::npos) out.push_back("13:rest");
    else out.push_back("other:" + m);
  }
  return out;
}

TEST(RulesTest, BuiltInRulesFollowTheSwitches) {
  using V = std::vector<std::string>;
  Settings d = DefaultSettings();
  EXPECT_EQ(ruleNames(rules(d)),
            (V{"2:dns-direct", "3:dns-proxy", "5:no-ipv6", "7:lan-ip", "8:lan-names", "10:cn-domains", "11:cn-ip",
               "13:rest"}));

  Settings all = DefaultSettings("tun");
  all.IPv6 = true;
  all.BlockAds = true;
  all.BlockQUIC = "on";
  EXPECT_EQ(ruleNames(rules(all)),
            (V{"1:tun-dns", "2:dns-direct", "3:dns-proxy", "6:ads", "7:lan-ip", "8:lan-names", "10:cn-domains",
               "11:cn-ip", "12:quic", "13:rest"}));

  Settings none;  // every switch off, nothing set
  EXPECT_EQ(ruleNames(rules(none)), (V{"2:dns-direct", "3:dns-proxy", "5:no-ipv6", "13:rest"}));

  for (const char* quic : {"auto", "off", "On", ""}) {
    Settings s = DefaultSettings();
    s.BlockQUIC = quic;
    for (const auto& n : ruleNames(rules(s))) EXPECT_NE(n, "12:quic") << quic;
  }

  // China routing without a direct DNS server keeps its rules; rule 2 lists only the fixed server.
  Settings cn = DefaultSettings();
  cn.DirectDNS = "";
  auto r = rules(cn);
  EXPECT_EQ(r[0]["ip"].dump(), R"(["119.29.29.29"])");
  EXPECT_EQ(ruleNames(r), ruleNames(rules(d)));
}

TEST(RulesTest, UserRulesComeRightAfterTheDNSRules) {
  Settings s = DefaultSettings("tun");
  s.Rules = {{"port", "8080", "block"}, {"port", "0", "block"}, {"domain", "a.example", "direct"}};
  auto r = rules(s);
  ASSERT_GE(r.size(), 6u);
  EXPECT_EQ(ruleNames(r)[2], "3:dns-proxy");
  EXPECT_EQ(r[3].dump(), R"({"outboundTag":"block","port":"8080","type":"field"})");
  EXPECT_EQ(r[4].dump(), R"({"domain":["full:a.example"],"outboundTag":"direct","type":"field"})");
  EXPECT_EQ(ruleNames(r)[5], "5:no-ipv6");
}

// Arbitrary text in every field never crashes and never makes Build fail for
// servers whose outbounds can be built; the output is always valid JSON.
TEST(BuildTest, SurvivesArbitraryInput) {
  std::mt19937 rng(20260101);
  const std::vector<std::string> pieces = {"", " ", ".", "-", ":", "/", "[", "]", "://", "udp://", "0", "1", "65535",
                                           "99999", "::", "1.2.3.4", "/24", "\xff\xfe", "\xc3", "\"", "\\", std::string("\0", 1),
                                           "tun", "proxy", "on", "auto", "ip", "port", "suffix", "block"};
  auto text = [&] {
    std::string s;
    int n = static_cast<int>(rng() % 5);
    for (int i = 0; i < n; ++i) s += pieces[rng() % pieces.size()];
    return s;
  };
  auto texts = [&] {
    std::vector<std::string> v(rng() % 3);
    for (auto& s : v) s = text();
    return v;
  };
  for (int iter = 0; iter < 300; ++iter) {
    Settings s;
    s.Mode = rng() % 2 ? "tun" : text();
    s.LocalPort = static_cast<int>(rng());
    s.ShareLAN = rng() % 2;
    s.ProxyUser = text();
    s.ProxyPass = text();
    s.ChinaDirect = rng() % 2;
    s.BypassLAN = rng() % 2;
    s.BlockAds = rng() % 2;
    s.BlockQUIC = text();
    s.IPv6 = rng() % 2;
    s.RemoteDNS = text();
    s.DirectDNS = text();
    s.FakeDNS = rng() % 2;
    for (int i = 0; i < 3; ++i) s.Rules.push_back({text(), text(), text()});
    s.MTU = static_cast<int>(rng());
    s.TunName = text();
    s.TunAutoRoute = rng() % 2;
    s.TunExtraRoutes = texts();
    s.TunGateway = texts();
    s.TunDNS = texts();
    s.TunWfpBlock = texts();
    s.ExcludedRoutes = texts();
    s.BindInterface = text();
    s.LogLevel = text();

    auto v = reality("vl-" + text());
    v.Host = text();
    v.Port = static_cast<int64_t>(rng()) - (1LL << 31);
    v.SNI = text();
    v.Security = rng() % 3 == 0 ? "reality" : rng() % 2 ? "tls" : text();
    v.SpiderX = text();
    v.PQV = text();
    auto h = hy2("hy2-" + text());
    Bridges b = {{h.ID, {text() + ":" + text(), text(), text()}}};

    auto out = Build({v}, {}, static_cast<int>(rng() % 70000), static_cast<int>(rng()), s);
    ASSERT_TRUE(out.ok()) << base::Text(out.error());
    ASSERT_TRUE(base::ParseJson(*out).ok());
    auto withBridge = Build({h, v}, b, 1, 2, s);  // may fail on the bridge address only
    if (!withBridge.ok()) {
      EXPECT_NE(base::Text(withBridge.error()).find("bridge address"), std::string::npos);
    }
    for (const auto& r : s.Rules) (void)userRule(r.Type, r.Value, r.Action);
    (void)dnsHost(s.DirectDNS);
  }
}

}  // namespace
}  // namespace velkin::xcfg
