// The "tun" inbound on a real TUN interface, in namespaces of the test's own:
// a device whose physical link leads through a router to a web site. The core
// runs inside the device's namespace; curl there, with no proxy settings,
// reaches the site through the TUN.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "base/format.h"
#include "proxy/instance.h"
#include "proxy/tun/routing.h"
#include "testing/ports/ports.h"
#include "testing/testkit/eventually.h"
#include "testing/testkit/netns.h"
#include "testing/testkit/process.h"
#include "testing/testkit/tempdir.h"

namespace velkin::proxy {
namespace {

using namespace std::chrono_literals;
using testkit::NetNs;

// device --(phys)-- router --- site (web server)
class TunNet : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    device = NetNs::Create(&why);
    if (!device) GTEST_SKIP() << why;
    router = NetNs::Create(&why);
    site = NetNs::Create(&why);
    ASSERT_TRUE(router && site) << why;
    tunName = base::Sprintf("vt%d", getpid() % 100000);
    up = testkit::Connect(router.get(), device.get());
    ASSERT_TRUE(up.ok) << up.error;
    phys = up.bIf;
    siteLink = testkit::Connect(router.get(), site.get());
    ASSERT_TRUE(siteLink.ok) << siteLink.error;
    ASSERT_EQ(router->Shell("sysctl -qw net.ipv4.ip_forward=1").status, 0);
    siteIp = siteLink.b;
    dir.write("file", std::string(4 << 20, 'x'));
    webPort = velkin::testing::PeerPort();
    web = std::make_unique<testkit::Child>(
        site->Exec({"python3", "-m", "http.server", std::to_string(webPort), "--bind", siteIp, "--directory",
                    dir.file("")}),
        dir.file("web.log"));
    ASSERT_TRUE(testkit::Eventually([&] { return fetch(2).status == 0; }, 15s)) << "web site not up";
  }

  void TearDown() override {
    if (inst) closeCore();
  }

  // curl inside the device namespace; its status and the byte count.
  testkit::ShellResult fetch(int seconds = 10) {
    return device->Shell(base::Sprintf("curl -s -o /dev/null -w '%%{size_download}' --max-time %d http://%s:%d/file",
                                       seconds, siteIp, webPort));
  }

  std::string config(const std::string& extraTun = "", const std::string& outbound = "") {
    std::string direct = base::Sprintf(
        R"({"tag":"direct","protocol":"freedom","streamSettings":{"sockopt":{"interface":"%s"}}})", phys);
    return base::Sprintf(R"({
      "log": {"loglevel": "debug"},
      "inbounds": [{"tag": "tun-in", "protocol": "tun", "port": 0,
        "settings": {"name": "%s", "mtu": 1500, "autoSystemRoutingTable": ["0.0.0.0/0"],
                     "autoOutboundsInterface": "%s" %s}}],
      "outbounds": [%s, {"tag":"block","protocol":"blackhole"}],
      "routing": {"rules": [{"type": "field", "network": "tcp,udp", "outboundTag": "%s"}]},
      "stats": {},
      "policy": {"system": {"statsOutboundUplink": true, "statsOutboundDownlink": true}}
    })",
                         tunName, phys, extraTun, outbound.empty() ? direct : outbound + "," + direct,
                         outbound.empty() ? "direct" : "upstream");
  }

  void startCore(const std::string& cfg) {
    bool joined = device->RunInside([&] {
      auto r = Instance::Create(cfg);
      ASSERT_TRUE(r.ok()) << base::Text(r.error());
      inst = std::move(*r);
      Err e = inst->start();
      ASSERT_EQ(e, nullptr) << base::Text(e);
    });
    ASSERT_TRUE(joined);
    ASSERT_TRUE(inst && inst->running());
  }
  void closeCore() {
    device->RunInside([&] { inst->close(); });
    inst.reset();
  }

  std::string rules() { return device->Shell("ip rule list; ip -6 rule list").out; }
  std::string table() { return device->Shell(base::Sprintf("ip route show table %d; ip -6 route show table %d 2>/dev/null", tun::kTable, tun::kTable)).out; }

  std::unique_ptr<NetNs> device, router, site;
  testkit::Link up, siteLink;
  std::string tunName, phys, siteIp;
  testkit::TempDir dir;
  int webPort = 0;
  std::unique_ptr<testkit::Child> web;
  std::unique_ptr<Instance> inst;
};

TEST_F(TunNet, CarriesTcpToTheSiteAndLeavesNothingBehind) {
  startCore(config());
  EXPECT_NE(rules().find("lookup 7617"), std::string::npos) << rules();
  auto r = fetch();
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::to_string(4 << 20));
  // The bytes went through the core's outbound, not past it.
  auto t = testkit::EventuallyEq([&] { return inst->traffic("direct")->downlink >= (4u << 20); }, true, 5s);
  EXPECT_TRUE(t);
  closeCore();
  EXPECT_NE(device->Shell("ip link show " + tunName + " 2>&1").status, 0) << "the interface is still there";
  EXPECT_EQ(rules().find("7617"), std::string::npos) << rules();
  EXPECT_EQ(table(), "");
  // Direct traffic works again, by the host's own routes.
  r = fetch();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::to_string(4 << 20));
}

}  // namespace
}  // namespace velkin::proxy
