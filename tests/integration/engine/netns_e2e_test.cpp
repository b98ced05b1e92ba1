// The engine with servers at real addresses, as a subscription names them: each
// location is a network namespace of the test's own with its servers on its
// veth address; the web site (also the probe endpoint) is in this namespace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "testing/ports/ports.h"
#include "testing/testkit/eventually.h"
#include "testing/testkit/netns.h"
#include "testing/testkit/tempdir.h"
#include "tests/integration/engine/rig.h"

namespace velkin::enginetest {
namespace {

using base::Text;

struct Location {
  std::unique_ptr<testkit::NetNs> ns;
  testkit::Link link;
  std::vector<std::unique_ptr<testing::Hy2Server>> servers;
};

TEST(EngineNetNs, ServersInTwoLocationsCarryTheTraffic) {
  std::string why;
  Location amsterdam, berlin;
  for (Location* loc : {&amsterdam, &berlin}) {
    loc->ns = testkit::NetNs::Create(&why);
    if (!loc->ns) GTEST_SKIP() << why;
    loc->link = testkit::Connect(nullptr, loc->ns.get());
    ASSERT_TRUE(loc->link.ok) << loc->link.error;
  }
  auto start = [](Location& loc, int n) {
    ASSERT_TRUE(loc.ns->RunInside([&] {
      for (int i = 0; i < n; i++) {
        auto srv = testing::Hy2Server::Start({.ip = loc.link.b});
        ASSERT_TRUE(srv) << Text(srv.error());
        loc.servers.push_back(std::move(*srv));
      }
    }));
  };
  start(amsterdam, 2);
  start(berlin, 1);
  ASSERT_EQ(amsterdam.servers.size(), 2u);
  ASSERT_EQ(berlin.servers.size(), 1u);

  // The site listens on this namespace's end of the first link, which both
  // namespaces reach through their default routes.
  auto site = testkit::WebSite::Start(amsterdam.link.a, &why);
  ASSERT_NE(site, nullptr) << why;
  auto record = [](const testing::Hy2Server& srv, const std::string& ip, const char* id, const char* location) {
    sub::Server s = Hy2Record(srv, id, id, location);
    s.Host = ip;
    s.PinSHA256 = "";
    s.Insecure = true;  // the test certificate names 127.0.0.1, not the veth address
    return s;
  };
  auto profile = ProfileOf({record(*amsterdam.servers[0], amsterdam.link.b, "hy2-00000000a1", "Amsterdam"),
                            record(*amsterdam.servers[1], amsterdam.link.b, "hy2-00000000a2", "Amsterdam"),
                            record(*berlin.servers[0], berlin.link.b, "hy2-00000000b1", "Berlin")});
  auto clock = std::make_shared<core::ManualClock>();
  auto engine = core::Engine::New(core::EngineHooks{.clock = clock});
  int port = testing::PeerPortPair();
  ASSERT_EQ(engine->Start(profile, TestConfig(port, site->url("/generate_204"))), nullptr);
  ASSERT_EQ(AwaitState(*engine, "connected"), "connected");
  core::Status s = engine->Status();
  for (const auto& row : s.Servers) EXPECT_GT(row.DelayMs, 0) << row.ID;
  EXPECT_EQ(s.Location, "Amsterdam");

  std::string socks = base::Sprintf("socks5h://127.0.0.1:%d", port);
  auto r = Curl(socks, site->url("/bytes/100000"));
  ASSERT_TRUE(r.success()) << r.err;
  EXPECT_EQ(r.out, testkit::PatternBytes(100000));
  auto& inUse = s.ServerID == "hy2-00000000a1" ? *amsterdam.servers[0] : *amsterdam.servers[1];
  EXPECT_GE(inUse.Counters().bytes_to_clients, 100000u);

  engine->Select("", "Berlin");
  ASSERT_TRUE(testkit::Eventually([&] { return engine->Status().Location == "Berlin"; }, 10000ms));
  r = Curl(base::Sprintf("http://127.0.0.1:%d", port + 1), site->url("/bytes/50000"));
  ASSERT_TRUE(r.success()) << r.err;
  EXPECT_GE(berlin.servers[0]->Counters().bytes_to_clients, 50000u);
  ASSERT_EQ(engine->Stop(), nullptr);
}

// Full-device mode: the engine runs (in a namespace of its own, where its TUN
// interface and addresses harm nothing) on an open TUN descriptor; without a
// local port it opens no local proxy and never touches the system proxy.
TEST(EngineNetNs, TunModeWithoutALocalPortOpensNoPortAndNeverSetsTheSystemProxy) {
  std::string why;
  auto ns = testkit::NetNs::Create(&why);
  if (!ns) GTEST_SKIP() << why;
  auto link = testkit::Connect(nullptr, ns.get());
  ASSERT_TRUE(link.ok) << link.error;
  auto srv = testing::Hy2Server::Start({.ip = link.a});
  ASSERT_TRUE(srv) << Text(srv.error());
  auto site = testkit::WebSite::Start(link.a, &why);
  ASSERT_NE(site, nullptr) << why;
  sub::Server rec = Hy2Record(**srv, "hy2-00000000a1", "Alpha", "Amsterdam");
  rec.Host = link.a;
  rec.PinSHA256 = "";
  rec.Insecure = true;

  int sysProxyMade = 0;
  auto engine = core::Engine::New(core::EngineHooks{
      .clock = std::make_shared<core::ManualClock>(),
      .sysProxy = [&](std::string file, std::vector<std::string>) {
        sysProxyMade++;
        return sysproxy::NewManager(std::move(file), {});
      }});
  testkit::TempDir state{"engine-tun"};
  core::Config cfg = TestConfig(0, site->url("/generate_204"));
  cfg.Net.Mode = "tun";
  cfg.SystemProxy = true;
  cfg.StateDir = state.path();
  base::Err err;
  ASSERT_TRUE(ns->RunInside([&] {
    int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    ASSERT_EQ(::ioctl(fd, TUNSETIFF, &ifr), 0) << std::strerror(errno);
    cfg.TunFD = fd;
    err = engine->Start(ProfileOf({rec}), cfg);
  }));
  ASSERT_EQ(err, nullptr) << Text(err);
  ASSERT_EQ(AwaitState(*engine, "connected"), "connected");
  core::Status s = engine->Status();
  EXPECT_EQ(s.SocksPort, 0);
  EXPECT_EQ(s.HTTPPort, 0);
  EXPECT_EQ(sysProxyMade, 0);
  auto lines = engine->Log()->Lines(0);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const logbuf::Line& l) {
    return l.Msg == "engine started: 1 servers, mode tun, socks 0 http 0, bind \"\"";
  }));
  ASSERT_EQ(engine->Stop(), nullptr);
}

}  // namespace
}  // namespace velkin::enginetest
