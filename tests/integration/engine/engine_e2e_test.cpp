// The engine end to end: real bridges to Hysteria2 test servers, probes to a
// local site, traffic from curl and raw clients through the local ports, and
// the monitor's rounds when the test moves the clock.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "base/format.h"
#include "engine/core/start_error.h"
#include "net/run.h"
#include "proxy/geo/geo_file.h"
#include "testing/ports/ports.h"
#include "testing/testkit/eventually.h"
#include "testing/testkit/sockets.h"
#include "testing/testkit/socks5.h"
#include "testing/testkit/tempdir.h"
#include "tests/integration/engine/rig.h"

namespace velkin::enginetest {
namespace {

using base::Err;
using base::Text;

constexpr const char* kA = "hy2-000000000a";
constexpr const char* kB = "hy2-000000000b";
constexpr const char* kC = "hy2-000000000c";

std::string socksProxy(int port) { return base::Sprintf("socks5h://127.0.0.1:%d", port); }
std::string httpProxy(int port) { return base::Sprintf("http://127.0.0.1:%d", port); }

bool hasLine(core::Engine& e, const std::string& level, const std::string& msg) {
  auto lines = e.Log()->Lines(0);
  return std::any_of(lines.begin(), lines.end(), [&](const logbuf::Line& l) { return l.Level == level && l.Msg == msg; });
}

bool hasLineContaining(core::Engine& e, const std::string& text) {
  auto lines = e.Log()->Lines(0);
  return std::any_of(lines.begin(), lines.end(), [&](const logbuf::Line& l) { return l.Msg.find(text) != std::string::npos; });
}

int rowDelay(const core::Status& s, const std::string& id) {
  for (const auto& r : s.Servers) {
    if (r.ID == id) return r.DelayMs;
  }
  return -100;
}

// Three servers in two locations; the engine started on them and connected.
class Connected : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 3; i++) servers_.push_back(&rig_.AddServer());
    port_ = testing::PeerPortPair();
    profile_ = ProfileOf({Hy2Record(*servers_[0], kA, "Alpha", "Amsterdam"),
                          Hy2Record(*servers_[1], kB, "Beta", "Amsterdam"),
                          Hy2Record(*servers_[2], kC, "Gamma", "Berlin")});
  }
  void start(core::Config cfg) {
    ASSERT_EQ(rig_.Engine().Start(profile_, std::move(cfg)), nullptr);
    ASSERT_EQ(AwaitState(rig_.Engine(), "connected"), "connected");
    ASSERT_TRUE(rig_.Clock().AwaitWait("monitor", 300s, 10000ms));
  }
  void start() { start(TestConfig(port_, rig_.ProbeURL())); }
  core::Status status() { return rig_.Engine().Status(); }
  // Fetches through the local SOCKS port; the body.
  std::string fetch(const std::string& path) {
    auto r = Curl(socksProxy(port_), rig_.Site().url(path));
    EXPECT_TRUE(r.success()) << r.err;
    return r.out;
  }

  Rig rig_;
  std::vector<testing::Hy2Server*> servers_;
  int port_ = 0;
  sub::ProfilePtr profile_;
};

TEST_F(Connected, CarriesTrafficThroughTheServerInUseOnBothPorts) {
  start();
  core::Status s = status();
  EXPECT_TRUE(rig_.Engine().Running());
  EXPECT_EQ(s.SocksPort, port_);
  EXPECT_EQ(s.HTTPPort, port_ + 1);
  EXPECT_EQ(s.ServerID, kA);
  EXPECT_EQ(s.ServerName, "Alpha");
  EXPECT_EQ(s.Location, "Amsterdam");
  EXPECT_EQ(s.Protocol, "hysteria2");
  EXPECT_EQ(s.Error, "");
  EXPECT_GT(s.DelayMs, 0);
  EXPECT_EQ(s.DelayMs, rowDelay(s, kA));
  EXPECT_GT(s.Since, 0);
  EXPECT_FALSE(s.Testing);
  ASSERT_EQ(s.Servers.size(), 3u);
  for (const auto& row : s.Servers) EXPECT_GT(row.DelayMs, 0) << row.ID;
  // Every server was probed once, through its own bridge.
  EXPECT_EQ(rig_.Site().requests("/generate_204"), 3);
  for (auto* srv : servers_) EXPECT_EQ(srv->Counters().tcp_requests, 1u);
  EXPECT_TRUE(hasLine(rig_.Engine(), "info",
                      base::Sprintf("engine started: 3 servers, mode proxy, socks %d http %d, bind \"\"", port_,
                                    port_ + 1)));
  EXPECT_TRUE(hasLine(rig_.Engine(), "info", "using server hy2-000000000a (Amsterdam, hysteria2)"));
  EXPECT_TRUE(hasLine(rig_.Engine(), "info", "state connected"));

  // The first tick sets the totals only; the next ones the rates.
  ASSERT_TRUE(rig_.Clock().AwaitWait("stats", 1s, 5000ms));
  rig_.Clock().Advance(1s);
  ASSERT_TRUE(rig_.Clock().AwaitWait("stats", 1s, 5000ms));
  uint64_t down0 = status().DownTotal, up0 = status().UpTotal;
  EXPECT_GT(down0, 0u);  // the probes' answers
  EXPECT_EQ(status().DownBps, 0u);

  EXPECT_EQ(fetch("/bytes/300000"), testkit::PatternBytes(300000));
  testkit::TempDir tmp{"engine-upload"};
  std::string body = testkit::PatternBytes(200000);
  auto up = Curl(httpProxy(port_ + 1), rig_.Site().url("/upload"), {"--data-binary", "@" + tmp.write("up", body)});
  ASSERT_TRUE(up.success()) << up.err;
  EXPECT_EQ(up.out, "200000");
  // Only through the server in use; the others saw nothing but their probe.
  EXPECT_GE(servers_[0]->Counters().bytes_to_clients, 300000u);
  EXPECT_GE(servers_[0]->Counters().bytes_from_clients, 200000u);
  EXPECT_EQ(servers_[1]->Counters().tcp_requests, 1u);
  EXPECT_EQ(servers_[2]->Counters().tcp_requests, 1u);

  // A tick two seconds later: totals match the bytes moved, rates are per second.
  rig_.Clock().Advance(2s);
  ASSERT_TRUE(rig_.Clock().AwaitWait("stats", 1s, 5000ms));
  s = status();
  uint64_t down = s.DownTotal - down0, upBytes = s.UpTotal - up0;
  EXPECT_GE(down, 300000u);
  EXPECT_LT(down, 300000u + 4096) << "the bodies and their headers, nothing more";
  EXPECT_GE(upBytes, 200000u);
  EXPECT_LT(upBytes, 200000u + 4096);
  EXPECT_EQ(s.DownBps, down / 2);
  EXPECT_EQ(s.UpBps, upBytes / 2);

  ASSERT_EQ(rig_.Engine().Stop(), nullptr);
  s = status();
  EXPECT_EQ(s.State, "disconnected");
  EXPECT_FALSE(rig_.Engine().Running());
  EXPECT_EQ(s.SocksPort, 0);
  EXPECT_EQ(s.HTTPPort, 0);
  EXPECT_EQ(s.ServerID, "");
  EXPECT_EQ(s.DelayMs, 0);
  EXPECT_EQ(s.UpBps, 0u);
  EXPECT_EQ(s.Servers.size(), 3u);        // the rows of the last run stay
  EXPECT_EQ(s.DownTotal, down0 + down);  // and its totals
  EXPECT_TRUE(hasLine(rig_.Engine(), "info", "engine stopped"));
  EXPECT_FALSE(Curl(socksProxy(port_), rig_.Site().url("/hello")).success());
  EXPECT_EQ(rig_.Engine().Stop(), nullptr);  // nothing left to stop
}

TEST_F(Connected, SelectPinsAServerAtOnceAndALocationAtTheNextRound) {
  start();
  rig_.Engine().Select(kC, "");
  EXPECT_EQ(status().ServerID, kC);
  EXPECT_EQ(status().Location, "Berlin");
  fetch("/bytes/50000");
  EXPECT_GE(servers_[2]->Counters().bytes_to_clients, 50000u);
  // The kick runs a round, which keeps the pinned server.
  ASSERT_TRUE(rig_.Clock().AwaitWait("monitor", 300s, 10000ms));
  ASSERT_TRUE(testkit::Eventually([&] { return rig_.Site().requests("/generate_204") == 6; }));
  ASSERT_TRUE(rig_.Clock().AwaitWait("monitor", 300s, 10000ms));
  EXPECT_EQ(status().ServerID, kC);

  // A location alone: nothing changes until the next round, which probes only there.
  int probes = rig_.Site().requests("/generate_204");
  rig_.Engine().Select("", "Amsterdam");
  EXPECT_EQ(status().ServerID, kC);
  // The faster of the two there.
  ASSERT_TRUE(testkit::Eventually([&] { return status().Location == "Amsterdam"; }));
  std::string now = status().ServerID;
  EXPECT_TRUE(now == kA || now == kB) << now;
  ASSERT_TRUE(rig_.Clock().AwaitWait("monitor", 300s, 10000ms));
  EXPECT_EQ(rig_.Site().requests("/generate_204"), probes + 2);
  auto* inUse = now == kA ? servers_[0] : servers_[1];
  uint64_t before = inUse->Counters().bytes_to_clients;
  fetch("/bytes/50000");
  EXPECT_GE(inUse->Counters().bytes_to_clients, before + 50000);
}

TEST_F(Connected, ASlowServerLosesToTheChallengerAfterTwoRounds) {
  // B is the one fast server, so it is the best of both rounds.
  servers_[0]->SetDelay(250ms);
  servers_[2]->SetDelay(250ms);
  start();
  // Round one: B is more than 100 ms faster, but only once.
  core::Status s = status();
  EXPECT_EQ(s.ServerID, kA);
  EXPECT_GE(rowDelay(s, kA), 250);
  EXPECT_LT(rowDelay(s, kB), 150);
  // Round two: again, and B takes over.
  ASSERT_TRUE(rig_.NextRound(300s));
  s = status();
  EXPECT_EQ(s.ServerID, kB);
  EXPECT_EQ(s.State, "connected");
  EXPECT_TRUE(hasLine(rig_.Engine(), "info", "using server hy2-000000000b (Amsterdam, hysteria2)"));
  fetch("/hello");
  EXPECT_EQ(servers_[1]->Counters().tcp_requests, 3u);  // two probes and the fetch
}

TEST_F(Connected, TheServerInUseGoneReconnectsThenMovesOn) {
  start();
  int64_t since = status().Since;
  // A goes away while B and C refuse to carry anything: no server works.
  servers_[1]->SetRefuse(true);
  servers_[2]->SetRefuse(true);
  servers_[0]->Stop();
  rig_.Engine().TestNow();
  ASSERT_TRUE(rig_.Clock().AwaitWait("monitor", 1s, 20000ms));
  core::Status s = status();
  EXPECT_EQ(s.State, "reconnecting");
  EXPECT_EQ(s.Error, "");
  EXPECT_EQ(s.ServerID, kA);  // kept while nothing better answers
  EXPECT_EQ(s.Since, since);  // still counted from when it connected
  EXPECT_EQ(rowDelay(s, kA), -1);
  EXPECT_EQ(rowDelay(s, kB), -1);
  // B is back: the next round, a second later, moves to it.
  servers_[1]->SetRefuse(false);
  ASSERT_TRUE(rig_.NextRound(300s));
  s = status();
  EXPECT_EQ(s.State, "connected");
  EXPECT_EQ(s.ServerID, kB);
  EXPECT_GT(s.Since, 0);
  EXPECT_EQ(fetch("/hello"), testkit::kSiteHello);
}

TEST_F(Connected, ReloadAddsAndRemovesServersWithoutCuttingTheOnesThatStay) {
  start();
  testkit::EchoServer echo;
  testkit::Socks5Client held(port_);
  ASSERT_EQ(held.open(testkit::kSocks5Connect, echo.address()).substr(0, 2), std::string("\x05\x00", 2));
  ASSERT_TRUE(held.send("before"));
  ASSERT_EQ(held.recv(6), "before");

  auto& d = rig_.AddServer();
  auto next = ProfileOf({Hy2Record(*servers_[0], kA, "Alpha", "Amsterdam"),
                         Hy2Record(d, "hy2-000000000d", "Delta", "Berlin")});
  ASSERT_EQ(rig_.Engine().Reload(next), nullptr);
  core::Status s = status();
  ASSERT_EQ(s.Servers.size(), 2u);
  EXPECT_EQ(s.Servers[1].ID, "hy2-000000000d");
  EXPECT_EQ(s.Servers[1].DelayMs, 0);  // not probed yet
  EXPECT_EQ(s.ServerID, kA);
  EXPECT_TRUE(hasLine(rig_.Engine(), "info", "removed server hy2-000000000b"));
  EXPECT_TRUE(hasLine(rig_.Engine(), "info", "removed server hy2-000000000c"));
  EXPECT_TRUE(hasLine(rig_.Engine(), "info", "added server hy2-000000000d"));
  // The connection on the server that stays goes on.
  ASSERT_TRUE(held.send("after"));
  EXPECT_EQ(held.recv(5), "after");
  // The reload woke the monitor: the new server is measured.
  ASSERT_TRUE(testkit::Eventually([&] { return rowDelay(status(), "hy2-000000000d") > 0; }, 10000ms));
  EXPECT_EQ(d.Counters().tcp_requests, 1u);

  // A reload that drops the server in use makes the first of the rest current at once.
  ASSERT_EQ(rig_.Engine().Reload(ProfileOf({Hy2Record(d, "hy2-000000000d", "Delta", "Berlin")})), nullptr);
  EXPECT_EQ(status().ServerID, "hy2-000000000d");
  EXPECT_EQ(fetch("/hello"), testkit::kSiteHello);

  // A placeholder changes nothing.
  auto placeholder = std::make_shared<sub::Profile>();
  placeholder->Placeholder = true;
  Err err = rig_.Engine().Reload(placeholder);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(Text(err), "expired: new profile has no servers");
  EXPECT_EQ(status().Servers.size(), 1u);
}

TEST(EngineE2E, EveryServerRefusingTheAccountIsNoRouteAtOnce) {
  Rig rig;
  auto& a = rig.AddServer();
  auto& b = rig.AddServer();
  auto profile = ProfileOf({Hy2Record(a, kA, "Alpha", "Amsterdam", "not-the-password"),
                            Hy2Record(b, kB, "Beta", "Berlin", "not-the-password")});
  ASSERT_EQ(rig.Engine().Start(profile, TestConfig(testing::PeerPortPair(), rig.ProbeURL())), nullptr);
  ASSERT_TRUE(rig.Clock().AwaitWait("monitor", 1s, 20000ms));
  core::Status s = rig.Engine().Status();
  EXPECT_EQ(s.State, "no_route");
  EXPECT_EQ(s.Error, "auth_rejected");
  EXPECT_EQ(s.ErrorText, "server refused this account");
  EXPECT_EQ(a.Counters().auth_rejected, 1u);
  EXPECT_TRUE(hasLine(rig.Engine(), "info", "state no_route auth_rejected"));
}

TEST(EngineE2E, StartFailuresAndTheirCodes) {
  Rig rig;
  auto& a = rig.AddServer();
  auto profile = ProfileOf({Hy2Record(a, kA, "Alpha", "Amsterdam")});
  int port = testing::PeerPortPair();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto addr = testkit::Loopback(port + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  Err err = rig.Engine().Start(profile, TestConfig(port, rig.ProbeURL()));
  ::close(fd);
  ASSERT_NE(err, nullptr);
  std::string text = base::Sprintf("port_in_use: ports %d/%d are in use", port, port + 1);
  EXPECT_EQ(Text(err), text);
  ASSERT_NE(base::As<core::StartError>(err), nullptr);
  core::Status s = rig.Engine().Status();
  EXPECT_EQ(s.State, "disconnected");
  EXPECT_EQ(s.Error, "port_in_use");
  EXPECT_EQ(s.ErrorText, text);
  EXPECT_FALSE(rig.Engine().Running());
  int probe = testkit::ConnectTcp(port);
  EXPECT_EQ(probe, -1) << "nothing listens after a failed start";
  if (probe >= 0) ::close(probe);

  // Started, a second start changes nothing.
  ASSERT_EQ(rig.Engine().Start(profile, TestConfig(port, rig.ProbeURL())), nullptr);
  ASSERT_EQ(AwaitState(rig.Engine(), "connected"), "connected");
  err = rig.Engine().Start(ProfileOf({}), TestConfig(port + 10, rig.ProbeURL()));
  EXPECT_EQ(Text(err), "already running");
  EXPECT_EQ(rig.Engine().Status().SocksPort, port);
  EXPECT_EQ(rig.Engine().Status().State, "connected");
}

// Servers whose outbound the core cannot build, or builds only to fail every
// connection, leave the start and the other servers alone.
TEST(EngineE2E, AServerThatCannotBeUsedDoesNotFailTheStart) {
  Rig rig;
  auto& a = rig.AddServer();
  sub::Server badKey;
  badKey.ID = "vl-00000000k1";
  badKey.Name = "Bad key";
  badKey.Location = "Amsterdam";
  badKey.Protocol = "vless";
  badKey.Host = "127.0.0.1";
  badKey.Port = 443;
  badKey.UUID = "b831381d-6324-4d53-ad4f-8cda48b30811";
  badKey.Security = "reality";
  badKey.PublicKey = "not-a-key";
  sub::Server badPort = badKey;
  badPort.ID = "vl-00000000p1";
  badPort.Security = "none";
  badPort.Port = 70000;
  int port = testing::PeerPortPair();
  auto profile = ProfileOf({badKey, badPort, Hy2Record(a, kA, "Alpha", "Amsterdam")});
  ASSERT_EQ(rig.Engine().Start(profile, TestConfig(port, rig.ProbeURL())), nullptr);
  ASSERT_EQ(AwaitState(rig.Engine(), "connected"), "connected");
  ASSERT_TRUE(rig.Clock().AwaitWait("monitor", 300s, 10000ms));
  core::Status s = rig.Engine().Status();
  EXPECT_EQ(s.ServerID, kA);
  EXPECT_EQ(rowDelay(s, "vl-00000000k1"), -1);
  EXPECT_EQ(rowDelay(s, "vl-00000000p1"), -1);
  EXPECT_GT(rowDelay(s, kA), 0);
  EXPECT_TRUE(hasLineContaining(rig.Engine(), "server vl-00000000p1 cannot be used: "));
  EXPECT_TRUE(hasLineContaining(rig.Engine(), "probe vl-00000000k1 failed: "));
  EXPECT_TRUE(hasLineContaining(rig.Engine(), "publicKey"));
  auto r = Curl(socksProxy(port), rig.Site().url("/hello"));
  EXPECT_EQ(r.out, testkit::kSiteHello) << r.err;

  // Pinned, its connections fail with the reason.
  rig.Engine().Select("vl-00000000p1", "");
  EXPECT_FALSE(Curl(socksProxy(port), rig.Site().url("/hello")).success());

  // Added by a reload: logged, its row fails, the tunnel goes on.
  rig.Engine().Select("", "");
  sub::Server badPort2 = badPort;
  badPort2.ID = "vl-00000000p2";
  ASSERT_EQ(rig.Engine().Reload(ProfileOf({Hy2Record(a, kA, "Alpha", "Amsterdam"), badPort2})), nullptr);
  EXPECT_TRUE(hasLineContaining(rig.Engine(), "add server vl-00000000p2: "));
  ASSERT_TRUE(testkit::Eventually([&] { return rowDelay(rig.Engine().Status(), "vl-00000000p2") == -1; }, 10000ms));
  EXPECT_EQ(rig.Engine().Status().ServerID, kA);
}

TEST(EngineE2E, DialGoesThroughTheServerInUse) {
  Rig rig;
  auto& a = rig.AddServer();
  auto& b = rig.AddServer();
  auto profile = ProfileOf({Hy2Record(a, kA, "Alpha", "Amsterdam"), Hy2Record(b, kB, "Beta", "Berlin")});
  auto notConnected = net::RunSync(net::Background(), rig.Engine().Dial(net::Background(), "tcp", "127.0.0.1:80"));
  ASSERT_FALSE(notConnected);
  EXPECT_EQ(Text(notConnected.error()), "not connected");

  ASSERT_EQ(rig.Engine().Start(profile, TestConfig(testing::PeerPortPair(), rig.ProbeURL())), nullptr);
  ASSERT_EQ(AwaitState(rig.Engine(), "connected"), "connected");
  rig.Engine().Select(kB, "");
  // The selection's round is over before the counting starts.
  ASSERT_TRUE(testkit::Eventually([&] { return rig.Site().requests("/generate_204") == 4; }));
  ASSERT_TRUE(rig.Clock().AwaitWait("monitor", 300s, 10000ms));
  uint64_t aBefore = a.Counters().tcp_requests, bBefore = b.Counters().tcp_requests;
  testkit::EchoServer echo;
  auto stream = net::RunSync(net::Background(), rig.Engine().Dial(net::Background(), "ignored", echo.address()));
  ASSERT_TRUE(stream) << Text(stream.error());
  (*stream)->Close();
  EXPECT_EQ(testkit::EventuallyEq([&] { return echo.accepted(); }, 1), 1);
  EXPECT_EQ(b.Counters().tcp_requests, bBefore + 1);
  EXPECT_EQ(a.Counters().tcp_requests, aBefore);
}

// A subscription may list a server twice (same identity, same ID): it is one
// server with one bridge and one outbound, so the start goes on.
TEST(EngineE2E, AServerListedTwiceIsOneServer) {
  Rig rig;
  auto& a = rig.AddServer();
  auto& b = rig.AddServer();
  auto profile = ProfileOf({Hy2Record(a, kA, "Alpha", "Amsterdam"), Hy2Record(b, kB, "Beta", "Berlin"),
                            Hy2Record(a, kA, "Alpha", "Amsterdam")});
  ASSERT_EQ(rig.Engine().Start(profile, TestConfig(testing::PeerPortPair(), rig.ProbeURL())), nullptr);
  ASSERT_EQ(AwaitState(rig.Engine(), "connected"), "connected");
  ASSERT_TRUE(rig.Clock().AwaitWait("monitor", 300s, 10000ms));
  core::Status s = rig.Engine().Status();
  ASSERT_EQ(s.Servers.size(), 3u);  // the rows follow the subscription
  EXPECT_GT(s.Servers[2].DelayMs, 0);
  EXPECT_EQ(a.Counters().tcp_requests, 1u) << "probed once";
  EXPECT_EQ(a.Counters().handshakes, 1u) << "one bridge";
}

// The geo lists of GeoDir reach the core's routing: with "China direct" on, an
// address of geoip:cn goes direct. Here that list holds 127.0.0.0/8, so a
// connection to a loopback peer leaves without the server; without the files the
// list is empty (a warning, not a failed start) and the connection takes the server.
TEST(EngineE2E, GeoFilesDecideRoutingAndMissingOnesAreWarnings) {
  testkit::TempDir geo{"engine-geo"}, empty{"engine-geo-empty"};
  proxy::geo::IpRange loopback{std::string("\x7f\x00\x00\x00", 4), 8};
  geo.write("geoip.dat", proxy::geo::EncodeGeoIp({{"CN", {loopback}}}));
  geo.write("geosite.dat", proxy::geo::EncodeGeoSite({{"CN", {{proxy::geo::SiteDomain::RootDomain, "example.cn"}}}}));
  struct Case {
    const char* name;
    std::string dir;
    bool direct;  // the request left without the server
  } cases[] = {{"lists", geo.path(), true}, {"no files", empty.path(), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto& a = rig.AddServer();
    int port = testing::PeerPortPair();
    core::Config cfg = TestConfig(port, rig.ProbeURL());
    cfg.Net.ChinaDirect = true;
    cfg.GeoDir = c.dir;
    ASSERT_EQ(rig.Engine().Start(ProfileOf({Hy2Record(a, kA, "Alpha", "Amsterdam")}), cfg), nullptr);
    ASSERT_EQ(AwaitState(rig.Engine(), "connected"), "connected");
    // Plain bytes, so that routing goes by the address (an HTTP request would be
    // routed by the name its Host header gives).
    testkit::EchoServer echo;
    testkit::Socks5Client client(port);
    ASSERT_EQ(client.open(testkit::kSocks5Connect, echo.address()).substr(0, 2), std::string("\x05\x00", 2));
    ASSERT_TRUE(client.send("ping"));
    EXPECT_EQ(client.recv(4), "ping");
    EXPECT_EQ(a.Counters().tcp_requests, c.direct ? 1u : 2u) << "the probe, and the connection when proxied";
    EXPECT_EQ(hasLineContaining(rig.Engine(), "geosite.dat is missing"), !c.direct);
    EXPECT_EQ(hasLineContaining(rig.Engine(), "geoip.dat is missing"), !c.direct);
  }
}

}  // namespace
}  // namespace velkin::enginetest
