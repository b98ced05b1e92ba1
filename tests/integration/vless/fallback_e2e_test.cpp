// The engine falls back from UDP to TCP end to end: Hysteria2 test servers
// and a VLESS + REALITY + Vision test server, UDP to the Hysteria2 servers
// dropped (their refuse switch), two failing rounds, the warning line, traffic
// over VLESS, and back to Hysteria2 once UDP answers again. The monitor's
// rounds come when the test moves the engine's clock.
#include <gtest/gtest.h>

#include "tests/integration/engine/rig.h"
#include "tests/integration/vless/rig.h"
#include "testing/ports/ports.h"

namespace velkin::enginetest {
namespace {

using proxy::testing::RealityRig;

sub::Server vlessRecord(const RealityRig& r) {
  sub::Server s;
  s.ID = "vl-00000000aa";
  s.Name = "Compat";
  s.Location = "Amsterdam";
  s.Protocol = "vless";
  s.Host = "127.0.0.1";
  s.Port = r.server->port();
  s.UUID = proxy::testing::kUserId;
  s.Flow = "xtls-rprx-vision";
  s.Security = "reality";
  s.SNI = proxy::testing::kRealityName;
  s.PublicKey = r.publicKey;
  s.Fingerprint = "chrome";
  s.Network = "tcp";
  return s;
}

bool logged(core::Engine& e, const std::string& level, const std::string& msg) {
  for (const auto& l : e.Log()->Lines(1000)) {
    if (l.Level == level && l.Msg == msg) return true;
  }
  return false;
}

TEST(FallbackE2E, UdpBlockedFallsBackToVlessAndReturns) {
  Rig rig;
  auto& a = rig.AddServer();
  auto& b = rig.AddServer();
  RealityRig reality;
  ASSERT_TRUE(reality.server);
  int port = testing::PeerPortPair();
  auto profile = ProfileOf({Hy2Record(a, "hy2-000000000a", "Fast A", "Amsterdam"),
                            Hy2Record(b, "hy2-000000000b", "Fast B", "Amsterdam"), vlessRecord(reality)});
  ASSERT_EQ(rig.Engine().Start(profile, TestConfig(port, rig.ProbeURL())), nullptr);
  ASSERT_EQ(AwaitState(rig.Engine(), "connected"), "connected");
  EXPECT_EQ(rig.Engine().Status().ServerID, "hy2-000000000a");
  ASSERT_TRUE(rig.Clock().AwaitWait("monitor", 300s, 20000ms));
  std::string socks = base::Sprintf("socks5h://127.0.0.1:%d", port);

  // The network drops UDP: round one fails, the server stays.
  a.SetRefuse(true);
  b.SetRefuse(true);
  ASSERT_TRUE(rig.NextRound(1s));
  EXPECT_EQ(rig.Engine().Status().ServerID, "hy2-000000000a");
  EXPECT_FALSE(logged(rig.Engine(), "warning", "fast mode (UDP) unreachable for 2 rounds: using compatibility mode (TCP)"));
  // Round two: fallen back. The next full round is due 600 s after the last one.
  ASSERT_TRUE(rig.NextRound(299s));
  core::Status s = rig.Engine().Status();
  EXPECT_EQ(s.State, "connected");
  EXPECT_EQ(s.ServerID, "vl-00000000aa");
  EXPECT_EQ(s.Protocol, "vless");
  EXPECT_TRUE(logged(rig.Engine(), "warning", "fast mode (UDP) unreachable for 2 rounds: using compatibility mode (TCP)"));

  uint64_t before = reality.counters().requests;
  auto down = Curl(socks, rig.Site().url("/bytes/300000"));
  ASSERT_TRUE(down.success()) << down.err;
  EXPECT_EQ(down.out, testkit::PatternBytes(300000));
  EXPECT_GT(reality.counters().requests, before);
  EXPECT_EQ(reality.counters().visionRequests, reality.counters().requests);

  // UDP works again: the full round finds it and the best UDP server takes over.
  a.SetRefuse(false);
  b.SetRefuse(false);
  ASSERT_TRUE(rig.NextRound(300s));
  s = rig.Engine().Status();
  EXPECT_EQ(s.Protocol, "hysteria2");
  ASSERT_TRUE(s.ServerID == "hy2-000000000a" || s.ServerID == "hy2-000000000b") << s.ServerID;
  EXPECT_TRUE(logged(rig.Engine(), "info", "fast mode (UDP) is back"));
  auto& inUse = s.ServerID == "hy2-000000000a" ? a : b;
  before = reality.counters().requests;
  uint64_t toClients = inUse.Counters().bytes_to_clients;
  auto again = Curl(socks, rig.Site().url("/bytes/100000"));
  ASSERT_TRUE(again.success()) << again.err;
  EXPECT_GE(inUse.Counters().bytes_to_clients, toClients + 100000);
  EXPECT_EQ(reality.counters().requests, before);
}

}  // namespace
}  // namespace velkin::enginetest
