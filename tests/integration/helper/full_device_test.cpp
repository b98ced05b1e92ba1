// Full-device mode end to end, in network namespaces of the test's own: a device
// whose one physical link leads to a network with the rig's Hysteria2 servers
// and its web site. The helper daemon runs as root in the device's namespace
// with "-owner" a test user; velkin-cli runs as that user (setpriv with a user
// ID that no account of this machine has, so nothing of the system's users is
// touched) and connects through the daemon; curl and DNS lookups on the device
// use no proxy settings at all.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/format.h"
#include "engine/remote/client.h"
#include "engine/remote/test_daemon.h"
#include "engine/sub/parse.h"
#include "testing/e2erig/rig.h"
#include "testing/testkit/eventually.h"
#include "testing/testkit/process.h"
#include "testing/testkit/tempdir.h"

namespace velkin {
namespace {

namespace fs = std::filesystem;
using base::Json;
using namespace std::chrono_literals;

// A user ID without an account on this machine.
uid_t unusedUid() {
  for (uid_t uid = 61000; uid < 62000; ++uid) {
    if (!::getpwuid(uid)) return uid;
  }
  return 0;
}

// The resolver the device's programs ask: an address no host has, so only the
// core (the TUN's port-53 rule) can answer.
constexpr const char* kResolver = "198.51.100.53";

class FullDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::IsRoot()) GTEST_SKIP() << "full-device mode needs root (TUN, routes, namespaces, other users)";
    e2e::RigOptions o;
    o.workDir = dir_.file("rig");
    o.servers = {{"DE 1 · Germany", "Germany"}, {"NL 1 · Netherlands", "Netherlands"}};
    o.device = true;
    std::string why;
    rig_ = e2e::Rig::Start(o, &why);
    ASSERT_NE(rig_, nullptr) << why;
    uid_ = unusedUid();
    ASSERT_NE(uid_, 0u);

    // The device's resolver, as `ip netns exec` shows /etc/resolv.conf to the
    // daemon and to the programs there.
    netnsEtc_ = "/etc/netns/" + rig_->device()->name();
    fs::create_directories(netnsEtc_);
    std::ofstream(netnsEtc_ + "/resolv.conf") << "nameserver " << kResolver << "\n";

    // The user's state folder with the rig's settings, fake DNS on.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    Json settings = e2e::ClientSettings();
    settings["net"]["fakeDns"] = true;
    settings["net"]["chinaDirect"] = false;
    fs::create_directories(dir_.file("user/xdg/velkin"));
    fs::create_directories(dir_.file("user/home"));
    ASSERT_EQ(base::WriteFileAtomic(dir_.file("user/xdg/velkin/settings.json"), base::Dump(settings)), nullptr);
    ASSERT_EQ(testkit::RunCommand({"chown", "-R", std::to_string(uid_), dir_.file("user")}), 0);
  }

  void TearDown() override {
    cli_.reset();
    daemon_.reset();
    if (!netnsEtc_.empty()) fs::remove_all(netnsEtc_);
  }

  std::string sock() const { return dir_.file("helper.sock"); }
  std::string daemonLog() const { return dir_.file("helper-" + std::to_string(daemonStarts_) + ".log"); }
  std::string cliLog() const { return dir_.file("cli-" + std::to_string(cliStarts_) + ".log"); }

  void startDaemon() {
    ++daemonStarts_;
    daemon_ = std::make_unique<testkit::Child>(
        rig_->device()->Exec({VELKIN_HELPER_PATH, "-socket", sock(), "-owner", std::to_string(uid_), "-state",
                              dir_.file("helper-state")}),
        daemonLog());
    ASSERT_TRUE(testkit::Eventually(
        [&] { return testkit::ReadFile(daemonLog()).find("listening on") != std::string::npos; }, 15s))
        << testkit::ReadFile(daemonLog());
  }

  // `velkin-cli up` in full-device mode as the test user.
  void startCli() {
    ++cliStarts_;
    cli_ = std::make_unique<testkit::Child>(
        std::vector<std::string>{"setpriv", "--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(uid_),
                                 "--clear-groups", "--", "env", "-i", "HOME=" + dir_.file("user/home"),
                                 "XDG_DATA_HOME=" + dir_.file("user/xdg"), "PATH=/usr/bin:/bin", VELKIN_CLI_PATH,
                                 "up", "--mode", "tun", "--link", rig_->subscriptionURL(), "--probe-url",
                                 rig_->probeURL(), "--helper", sock()},
        cliLog());
  }
  bool cliShows(const std::string& text, std::chrono::milliseconds within = 60s) {
    return testkit::Eventually([&] { return testkit::ReadFile(cliLog()).find(text) != std::string::npos; }, within);
  }
  void connectCli() {
    startCli();
    ASSERT_TRUE(cliShows(" connected  ")) << testkit::ReadFile(cliLog()) << testkit::ReadFile(daemonLog());
  }

  // Runs on the device.
  testkit::ShellResult device(const std::string& command) { return rig_->device()->Shell(command); }
  testkit::ShellResult curl(const std::string& path, int seconds = 10) {
    return device(base::Sprintf("curl -s --max-time %d %s", seconds, rig_->site().url(path)));
  }
  // The address the site saw the request come from, or "" when none came.
  std::string cameFrom() {
    auto r = curl("/from");
    const std::string prefix = "This request came from ";
    if (r.status != 0 || r.out.rfind(prefix, 0) != 0) return "";
    std::string ip = r.out.substr(prefix.size());
    while (!ip.empty() && (ip.back() == '\n' || ip.back() == '.')) ip.pop_back();
    return ip;
  }
  bool isServer(const std::string& ip) const {
    for (size_t i = 0; i < rig_->serverCount(); ++i) {
      if (rig_->address(i) == ip) return true;
    }
    return false;
  }
  uint64_t bytesToClients() {
    uint64_t sum = 0;
    for (size_t i = 0; i < rig_->serverCount(); ++i) sum += rig_->counters(i).value_or(e2e::ServerCounters{}).bytesToClients;
    return sum;
  }

  // What full-device mode puts on the device: the interface, policy rules, routes.
  std::string tunnelTraces() {
    std::string traces;
    if (auto l = device("ip -o link show | grep -o 'utun[0-9]*'"); !l.out.empty()) traces += "links: " + l.out;
    if (auto r = device("ip rule show | grep -E '^76[0-9][0-9]:'"); !r.out.empty()) traces += "rules: " + r.out;
    if (auto t = device("ip route show table 7617"); !t.out.empty()) traces += "routes: " + t.out;
    return traces;
  }

  testkit::TempDir dir_{"velkin-full-device"};
  std::unique_ptr<e2e::Rig> rig_;
  uid_t uid_ = 0;
  std::string netnsEtc_;
  std::unique_ptr<testkit::Child> daemon_, cli_;
  int daemonStarts_ = 0, cliStarts_ = 0;
};

TEST_F(FullDevice, TheWholeDeviceGoesThroughTheTunnel) {
  const std::string deviceIp = rig_->deviceLink().b;
  ASSERT_EQ(cameFrom(), deviceIp) << "before: the site is reached directly";
  startDaemon();
  connectCli();

  // Plain curl, no proxy: the site sees a server's address, and the server
  // counted the bytes.
  const std::string from = cameFrom();
  EXPECT_TRUE(isServer(from)) << "came from " << from;
  const uint64_t before = bytesToClients();
  auto body = device(base::Sprintf("curl -s --max-time 20 -o /dev/null -w '%%{size_download}' %s",
                                   rig_->site().url("/bytes/2000000")));
  EXPECT_EQ(body.out, "2000000");
  EXPECT_GE(bytesToClients() - before, 2000000u);

  // A lookup on the device is answered by the core (its fake DNS pool).
  auto dns = device("getent ahostsv4 www.velkin-e2e.test | head -1");
  EXPECT_EQ(dns.out.rfind("198.1", 0), 0u) << dns.out;
  EXPECT_NE(tunnelTraces().find("links: utun9"), std::string::npos) << tunnelTraces();

  // Disconnect: nothing of the tunnel stays, and direct traffic works again.
  ::kill(cli_->pid(), SIGTERM);
  EXPECT_EQ(cli_->wait(30s), 0) << testkit::ReadFile(cliLog());
  EXPECT_EQ(tunnelTraces(), "");
  EXPECT_EQ(cameFrom(), deviceIp);

  // SIGTERM to the daemon while connected: no routes, no socket file.
  connectCli();
  EXPECT_TRUE(isServer(cameFrom()));
  ::kill(daemon_->pid(), SIGTERM);
  EXPECT_EQ(daemon_->wait(30s), 0) << testkit::ReadFile(daemonLog());
  EXPECT_EQ(tunnelTraces(), "");
  EXPECT_FALSE(fs::exists(sock()));
  EXPECT_EQ(cameFrom(), deviceIp);
}

// The daemon crashes while connected: the client shows "no_route" with
// "helper_unavailable"; the restarted daemon cleans up what the crash left, and
// the next connect works again.
TEST_F(FullDevice, DaemonRestartedMidRun) {
  startDaemon();
  connectCli();
  ::kill(daemon_->pid(), SIGKILL);
  daemon_->wait(10s);
  EXPECT_TRUE(cliShows(" no_route ", 20s)) << testkit::ReadFile(cliLog());
  EXPECT_TRUE(cliShows("[helper_unavailable", 1s)) << testkit::ReadFile(cliLog());
  EXPECT_NE(tunnelTraces().find("rules: "), std::string::npos) << "a crash leaves the rules";

  startDaemon();
  EXPECT_EQ(tunnelTraces(), "") << "cleaned up at start";
  // The client's next status reaches the new daemon, which runs no tunnel.
  EXPECT_EQ(cli_->wait(30s), 1) << testkit::ReadFile(cliLog());
  connectCli();
  EXPECT_TRUE(isServer(cameFrom()));
}

// Another user than the owner is refused, even when the socket's mode lets
// them in.
TEST_F(FullDevice, OnlyTheOwnerIsServed) {
  startDaemon();
  ASSERT_EQ(::chmod(sock().c_str(), 0666), 0);
  EXPECT_EQ(remote::RequestAs(uid_, sock(), R"({"method":"hello"})"), R"({"ok":true,"version":1})");
  EXPECT_EQ(remote::RequestAs(uid_ + 1, sock(), R"({"method":"hello"})"), "");
  EXPECT_NE(testkit::ReadFile(daemonLog()).find(base::Sprintf("refused a connection from uid %d", uid_ + 1)),
            std::string::npos);
}

// The kill switch: with it on, a tunnel that is wanted but has no working
// server (or no daemon) lets nothing out by the physical link; with it off,
// traffic that the rules send direct still goes.
TEST_F(FullDevice, KillSwitch) {
  const std::string siteHost = rig_->site().url("").substr(7, rig_->site().url("").rfind(':') - 7);
  struct Case {
    bool killSwitch;
    bool crashDaemon;  // else: every server stops
    bool leaves;       // the site is reached by the physical link meanwhile
  };
  const Case cases[] = {{true, false, false}, {false, false, true}, {true, true, false}, {false, true, true}};
  auto body = sub::ParseBody(rig_->link(0) + "\n" + rig_->link(1) + "\n", {});
  ASSERT_TRUE(body.ok()) << base::Text(body.error());
  auto profile = std::make_shared<const sub::Profile>(std::move(*body));
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "kill switch " << c.killSwitch << (c.crashDaemon ? ", daemon crashed" : ", servers down"));
    startDaemon();
    auto client = remote::Client::ForSocket(sock(), nullptr);
    core::Config cfg;
    cfg.Net = xcfg::DefaultSettings("tun");
    cfg.Net.BypassLAN = false;
    cfg.Net.ChinaDirect = false;
    // The site's port goes direct from the TUN; the probes go through the servers.
    cfg.Net.Rules = {{"port", std::to_string(rig_->site().port()), "direct"}};
    cfg.ProbeURL = rig_->probeURL();
    cfg.KillSwitch = c.killSwitch;
    ASSERT_EQ(client->Start(profile, cfg), nullptr);
    ASSERT_EQ(testkit::EventuallyEq([&] { return client->Status().State; }, std::string("connected"), 30s),
              "connected");
    ASSERT_EQ(cameFrom(), rig_->deviceLink().b) << "the rule sends the site direct";

    if (c.crashDaemon) {
      ::kill(daemon_->pid(), SIGKILL);
      daemon_->wait(10s);
    } else {
      for (size_t i = 0; i < rig_->serverCount(); ++i) rig_->stopServer(i);
      client->TestNow();
      ASSERT_TRUE(testkit::Eventually(
          [&] {
            const std::string s = client->Status().State;
            return s == core::kStateReconnecting || s == core::kStateNoRoute;
          },
          30s));
    }

    // What leaves by the physical link towards the site while curl tries
    // (each packet written as it comes, so stopping the capture loses none).
    fs::remove(dir_.file("capture.log"));
    testkit::Child capture(rig_->device()->Exec({"tcpdump", "-i", rig_->deviceLink().bIf, "-n", "--immediate-mode",
                                                 "-U", "-w", dir_.file("capture.pcap"), "host", siteHost}),
                           dir_.file("capture.log"));
    ASSERT_TRUE(testkit::Eventually(
        [&] { return testkit::ReadFile(dir_.file("capture.log")).find("listening on") != std::string::npos; }, 10s));
    auto r = curl("/from", 3);
    capture.stop();
    auto packets = testkit::RunShell("tcpdump -n -r " + dir_.file("capture.pcap") + " 2>/dev/null | wc -l");
    EXPECT_EQ(r.status == 0, c.leaves) << r.out;
    EXPECT_EQ(std::stoi(packets.out) > 0, c.leaves) << packets.out;

    // The user's disconnect (or the restarted daemon) restores normal routing.
    if (c.crashDaemon) {
      startDaemon();
    } else {
      ASSERT_EQ(client->Stop(), nullptr);
    }
    EXPECT_EQ(tunnelTraces(), "");
    EXPECT_EQ(cameFrom(), rig_->deviceLink().b);
    ::kill(daemon_->pid(), SIGTERM);
    EXPECT_EQ(daemon_->wait(30s), 0);
    if (!c.crashDaemon) {
      std::string why;
      for (size_t i = 0; i < rig_->serverCount(); ++i) ASSERT_TRUE(rig_->startServer(i, &why)) << why;
    }
  }
}

}  // namespace
}  // namespace velkin
