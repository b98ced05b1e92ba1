// The engine end to end: real bridges to Hysteria2 test servers, probes to a
// local site, traffic from curl through both local ports.
#include <gtest/gtest.h>

#include "base/format.h"
#include "engine/core/start_error.h"
#include "testing/ports/ports.h"
#include "testing/testkit/eventually.h"
#include "tests/integration/engine/rig.h"

namespace velkin::enginetest {
namespace {

using base::Text;

std::string socksProxy(const core::Status& s) { return base::Sprintf("socks5h://127.0.0.1:%d", s.SocksPort); }
std::string httpProxy(const core::Status& s) { return base::Sprintf("http://127.0.0.1:%d", s.HTTPPort); }

TEST(EngineE2E, ConnectsAndCarriesTrafficThroughTheServerInUse) {
  Rig rig;
  auto& a = rig.AddServer();
  auto& b = rig.AddServer();
  auto& c = rig.AddServer();
  int port = testing::PeerPortPair();
  auto profile = ProfileOf({Hy2Record(a, "hy2-000000000a", "Alpha", "Amsterdam"),
                            Hy2Record(b, "hy2-000000000b", "Beta", "Amsterdam"),
                            Hy2Record(c, "hy2-000000000c", "Gamma", "Berlin")});
  ASSERT_EQ(rig.Engine().Start(profile, TestConfig(port, rig.ProbeURL())), nullptr);
  EXPECT_TRUE(rig.Engine().Running());
  ASSERT_EQ(AwaitState(rig.Engine(), "connected"), "connected");

  core::Status s = rig.Engine().Status();
  EXPECT_EQ(s.SocksPort, port);
  EXPECT_EQ(s.HTTPPort, port + 1);
  EXPECT_EQ(s.ServerID, "hy2-000000000a");
  EXPECT_EQ(s.ServerName, "Alpha");
  EXPECT_EQ(s.Location, "Amsterdam");
  EXPECT_EQ(s.Protocol, "hysteria2");
  EXPECT_GT(s.DelayMs, 0);
  EXPECT_GT(s.Since, 0);
  EXPECT_FALSE(s.Testing);
  ASSERT_EQ(s.Servers.size(), 3u);
  for (const auto& row : s.Servers) EXPECT_GT(row.DelayMs, 0) << row.ID;
  // Every server was probed through its own bridge.
  EXPECT_EQ(rig.Site().requests("/generate_204"), 3);

  auto down = Curl(socksProxy(s), rig.Site().url("/bytes/300000"));
  ASSERT_TRUE(down.success()) << down.err;
  EXPECT_EQ(down.out, testkit::PatternBytes(300000));
  auto hello = Curl(httpProxy(s), rig.Site().url("/hello"));
  ASSERT_TRUE(hello.success()) << hello.err;
  EXPECT_EQ(hello.out, testkit::kSiteHello);
  // Through the server in use only; the others saw nothing but their probe.
  EXPECT_GE(a.Counters().bytes_to_clients, 300000u);
  EXPECT_LT(b.Counters().bytes_to_clients, 1000u);
  EXPECT_LT(c.Counters().bytes_to_clients, 1000u);

  ASSERT_EQ(rig.Engine().Stop(), nullptr);
  s = rig.Engine().Status();
  EXPECT_EQ(s.State, "disconnected");
  EXPECT_FALSE(rig.Engine().Running());
  EXPECT_EQ(s.SocksPort, 0);
  EXPECT_EQ(s.ServerID, "");
  EXPECT_EQ(s.Servers.size(), 3u);  // the rows of the last run stay
  EXPECT_FALSE(Curl(socksProxy(core::Status{.SocksPort = port}), rig.Site().url("/hello")).success());
}

}  // namespace
}  // namespace velkin::enginetest
