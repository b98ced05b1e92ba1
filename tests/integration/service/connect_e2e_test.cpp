// Connecting through the library with real servers: traffic through both local
// ports, what the snapshot shows of it, choosing servers, and servers that go
// away or refuse the account.
#include <thread>

#include "tests/integration/service/service_e2e.h"

namespace velkin::e2e {
namespace {

constexpr const char* kCameFrom = "This request came from ";

TEST_F(ServiceE2E, ConnectCarriesTrafficThroughBothPorts) {
  if (!startRig()) GTEST_SKIP() << why_;
  signIn();
  connectAndWait();

  // The first server of the subscription is in use, measured.
  Json st = status();
  EXPECT_EQ(st["serverId"], idOf("DE 1 · Germany")) << st;
  EXPECT_EQ(st["serverName"], "DE 1 · Germany");
  EXPECT_EQ(st["location"], "Germany");
  EXPECT_EQ(st["protocol"], "hysteria2");
  EXPECT_GT(st.value("delayMs", 0), 0);
  EXPECT_EQ(st["socksPort"], port_);
  EXPECT_EQ(st["httpPort"], port_ + 1);
  // Every server was probed through its own outbound (hopping and Salamander too).
  ASSERT_EQ(st["servers"].size(), 3u);
  for (const Json& row : st["servers"]) EXPECT_GT(row.value("delayMs", 0), 0) << row;

  for (const std::string& proxy : {socks(), http()}) {
    CurlResult page = Curl(proxy, rig_->site().url("/from"));
    EXPECT_EQ(page.status, 0) << proxy;
    EXPECT_NE(page.body.find(kCameFrom + rig_->address(0) + "."), std::string::npos) << proxy << ": " << page.body;
  }
}

TEST_F(ServiceE2E, SnapshotCountsTheBytesMoved) {
  if (!startRig()) GTEST_SKIP() << why_;
  signIn();
  connectAndWait();

  // Totals: the bytes of a download, within one tick of the statistics.
  const uint64_t before = status().value("downTotal", uint64_t{0});
  constexpr uint64_t kBytes = 8'000'000;
  CurlResult got = Curl(socks(), rig_->site().url("/bytes/" + std::to_string(kBytes)), 30s, "-o /dev/null");
  ASSERT_EQ(got.status, 0);
  Json st = awaitStatus([&](const Json& s) { return s.value("downTotal", uint64_t{0}) >= before + kBytes; }, 3s);
  const uint64_t moved = st.value("downTotal", uint64_t{0}) - before;
  EXPECT_GE(moved, kBytes);
  EXPECT_LE(moved, kBytes + 256 * 1024) << "headers and probes only";
  EXPECT_GT(st.value("upTotal", uint64_t{0}), 0u);

  // Rates: a download that the site paces at 1 MB/s shows about that rate while it runs.
  uint64_t maxDown = 0;
  std::thread paced(
      [&] { (void)Curl(socks(), rig_->site().url("/bytes/3000000?rate=1000000"), 30s, "-o /dev/null"); });
  (void)testkit::Eventually(
      [&] {
        maxDown = std::max(maxDown, status().value("downBps", uint64_t{0}));
        return false;  // sample the whole window
      },
      2500ms);
  paced.join();
  EXPECT_GT(maxDown, 500'000u);
  EXPECT_LT(maxDown, 2'000'000u);
}

TEST_F(ServiceE2E, SelectPinsAServerAndALocation) {
  if (!startRig()) GTEST_SKIP() << why_;
  signIn();
  connectAndWait();
  const std::string nl = idOf("NL 1 · Netherlands");

  // A pinned server is used at once.
  EXPECT_EQ(call("select", {{"serverId", nl}, {"location", ""}}), (Json{{"ok", true}}));
  Json st = awaitStatus([&](const Json& s) { return s.value("serverId", "") == nl; }, 5s);
  EXPECT_EQ(st["serverId"], nl);
  EXPECT_EQ(st["location"], "Netherlands");
  CurlResult page = Curl(socks(), rig_->site().url("/from"));
  EXPECT_NE(page.body.find(kCameFrom + rig_->address(2) + "."), std::string::npos) << page.body;
  EXPECT_EQ(lib_->Result("snapshot")["settings"]["pinnedServer"], nl);

  // A pinned location takes effect with the next round.
  EXPECT_EQ(call("select", {{"serverId", ""}, {"location", "Germany"}}), (Json{{"ok", true}}));
  EXPECT_EQ(call("testNow"), (Json{{"ok", true}}));
  st = awaitStatus([&](const Json& s) { return s.value("location", "") == "Germany"; }, 15s);
  EXPECT_EQ(st["location"], "Germany") << st;
  page = Curl(socks(), rig_->site().url("/from"));
  EXPECT_NE(page.body.find(kCameFrom + rig_->address(0) + "."), std::string::npos) << page.body;

  // Both empty: automatic again.
  EXPECT_EQ(call("select", Json::object()), (Json{{"ok", true}}));
  Json settings = lib_->Result("snapshot")["settings"];
  EXPECT_EQ(settings["pinnedServer"], "");
  EXPECT_EQ(settings["pinnedLocation"], "");
}

TEST_F(ServiceE2E, ServerInUseGoesAway) {
  if (!startRig()) GTEST_SKIP() << why_;
  signIn();
  connectAndWait();
  const std::string first = status()["serverId"];
  ASSERT_EQ(first, idOf("DE 1 · Germany"));

  // The next round finds it gone and moves to another server.
  rig_->stopServer(0);
  EXPECT_EQ(call("testNow"), (Json{{"ok", true}}));
  Json st = awaitStatus(
      [&](const Json& s) { return s.value("serverId", "") != first && s.value("state", "") == "connected"; }, 20s);
  ASSERT_NE(st["serverId"], first) << st;
  EXPECT_EQ(st["state"], "connected");
  CurlResult page = Curl(socks(), rig_->site().url("/from"));
  EXPECT_EQ(page.status, 0);
  EXPECT_EQ(page.body.find(kCameFrom + rig_->address(0) + ".") == std::string::npos,
            st["serverId"] == idOf("NL 1 · Netherlands"))
      << "the page names the address of the server now in use: " << page.body;

  // Every server gone: "reconnecting"; one back: "connected" on it. (These stop
  // as an operator stops them, so that the clients learn it now rather than at
  // their idle time-out.)
  rig_->stopServer(1, false);
  rig_->stopServer(2, false);
  EXPECT_EQ(call("testNow"), (Json{{"ok", true}}));
  st = awaitState("reconnecting", 20s);
  ASSERT_EQ(st["state"], "reconnecting") << st;
  ASSERT_TRUE(rig_->startServer(2, &why_)) << why_;
  st = awaitState("connected", 30s);
  EXPECT_EQ(st["state"], "connected") << st;
  EXPECT_EQ(st["serverId"], idOf("NL 1 · Netherlands"));
  page = Curl(socks(), rig_->site().url("/from"));
  EXPECT_NE(page.body.find(kCameFrom + rig_->address(2) + "."), std::string::npos) << page.body;
}

TEST_F(ServiceE2E, EveryServerRefusingTheAccountIsNoRoute) {
  std::vector<Hy2Spec> servers = ThreeServers();
  for (Hy2Spec& s : servers) s.linkPassword = "an-account-they-do-not-know";
  if (!startRig(servers)) GTEST_SKIP() << why_;
  signIn();
  ASSERT_EQ(call("connect"), (Json{{"ok", true}}));
  Json st = awaitState("no_route", 20s);
  EXPECT_EQ(st["state"], "no_route") << st;
  EXPECT_EQ(st["error"], "auth_rejected");
  EXPECT_EQ(st["errorText"], "server refused this account");
  for (const Json& row : st["servers"]) EXPECT_EQ(row["delayMs"], -1) << row;
}

}  // namespace
}  // namespace velkin::e2e
