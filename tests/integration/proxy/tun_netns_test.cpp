// The "tun" inbound on a real TUN interface, in namespaces of the test's own:
// a device whose physical link leads through a router to a web site. The core
// runs inside the device's namespace; curl there, with no proxy settings,
// reaches the site through the TUN.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <signal.h>

#include "base/format.h"
#include "proxy/dns/core_dns.h"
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
    if (!resolvConfDir.empty()) std::filesystem::remove_all(resolvConfDir);
  }

  // The device's resolver, as "ip netns exec" shows it to programs inside.
  void setResolver(const std::string& ip) {
    resolvConfDir = "/etc/netns/" + device->name();
    std::filesystem::create_directories(resolvConfDir);
    std::ofstream(resolvConfDir + "/resolv.conf") << "nameserver " << ip << "\n";
  }

  // A configuration shaped as the engine builds it for full-device mode: the
  // port-53 rule first, the core's own queries direct, the rest by `rest`.
  std::string dnsConfig(bool fake) {
    std::string direct = base::Sprintf(
        R"({"tag":"direct","protocol":"freedom","streamSettings":{"sockopt":{"interface":"%s"}}})", phys);
    return base::Sprintf(R"({
      "inbounds": [{"tag": "tun-in", "protocol": "tun", "port": 0,
        "sniffing": {"enabled": true, "destOverride": ["http", "tls", "quic"%s], "routeOnly": %s},
        "settings": {"name": "%s", "autoSystemRoutingTable": ["0.0.0.0/0", "%s/32"], "autoOutboundsInterface": "%s"}}],
      "outbounds": [%s, {"tag": "dns-out", "protocol": "dns"}],
      "routing": {"domainStrategy": "IPIfNonMatch", "rules": [
        {"type": "field", "inboundTag": ["tun-in"], "port": "53", "outboundTag": "dns-out"},
        {"type": "field", "inboundTag": ["dns-internal"], "outboundTag": "direct"},
        {"type": "field", "network": "tcp,udp", "outboundTag": "direct"}]},
      "dns": {"tag": "dns-internal", "queryStrategy": "UseIPv4", "servers": [%s"%s:%d"]}
      %s
    })",
                         fake ? ", \"fakedns\"" : "", fake ? "false" : "true", tunName, up.a, phys, direct,
                         fake ? "\"fakedns\", " : "", siteIp, dnsPort,
                         fake ? R"(, "fakedns": [{"ipPool": "198.18.0.0/15", "poolSize": 1000}])" : "");
  }

  void startDnsServer() {
    dnsPort = velkin::testing::PeerPort();
    dnsServer = std::make_unique<testkit::Child>(
        site->Exec({"python3", "tests/integration/proxy/dns_answer.py", siteIp, std::to_string(dnsPort), siteIp}),
        dir.file("dns.log"));
    ASSERT_TRUE(testkit::Eventually([&] { return testkit::ReadFile(dir.file("dns.log")).find("ready") != std::string::npos; }, 10s));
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

  void startCore(const std::string& cfg, bool withDns = false) {
    bool joined = device->RunInside([&] {
      Instance::Options opts;
      if (withDns) {
        auto d = dns::CoreDns::Build(cfg, nullptr);
        ASSERT_TRUE(d.ok()) << base::Text(d.error());
        coreDns = *d;
        opts.resolver = coreDns->client();
        opts.fakeDomain = coreDns->fakeDomain();
      }
      auto r = Instance::Create(cfg, opts);
      ASSERT_TRUE(r.ok()) << base::Text(r.error());
      inst = std::move(*r);
      if (coreDns) {
        coreDns->attach(*inst);
        ASSERT_EQ(inst->registerHandler(coreDns->outbound("dns-out")), nullptr);
      }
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
  std::shared_ptr<dns::CoreDns> coreDns;
  std::string resolvConfDir;
  int dnsPort = 0;
  std::unique_ptr<testkit::Child> dnsServer;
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

// The device's resolver is its router, on the link's own subnet: the host's
// route to it would win over the TUN's default route, so the resolver gets a
// route of its own into the TUN (as the daemon adds one per resolver).
TEST_F(TunNet, AnswersTheDevicesDnsQueriesThroughTheCore) {
  startDnsServer();
  setResolver(up.a);
  // Without the core, the router has no DNS server: no answer.
  EXPECT_NE(device->Shell("getent ahostsv4 site.test").status, 0);
  startCore(dnsConfig(false), true);
  auto r = device->Shell("getent ahostsv4 site.test");
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out.substr(0, r.out.find(' ')), siteIp);
  EXPECT_NE(testkit::ReadFile(dir.file("dns.log")).find("A site.test"), std::string::npos)
      << "the core asked the site's DNS server, bound to the physical link";
  auto web = device->Shell(base::Sprintf("curl -s -o /dev/null -w '%%{size_download}' --max-time 10 http://site.test:%d/file", webPort));
  EXPECT_EQ(web.status, 0);
  EXPECT_EQ(web.out, std::to_string(4 << 20));
}

TEST_F(TunNet, FakeDnsAnswersFromThePoolAndConnectsByName) {
  startDnsServer();
  setResolver(up.a);
  startCore(dnsConfig(true), true);
  auto r = device->Shell("getent ahostsv4 site.test");
  ASSERT_EQ(r.status, 0);
  std::string ip = r.out.substr(0, r.out.find(' '));
  EXPECT_EQ(ip.rfind("198.18.", 0), 0u) << ip;
  EXPECT_EQ(testkit::ReadFile(dir.file("dns.log")).find("A site.test"), std::string::npos)
      << "a fake answer needs no upstream";
  // The connection to the stand-in address reaches the site by its name.
  auto web = device->Shell(base::Sprintf("curl -s -o /dev/null -w '%%{size_download}' --max-time 10 http://site.test:%d/file", webPort));
  EXPECT_EQ(web.status, 0);
  EXPECT_EQ(web.out, std::to_string(4 << 20));
  EXPECT_NE(testkit::ReadFile(dir.file("dns.log")).find("A site.test"), std::string::npos)
      << "the core resolved the name for the outbound";
}

// A capture on the router's end of the device's physical link.
class Capture {
 public:
  Capture(const NetNs& ns, const std::string& ifname, const std::string& filter, const std::string& file,
          const std::string& log)
      : file_(file), log_(log) {
    child_ = std::make_unique<testkit::Child>(
        ns.Exec({"tcpdump", "-i", ifname, "-n", "-U", "-w", file, filter}), log);
    ready_ = testkit::Eventually([&] { return testkit::ReadFile(log).find("listening on") != std::string::npos; }, 10s);
  }
  bool ready() const { return ready_; }
  // Ends the capture; the packets it saw.
  int stop() {
    child_->stop();
    auto r = testkit::RunShell("tcpdump -n -r " + file_ + " 2>/dev/null | wc -l");
    return std::atoi(r.out.c_str());
  }

 private:
  std::string file_, log_;
  std::unique_ptr<testkit::Child> child_;
  bool ready_ = false;
};

// No server works (the outbound's SOCKS server is gone) and the kill switch
// holds: nothing reaches the site, neither while the core runs nor after it
// stopped, until the switch is released.
TEST_F(TunNet, KillSwitchKeepsTrafficOffThePhysicalLink) {
  if (!testkit::HaveProgram("tcpdump")) GTEST_SKIP() << "tcpdump is not installed";
  std::string dead = base::Sprintf(
      R"({"tag":"upstream","protocol":"socks","settings":{"address":"%s","port":1},"streamSettings":{"sockopt":{"interface":"%s"}}})",
      siteIp, phys);
  startCore(config("", dead));
  Err e;
  device->RunInside([&] { e = tun::EngageKillSwitch(phys); });
  ASSERT_EQ(e, nullptr) << base::Text(e);
  std::string filter = "host " + siteIp + " and port " + std::to_string(webPort);
  {
    Capture cap(*router, up.aIf, filter, dir.file("blocked.pcap"), dir.file("blocked.log"));
    ASSERT_TRUE(cap.ready());
    EXPECT_NE(fetch(3).status, 0) << "no server works: the connection fails";
    inst->setTunBlocked(true);
    EXPECT_NE(fetch(3).status, 0);
    closeCore();  // the engine stops or restarts: the TUN and its routes are gone
    EXPECT_NE(fetch(3).status, 0) << "the kill switch holds without the TUN";
    EXPECT_EQ(cap.stop(), 0) << "nothing went to the site";
  }
  // The core's own sockets, bound to the physical link, still pass (a
  // restarting engine probes its servers that way).
  auto bound = device->Shell(base::Sprintf("curl -s -o /dev/null --interface %s --max-time 5 http://%s:%d/file", phys,
                                           siteIp, webPort));
  EXPECT_EQ(bound.status, 0);
  // The user's "disconnect": normal routing again.
  device->RunInside([&] { e = tun::ReleaseKillSwitch(); });
  ASSERT_EQ(e, nullptr);
  Capture cap(*router, up.aIf, filter, dir.file("open.pcap"), dir.file("open.log"));
  ASSERT_TRUE(cap.ready());
  auto r = fetch();
  EXPECT_EQ(r.status, 0);
  EXPECT_GT(cap.stop(), 0) << "the capture sees the direct connection";
  EXPECT_EQ(rules().find("761"), std::string::npos) << rules();
}

// A run that dies leaves its rules (the kernel removes the interface and its
// routes with the last descriptor); the clean-up removes them, and the
// kill switch's too.
TEST_F(TunNet, CleanupRemovesWhatACrashedRunLeft) {
  dir.write("core.json", config());
  testkit::Child core(device->Exec({PROXY_RUN, dir.file("core.json")}), dir.file("core.log"));
  ASSERT_TRUE(testkit::Eventually([&] { return rules().find("lookup 7617") != std::string::npos; }, 10s)) << rules();
  Err e;
  device->RunInside([&] { e = tun::EngageKillSwitch(phys); });
  ASSERT_EQ(e, nullptr);
  kill(core.pid(), SIGKILL);
  ASSERT_GE(core.wait(10s), 0);
  EXPECT_NE(rules().find("lookup 7617"), std::string::npos) << "the crashed run's rules stay";
  EXPECT_NE(fetch(3).status, 0) << "and the kill switch with them";
  device->RunInside([&] { e = tun::CleanupStale(); });
  EXPECT_EQ(e, nullptr) << base::Text(e);
  EXPECT_EQ(rules().find("761"), std::string::npos) << rules();
  EXPECT_EQ(table(), "");
  auto r = fetch();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::to_string(4 << 20));
  // Nothing left to clean is no error.
  device->RunInside([&] { e = tun::CleanupStale(); });
  EXPECT_EQ(e, nullptr) << base::Text(e);
}

// With IPv6 not allowed, IPv6 is still routed into the TUN and blocked there:
// left outside, the device's IPv6 connections would pass the tunnel by.
TEST_F(TunNet, BlockedIPv6StaysInsideInsteadOfLeavingDirectly) {
  // IPv6 on both links, the router forwarding it.
  for (auto [ns, cmd] : std::vector<std::pair<NetNs*, std::string>>{
           {router.get(), "ip -6 addr add fd7a:1::1/64 dev " + up.aIf + " nodad"},
           {router.get(), "ip -6 addr add fd7a:2::1/64 dev " + siteLink.aIf + " nodad"},
           {router.get(), "sysctl -qw net.ipv6.conf.all.forwarding=1"},
           {device.get(), "ip -6 addr add fd7a:1::2/64 dev " + phys + " nodad"},
           {device.get(), "ip -6 route add default via fd7a:1::1"},
           {site.get(), "ip -6 addr add fd7a:2::2/64 dev " + siteLink.bIf + " nodad"},
           {site.get(), "ip -6 route add default via fd7a:2::1"}})
    ASSERT_EQ(ns->Shell(cmd).status, 0) << cmd;
  int port6 = velkin::testing::PeerPort();
  testkit::Child web6(site->Exec({"python3", "-m", "http.server", std::to_string(port6), "--bind", "fd7a:2::2",
                                  "--directory", dir.file("")}),
                      dir.file("web6.log"));
  auto fetch6 = [&](int seconds) {
    return device->Shell(base::Sprintf("curl -s -o /dev/null -w '%%{size_download}' --max-time %d http://[fd7a:2::2]:%d/file",
                                       seconds, port6));
  };
  ASSERT_TRUE(testkit::Eventually([&] { return fetch6(2).status == 0; }, 15s)) << "IPv6 site not up";

  // As the engine builds it with IPv6 off: both defaults routed in, "::/0" blocked.
  std::string direct = base::Sprintf(
      R"({"tag":"direct","protocol":"freedom","streamSettings":{"sockopt":{"interface":"%s"}}})", phys);
  startCore(base::Sprintf(R"({
      "inbounds": [{"tag": "tun-in", "protocol": "tun", "port": 0,
        "settings": {"name": "%s", "autoSystemRoutingTable": ["0.0.0.0/0", "::/0"], "autoOutboundsInterface": "%s"}}],
      "outbounds": [%s, {"tag": "block", "protocol": "blackhole"}],
      "routing": {"rules": [{"type": "field", "ip": ["::/0"], "outboundTag": "block"},
                            {"type": "field", "network": "tcp,udp", "outboundTag": "direct"}]}
    })",
                          tunName, phys, direct));
  EXPECT_NE(fetch6(3).status, 0) << "IPv6 reached the site past the tunnel";
  auto r = fetch();
  EXPECT_EQ(r.status, 0) << "IPv4 goes through the tunnel as before";
  EXPECT_EQ(r.out, std::to_string(4 << 20));
  closeCore();
  EXPECT_EQ(fetch6(5).status, 0) << "IPv6 works again without the tunnel";
}

}  // namespace
}  // namespace velkin::proxy
