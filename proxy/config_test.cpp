#include "proxy/config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace velkin::proxy {
namespace {

std::string readFile(const char* path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(Config, ReadsTheBuiltConfiguration) {
  auto cfg = ParseConfig(readFile("proxy/testdata/built.json"));
  ASSERT_TRUE(cfg.ok()) << base::Text(cfg.error());
  EXPECT_EQ(cfg->log.level, LogLevel::Info);
  EXPECT_FALSE(cfg->log.access);

  ASSERT_EQ(cfg->inbounds.size(), 2u);
  const auto& socks = cfg->inbounds[0];
  EXPECT_EQ(socks.tag, "socks-in");
  EXPECT_EQ(socks.port, 17890);
  EXPECT_TRUE(socks.passwordAuth);
  EXPECT_TRUE(socks.udp);
  ASSERT_EQ(socks.accounts.size(), 1u);
  EXPECT_EQ(socks.accounts[0].user, "u");
  EXPECT_EQ(socks.accounts[0].pass, "p4ss");
  EXPECT_EQ(cfg->inbounds[1].protocol, "http");
  EXPECT_EQ(cfg->inbounds[1].accounts.size(), 1u);

  ASSERT_EQ(cfg->outbounds.size(), 4u);
  const auto& direct = cfg->outbounds[0];
  EXPECT_EQ(direct.domainStrategy, DomainStrategy::UseIPv4);
  EXPECT_EQ(direct.interface, "eth0");
  EXPECT_FALSE(direct.blockTcp);
  const auto& bridge = cfg->outbounds[1];
  EXPECT_EQ(bridge.protocol, "socks");
  EXPECT_EQ(bridge.address, "127.0.0.1");
  EXPECT_EQ(bridge.port, 40001);
  EXPECT_EQ(bridge.user, "bu");
  EXPECT_EQ(bridge.pass, "bp");
  EXPECT_TRUE(cfg->outbounds[2].blockTcp);
  EXPECT_TRUE(cfg->outbounds[2].blockUdp);
  EXPECT_EQ(cfg->outbounds[3].protocol, "dns");

  EXPECT_EQ(cfg->routing.strategy, RouteStrategy::IPIfNonMatch);
  ASSERT_EQ(cfg->routing.rules.size(), 10u);
  const auto& portRule = cfg->routing.rules[3];
  ASSERT_TRUE(portRule.port.has_value());
  EXPECT_EQ((*portRule.port)[0].lo, 1000);
  EXPECT_EQ((*portRule.port)[0].hi, 2000);
  EXPECT_EQ(cfg->routing.rules[8].network, kNetUdp);
  EXPECT_EQ(cfg->routing.rules[9].network, kNetTcp | kNetUdp);

  EXPECT_EQ(cfg->policy.handshakeSec, 6u);
  EXPECT_EQ(cfg->policy.connIdleSec, 300u);
  EXPECT_TRUE(cfg->policy.statsOutboundUplink);
  EXPECT_TRUE(cfg->policy.statsOutboundDownlink);
  EXPECT_TRUE(cfg->stats);
  EXPECT_TRUE(cfg->dns.is_object());
}

TEST(Config, SocksOutboundAlsoReadsTheServerListForm) {
  auto ob = ParseOutbound(Json::parse(R"({"tag":"s","protocol":"socks","settings":{"servers":[
      {"address":"127.0.0.1","port":1080,"users":[{"user":"a","pass":"b"}]}]}})"));
  ASSERT_TRUE(ob.ok()) << base::Text(ob.error());
  EXPECT_EQ(ob->port, 1080);
  EXPECT_EQ(ob->user, "a");
  EXPECT_EQ(ob->pass, "b");
}

TEST(Config, PortLists) {
  struct Case {
    Json in;
    std::vector<std::pair<int, int>> want;  // empty = error
  } cases[] = {
      {53, {{53, 53}}},
      {"443", {{443, 443}}},
      {"1000-2000", {{1000, 2000}}},
      {"53, 443,8000-8100", {{53, 53}, {443, 443}, {8000, 8100}}},
      {"0", {}},
      {"2000-1000", {}},
      {"70000", {}},
      {"", {}},
      {"a-b", {}},
      {-1, {}},
      {true, {}},
  };
  for (const auto& c : cases) {
    auto r = ParsePorts(c.in, "rule.port");
    if (c.want.empty()) {
      ASSERT_FALSE(r.ok()) << c.in.dump();
      EXPECT_EQ(base::Text(r.error()).rfind("rule.port: ", 0), 0u) << base::Text(r.error());
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.in.dump() << ": " << base::Text(r.error());
    ASSERT_EQ(r->size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); i++) {
      EXPECT_EQ((*r)[i].lo, c.want[i].first);
      EXPECT_EQ((*r)[i].hi, c.want[i].second);
    }
  }
}

// The three forms of a VLESS server that the engine's builder writes.
TEST(Config, VlessOutboundsOfEachSecurity) {
  auto cfg = ParseConfig(R"({"outbounds":[
    {"tag":"vl-1","protocol":"vless","settings":{"address":"a.example","port":443,
       "id":"b831381d-6324-4d53-ad4f-8cda48b30811","flow":"xtls-rprx-vision","encryption":"none"},
     "streamSettings":{"network":"raw","security":"reality","realitySettings":{"serverName":"www.example.com",
       "fingerprint":"chrome","publicKey":"pk","shortId":"0123","spiderX":"/s","mldsa65Verify":"mv"},
       "sockopt":{"interface":"eth1"}}},
    {"tag":"vl-2","protocol":"vless","settings":{"address":"b.example","port":8443,"id":"x","flow":"","encryption":""},
     "streamSettings":{"network":"raw","security":"tls","tlsSettings":{"serverName":"b.example","fingerprint":"firefox"}}},
    {"tag":"vl-3","protocol":"vless","settings":{"address":"10.0.0.1","port":80,"id":"y","flow":"","encryption":"mlkem768x25519plus.native"},
     "streamSettings":{"network":"raw","security":"none"}}]})");
  ASSERT_TRUE(cfg.ok()) << base::Text(cfg.error());
  ASSERT_EQ(cfg->outbounds.size(), 3u);
  const auto& r = cfg->outbounds[0];
  EXPECT_EQ(r.address, "a.example");
  EXPECT_EQ(r.port, 443);
  EXPECT_EQ(r.interface, "eth1");
  EXPECT_EQ(r.vless.id, "b831381d-6324-4d53-ad4f-8cda48b30811");
  EXPECT_EQ(r.vless.flow, "xtls-rprx-vision");
  EXPECT_EQ(r.vless.security, "reality");
  EXPECT_EQ(r.vless.serverName, "www.example.com");
  EXPECT_EQ(r.vless.fingerprint, "chrome");
  EXPECT_EQ(r.vless.publicKey, "pk");
  EXPECT_EQ(r.vless.shortId, "0123");
  EXPECT_EQ(r.vless.spiderX, "/s");
  EXPECT_EQ(r.vless.mldsa65Verify, "mv");
  const auto& t = cfg->outbounds[1];
  EXPECT_EQ(t.vless.security, "tls");
  EXPECT_EQ(t.vless.serverName, "b.example");
  EXPECT_EQ(t.vless.fingerprint, "firefox");
  EXPECT_EQ(t.vless.encryption, "none");  // empty means none
  EXPECT_TRUE(t.vless.publicKey.empty());
  // An encryption the outbound cannot do is kept: its connections fail, the configuration does not.
  EXPECT_EQ(cfg->outbounds[2].vless.encryption, "mlkem768x25519plus.native");
  EXPECT_EQ(cfg->outbounds[2].vless.security, "none");
}

// Each bad configuration fails with a text that starts with the offending key.
TEST(Config, BadInputNamesTheKey) {
  const std::string okOut = R"({"protocol":"freedom","tag":"direct"})";
  struct Case {
    std::string json;
    std::string wantPrefix;
  } cases[] = {
      {"[]", "config: want object"},
      {"{", "config: "},
      {"{}", "outbounds: missing"},
      {R"({"outbounds":{}})", "outbounds: want array"},
      {R"({"outbounds":[{"tag":"x"}]})", "outbounds[0].protocol: missing"},
      {R"({"outbounds":[{"protocol":7}]})", "outbounds[0].protocol: want string, got number"},
      {R"({"outbounds":[{"protocol":"vmess"}]})", "outbounds[0].protocol: unsupported protocol \"vmess\""},
      {R"({"outbounds":[{"protocol":"vless"}]})", "outbounds[0].settings.address: missing"},
      {R"({"outbounds":[{"protocol":"vless","settings":{"address":"h","port":1}}]})",
       "outbounds[0].settings.id: missing"},
      {R"({"outbounds":[{"protocol":"vless","settings":{"address":"h","port":1,"id":"u","users":[]}}]})",
       "outbounds[0].settings.users: unsupported key"},
      {R"({"outbounds":[{"protocol":"vless","settings":{"address":"h","port":1,"id":"u"},
          "streamSettings":{"network":"ws"}}]})",
       "outbounds[0].streamSettings.network: unsupported network \"ws\""},
      {R"({"outbounds":[{"protocol":"vless","settings":{"address":"h","port":1,"id":"u"},
          "streamSettings":{"security":"xtls"}}]})",
       "outbounds[0].streamSettings.security: unsupported security \"xtls\""},
      {R"({"outbounds":[{"protocol":"vless","settings":{"address":"h","port":1,"id":"u"},
          "streamSettings":{"security":"reality"}}]})",
       "outbounds[0].streamSettings.realitySettings: missing"},
      {R"({"outbounds":[{"protocol":"vless","settings":{"address":"h","port":1,"id":"u"},
          "streamSettings":{"security":"reality","realitySettings":{"serverName":"a"}}}]})",
       "outbounds[0].streamSettings.realitySettings.publicKey: missing"},
      {R"({"outbounds":[{"protocol":"vless","settings":{"address":"h","port":1,"id":"u"},
          "streamSettings":{"security":"tls","realitySettings":{"publicKey":"k"}}}]})",
       "outbounds[0].streamSettings.realitySettings: given with security \"tls\""},
      {R"({"outbounds":[{"protocol":"vless","settings":{"address":"h","port":1,"id":"u"},
          "streamSettings":{"security":"tls","tlsSettings":{"allowInsecure":true}}}]})",
       "outbounds[0].streamSettings.tlsSettings.allowInsecure: unsupported key"},
      {"{\"outbounds\":[" + okOut + "," + okOut + "]}", "outbounds[1].tag: duplicate tag \"direct\""},
      {R"({"outbounds":[{"protocol":"freedom","settings":{"domainStrategy":"Fast"}}]})",
       "outbounds[0].settings.domainStrategy: unknown value \"Fast\""},
      {R"({"outbounds":[{"protocol":"freedom","settings":{"firewall":[{"action":"allow"}]}}]})",
       "outbounds[0].settings.firewall[0].action: unknown value \"allow\""},
      {R"({"outbounds":[{"protocol":"freedom","streamSettings":{"sockopt":{"interface":1}}}]})",
       "outbounds[0].streamSettings.sockopt.interface: want string"},
      {R"({"outbounds":[{"protocol":"freedom","streamSettings":{"security":"tls"}}]})",
       "outbounds[0].streamSettings.security: unsupported key"},
      {R"({"outbounds":[{"protocol":"socks","settings":{"port":1}}]})", "outbounds[0].settings.address: missing"},
      {R"({"outbounds":[{"protocol":"socks","settings":{"address":"h","port":"x"}}]})",
       "outbounds[0].settings.port: bad port \"x\""},
      {R"({"outbounds":[{"protocol":"socks","settings":{"address":"h","port":70000}}]})",
       "outbounds[0].settings.port: port 70000 out of range"},
      {"{\"inbounds\":[{\"protocol\":\"dokodemo-door\",\"port\":1}],\"outbounds\":[" + okOut + "]}",
       "inbounds[0].protocol: unsupported protocol \"dokodemo-door\""},
      {"{\"inbounds\":[{\"protocol\":\"socks\"}],\"outbounds\":[" + okOut + "]}", "inbounds[0].port: missing"},
      {"{\"inbounds\":[{\"protocol\":\"socks\",\"port\":1,\"listen\":\"localhost\"}],\"outbounds\":[" + okOut + "]}",
       "inbounds[0].listen: not an IP address"},
      {"{\"inbounds\":[{\"protocol\":\"socks\",\"port\":1,\"settings\":{\"auth\":\"password\"}}],\"outbounds\":[" +
           okOut + "]}",
       "inbounds[0].settings.accounts: missing"},
      {"{\"inbounds\":[{\"protocol\":\"socks\",\"port\":1,\"settings\":{\"auth\":\"gssapi\"}}],\"outbounds\":[" +
           okOut + "]}",
       "inbounds[0].settings.auth: unknown value \"gssapi\""},
      {"{\"inbounds\":[{\"protocol\":\"http\",\"port\":1,\"settings\":{\"accounts\":[{\"user\":\"a\"}]}}],"
       "\"outbounds\":[" + okOut + "]}",
       "inbounds[0].settings.accounts[0].pass: missing"},
      {"{\"inbounds\":[{\"protocol\":\"socks\",\"port\":1,\"settings\":{\"udp\":\"yes\"}}],\"outbounds\":[" + okOut +
           "]}",
       "inbounds[0].settings.udp: want boolean, got string"},
      {"{\"outbounds\":[" + okOut + "],\"routing\":{\"rules\":[{\"outboundTag\":\"x\",\"port\":\"0\"}]}}",
       "routing.rules[0].port: bad port \"0\""},
      {"{\"outbounds\":[" + okOut + "],\"routing\":{\"rules\":[{\"network\":\"tcp\"}]}}",
       "routing.rules[0].outboundTag: missing"},
      {"{\"outbounds\":[" + okOut + "],\"routing\":{\"rules\":[{\"outboundTag\":\"x\",\"network\":\"sctp\"}]}}",
       "routing.rules[0].network: unknown network \"sctp\""},
      {"{\"outbounds\":[" + okOut + "],\"routing\":{\"rules\":[{\"outboundTag\":\"x\",\"balancerTag\":\"b\"}]}}",
       "routing.rules[0].balancerTag: unsupported key"},
      {"{\"outbounds\":[" + okOut + "],\"routing\":{\"rules\":[{\"outboundTag\":\"x\",\"domain\":\"a.com\"}]}}",
       "routing.rules[0].domain: want array of strings, got string"},
      {"{\"outbounds\":[" + okOut + "],\"routing\":{\"domainStrategy\":\"IPFirst\"}}",
       "routing.domainStrategy: unknown value \"IPFirst\""},
      {"{\"outbounds\":[" + okOut + "],\"policy\":{\"levels\":{\"0\":{\"handshake\":\"6\"}}}}",
       "policy.levels.0.handshake: want integer, got string"},
      {"{\"outbounds\":[" + okOut + "],\"policy\":{\"levels\":{\"0\":{\"connIdle\":-1}}}}",
       "policy.levels.0.connIdle: -1 out of range"},
      {"{\"outbounds\":[" + okOut + "],\"log\":{\"loglevel\":\"verbose\"}}", "log.loglevel: unknown value \"verbose\""},
      {"{\"outbounds\":[" + okOut + "],\"reverse\":{}}", "reverse: unsupported key"},
      {"{\"outbounds\":[" + okOut + "],\"stats\":true}", "stats: want object, got boolean"},
  };
  for (const auto& c : cases) {
    auto r = ParseConfig(c.json);
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(base::Text(r.error()).rfind(c.wantPrefix, 0), 0u) << c.json << "\n  got: " << base::Text(r.error());
  }
}

TEST(Config, TunInbound) {
  auto cfg = ParseConfig(R"({"outbounds":[{"protocol":"freedom"}],"inbounds":[{"tag":"tun-in","protocol":"tun",
    "port":0,"settings":{"name":"utun9","mtu":9000,"gateway":["198.18.0.1","fd00::5/64"],"dns":["198.18.0.2"],
    "autoSystemRoutingTable":["0.0.0.0/0","::/0","10.1.2.3/8"],"autoSystemWfpBlockLeak":["x"],
    "autoOutboundsInterface":"en0"}}]})");
  ASSERT_TRUE(cfg.ok()) << base::Text(cfg.error());
  const auto& t = cfg->inbounds[0].tun;
  EXPECT_EQ(t.name, "utun9");
  EXPECT_EQ(t.mtu, 9000);
  ASSERT_EQ(t.gateway.size(), 2u);
  EXPECT_EQ(t.gateway[0].String(), "198.18.0.1/30") << "an address alone leaves room for a second one";
  EXPECT_EQ(t.gateway[1].String(), "fd00::5/64") << "the address is kept, not its range";
  ASSERT_EQ(t.routes.size(), 3u);
  EXPECT_EQ(t.routes[2].String(), "10.0.0.0/8");
  ASSERT_EQ(t.dns.size(), 1u);
  EXPECT_EQ(t.outboundsInterface, "en0");

  const std::string out = R"("outbounds":[{"protocol":"freedom"}])";
  auto tun = [&](const std::string& settings) {
    return "{" + out + R"(,"inbounds":[{"protocol":"tun","settings":)" + settings + "}]}";
  };
  struct Case {
    std::string json, wantPrefix;
  } cases[] = {
      {tun(R"({"name":"eth0; reboot"})"), "inbounds[0].settings.name: not an interface name: \"eth0; reboot\""},
      {tun(R"({"name":"../../etc"})"), "inbounds[0].settings.name: not an interface name"},
      {tun(R"({"name":"a-very-long-interface"})"), "inbounds[0].settings.name: not an interface name"},
      {tun(R"({"mtu":100})"), "inbounds[0].settings.mtu: 100 is below 576"},
      {tun(R"({"mtu":70000})"), "inbounds[0].settings.mtu: 70000 out of range"},
      {tun(R"({"gateway":["gw"]})"), "inbounds[0].settings.gateway[0]: not an address: \"gw\""},
      {tun(R"({"dns":["1.1.1.1:53"]})"), "inbounds[0].settings.dns[0]: not an IP address"},
      {tun(R"({"autoSystemRoutingTable":["10.0.0.0"]})"),
       "inbounds[0].settings.autoSystemRoutingTable[0]: not a CIDR range: \"10.0.0.0\""},
      {tun(R"({"autoSystemRoutingTable":["0.0.0.0/0","10.0.0.0/33"]})"),
       "inbounds[0].settings.autoSystemRoutingTable[1]: not a CIDR range"},
      {tun(R"({"autoSystemRoutingTable":["default"]})"), "inbounds[0].settings.autoSystemRoutingTable[0]: not a CIDR"},
      {tun(R"({"autoOutboundsInterface":"en0 -x"})"), "inbounds[0].settings.autoOutboundsInterface: not an interface"},
      {tun(R"({"stack":"gvisor"})"), "inbounds[0].settings.stack: unsupported key"},
  };
  for (const auto& c : cases) {
    auto r = ParseConfig(c.json);
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(base::Text(r.error()).rfind(c.wantPrefix, 0), 0u) << c.json << "\n  got: " << base::Text(r.error());
  }
}

TEST(Config, DefaultsForAbsentSections) {
  auto cfg = ParseConfig(R"({"outbounds":[{"protocol":"freedom"}],"inbounds":[{"protocol":"http","port":"8080"}]})");
  ASSERT_TRUE(cfg.ok()) << base::Text(cfg.error());
  EXPECT_EQ(cfg->log.level, LogLevel::Warning);
  EXPECT_EQ(cfg->inbounds[0].listen, "127.0.0.1");
  EXPECT_EQ(cfg->inbounds[0].port, 8080);
  EXPECT_EQ(cfg->routing.strategy, RouteStrategy::AsIs);
  EXPECT_FALSE(cfg->stats);
  EXPECT_FALSE(cfg->policy.statsOutboundUplink);
  EXPECT_EQ(cfg->policy.handshakeSec, 4u);
}

}  // namespace
}  // namespace velkin::proxy
