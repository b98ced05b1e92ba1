#include "testing/e2erig/rig.h"

#include <gtest/gtest.h>

#include "engine/hy2bridge/bridge.h"
#include "engine/sub/parse.h"
#include "engine/xcfg/config.h"
#include "engine/xcfg/settings.h"
#include "proxy/instance.h"
#include "testing/testkit/process.h"
#include "testing/testkit/tempdir.h"

namespace velkin::e2e {
namespace {

TEST(Rig, ServersAreReachableEachThroughItsOwnBridge) {
  testkit::TempDir dir;
  std::string why;
  auto rig = Rig::Start({ThreeServers(), dir.path()}, &why);
  if (!rig) GTEST_SKIP() << why;
  ASSERT_TRUE(rig->namespaced());

  auto body = testkit::RunShell("curl -s " + rig->subscriptionURL());
  ASSERT_EQ(body.status, 0);
  auto profile = sub::ParseBody(body.out, {});
  ASSERT_TRUE(profile.ok()) << body.out;
  ASSERT_FALSE(profile->Placeholder);
  ASSERT_EQ(profile->Servers.size(), 3u);
  EXPECT_EQ(profile->Servers[0].Location, "Germany");
  EXPECT_EQ(profile->Servers[2].Location, "Netherlands");
  EXPECT_NE(profile->Servers[1].HopPorts, "");
  EXPECT_EQ(profile->Servers[2].Obfs, "salamander");
  EXPECT_NE(rig->address(0), rig->address(2)) << "two locations, two namespaces";

  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(profile->Servers[i].Name);
    auto bridge = hy2bridge::Bridge::Start({}, profile->Servers[i]);
    ASSERT_TRUE(bridge.ok()) << base::Text(bridge.error());
    const std::string proxy = "socks5h://" + (*bridge)->SocksUser() + ":" + (*bridge)->SocksPass() +
                              "@127.0.0.1:" + std::to_string((*bridge)->SocksAddr().port());
    auto page = testkit::RunShell("curl -s --max-time 10 -x " + proxy + " " + rig->site().url("/from"));
    EXPECT_EQ(page.status, 0);
    // The site saw the server's address: the request left through the tunnel.
    EXPECT_EQ(page.out, "This request came from " + rig->address(i) + ".\n");
    (void)(*bridge)->Close();
  }
}

// A REALITY server of the rig is listed after the Hysteria2 servers and carries
// traffic from its namespace with the outbound the engine builds from the link.
TEST(Rig, VlessServerIsListedAndCarriesTraffic) {
  testkit::TempDir dir;
  std::string why;
  RigOptions o{ThreeServers(), dir.path()};
  o.vless = {{"DE 3 · Germany", "Germany"}};
  auto rig = Rig::Start(o, &why);
  if (!rig) GTEST_SKIP() << why;
  auto body = testkit::RunShell("curl -s " + rig->subscriptionURL());
  auto profile = sub::ParseBody(body.out, {});
  ASSERT_TRUE(profile.ok()) << body.out;
  ASSERT_EQ(profile->Servers.size(), 4u);
  const sub::Server& v = profile->Servers[3];
  EXPECT_EQ(v.Protocol, "vless");
  EXPECT_EQ(v.Security, "reality");
  EXPECT_EQ(v.Flow, "xtls-rprx-vision");
  EXPECT_EQ(v.Location, "Germany");
  EXPECT_EQ(v.Host, rig->address(0)) << "the namespace of the Germany servers";
  auto settings = xcfg::DefaultSettings("proxy");
  settings.BindInterface = "";
  auto out = xcfg::Outbound(nullptr, v, settings);
  ASSERT_TRUE(out.ok()) << base::Text(out.error());
  auto core = proxy::Instance::Create(
      R"({"inbounds":[{"tag":"in","protocol":"socks","listen":"127.0.0.1","port":0}],"outbounds":[)" +
      base::Dump(*out) + "]}");
  ASSERT_TRUE(core.ok()) << base::Text(core.error());
  ASSERT_EQ((*core)->start(), nullptr);
  auto page = testkit::RunShell("curl -s --max-time 10 --socks5-hostname 127.0.0.1:" +
                                std::to_string((*core)->inboundPort("in")) + " " + rig->site().url("/from"));
  EXPECT_EQ(page.status, 0);
  EXPECT_EQ(page.out, "This request came from " + rig->vlessAddress(0) + ".\n");
}

TEST(Rig, SiteServesTheProbeAndBytes) {
  testkit::TempDir dir;
  std::string why;
  auto rig = Rig::Start({ThreeServers(), dir.path()}, &why);
  if (!rig) GTEST_SKIP() << why;
  auto code = testkit::RunShell("curl -s -o /dev/null -w '%{http_code}' " + rig->probeURL());
  EXPECT_EQ(code.out, "204");
  auto bytes = testkit::RunShell("curl -s '" + rig->site().url("/bytes/100000?rate=200000") + "'");
  EXPECT_EQ(bytes.out, testkit::PatternBytes(100000)) << "paced, the stream is the same pattern";
  EXPECT_EQ(bytes.status, 0);
  EXPECT_EQ(rig->site().requests("/generate_204"), 1);
  EXPECT_EQ(rig->site().requests("/bytes/100000"), 1) << "counted without the query";
}

TEST(Rig, StoppedServerAndChangedSubscription) {
  testkit::TempDir dir;
  std::string why;
  auto rig = Rig::Start({ThreeServers(), dir.path()}, &why);
  if (!rig) GTEST_SKIP() << why;
  rig->serveServers({2});
  auto body = testkit::RunShell("curl -s " + rig->subscriptionURL());
  EXPECT_EQ(body.out, rig->link(2) + "\n");

  auto profile = sub::ParseBody(body.out, {});
  ASSERT_TRUE(profile.ok());
  rig->stopServer(2);
  auto bridge = hy2bridge::Bridge::Start({}, profile->Servers[0]);
  ASSERT_TRUE(bridge.ok());
  const std::string proxy = "socks5h://" + (*bridge)->SocksUser() + ":" + (*bridge)->SocksPass() +
                            "@127.0.0.1:" + std::to_string((*bridge)->SocksAddr().port());
  auto fetch = [&] {
    return testkit::RunShell("curl -s --max-time 4 -x " + proxy + " " + rig->site().url("/from"));
  };
  EXPECT_NE(fetch().status, 0) << "a stopped server carries nothing";
  ASSERT_TRUE(rig->startServer(2, &why)) << why;
  EXPECT_EQ(fetch().status, 0) << "started again on the same ports";
  (void)(*bridge)->Close();
}

}  // namespace
}  // namespace velkin::e2e
