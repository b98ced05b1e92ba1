// The engine and the system proxy: set while a tunnel runs, restored by Stop,
// repaired after a crash, and a start that cannot set it leaves nothing behind.
// Linux: real gsettings with the keyfile store in a temporary home; macOS: the
// networksetup stand-in of testing/fakemac.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/format.h"
#include "engine/netbind/route.h"
#include "testing/ports/ports.h"
#include "testing/testkit/sockets.h"
#include "testing/testkit/tempdir.h"
#include "tests/integration/engine/rig.h"

namespace velkin::enginetest {
namespace {

namespace fs = std::filesystem;
using base::Err;
using base::Text;

// Keeps the quotes gsettings prints around strings, so an empty string reads as '' while a failed
// call gives nothing at all. Checks therefore expect "'none'" for text but a bare "0" for numbers.
std::string gget(const std::string& schema, const std::string& key) {
  base::ProcessOptions o{.argv = {sysproxy::kGSettingsPath, "get", schema, key}};
  auto r = base::RunProcess(o);
  return r && r->success() ? std::string(netbind::Trim(r->out)) : "";
}

bool listening(int port) {
  int fd = testkit::ConnectTcp(port);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

// Each test gets a fresh home, state folder and rig, so no settings or backup carry over from one
// test to the next.
class SystemProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(sysproxy::kGSettingsPath)) GTEST_SKIP() << "no gsettings";
    // Home, config folder and backend must be set before the first gsettings call, or the tests
    // would read and change the desktop settings of whoever runs them.
    setenv("HOME", home_.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home_.path() + "/config").c_str(), 1);
    setenv("GSETTINGS_BACKEND", "keyfile", 1);
    // A new store reads 'none' from the schema's default; without the schema the call fails and
    // gget returns an empty string, which skips too. It also fixes the starting value that the
    // tests expect back after a restore.
    if (gget("org.gnome.system.proxy", "mode") != "'none'") GTEST_SKIP() << "no org.gnome.system.proxy schema";
    auto& srv = rig_.AddServer();
    auto rec = Hy2Record(srv, "hy2-000000000a", "Alpha", "Amsterdam");
    rec.Host = "localhost";  // a server's host is redacted from the log, and 127.0.0.1 is in the lines here
    profile_ = ProfileOf({rec});
    // The first port of the pair serves SOCKS and the next one HTTP, so 20000 would give HTTP on
    // 20001.
    port_ = testing::PeerPortPair();
    cfg_ = TestConfig(port_, rig_.ProbeURL());
    cfg_.SystemProxy = true;
    cfg_.StateDir = state_.path();
  }
  std::string backup() const { return state_.file(core::kSysProxyBackup); }

  // Members are destroyed in reverse order: the rig goes first and stops its engine while the
  // state folder with the backup and the home with the settings still exist.
  testkit::TempDir home_{"engine-sysproxy-home"};
  testkit::TempDir state_{"engine-sysproxy-state"};
  Rig rig_;
  sub::ProfilePtr profile_;
  int port_ = 0;
  core::Config cfg_;
};

TEST_F(SystemProxy, SetWhileRunningAndRestoredByStop) {
  ASSERT_EQ(rig_.Engine().Start(profile_, cfg_), nullptr);
  EXPECT_EQ(gget("org.gnome.system.proxy", "mode"), "'manual'");
  EXPECT_EQ(gget("org.gnome.system.proxy.http", "host"), "'127.0.0.1'");
  EXPECT_EQ(gget("org.gnome.system.proxy.http", "port"), std::to_string(port_ + 1));
  EXPECT_EQ(gget("org.gnome.system.proxy.https", "port"), std::to_string(port_ + 1));
  EXPECT_EQ(gget("org.gnome.system.proxy.socks", "port"), std::to_string(port_));
  // The backup has to be there for as long as the proxy is set, since it is what a later recovery
  // works from.
  EXPECT_TRUE(fs::exists(backup()));
  auto lines = rig_.Engine().Log()->Lines(0);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const logbuf::Line& l) {
    return l.Msg == base::Sprintf("system proxy set to 127.0.0.1:%d", port_ + 1);
  }));
  // What the desktop's programs now do: use the tunnel through the set proxy.
  ASSERT_EQ(AwaitState(rig_.Engine(), "connected"), "connected");
  auto r = Curl(base::Sprintf("http://127.0.0.1:%d", port_ + 1), rig_.Site().url("/hello"));
  EXPECT_EQ(r.out, testkit::kSiteHello) << r.err;

  ASSERT_EQ(rig_.Engine().Stop(), nullptr);
  EXPECT_EQ(gget("org.gnome.system.proxy", "mode"), "'none'");
  EXPECT_EQ(gget("org.gnome.system.proxy.http", "host"), "''");
  EXPECT_EQ(gget("org.gnome.system.proxy.socks", "port"), "0");
  EXPECT_FALSE(fs::exists(backup()));
}

TEST_F(SystemProxy, AStartThatCannotSetItLeavesNothingBehind) {
  // Each case breaks a different step. The second path lies below a regular file, so nothing can
  // be opened there. The memory backend keeps values only inside one gsettings process, so what
  // one call sets is gone for the next.
  struct Case {
    const char* name;
    std::string stateDir;
    const char* backend;  // the settings store
    const char* text;     // the start of the error after "system_proxy: "
  } cases[] = {
      {"no state folder", "", "keyfile", "stateDir required for system proxy"},
      {"a state folder that cannot be written", state_.write("a-file", "x") + "/state", "keyfile", "open "},
      {"a desktop whose settings keep nothing", state_.path(), "memory", sysproxy::kNoDesktopProxy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setenv("GSETTINGS_BACKEND", c.backend, 1);
    core::Config cfg = cfg_;
    cfg.StateDir = c.stateDir;
    Err err = rig_.Engine().Start(profile_, cfg);
    // Back to the keyfile store before any assertion can leave the loop body, and before gget
    // below: read through the memory backend, the mode would be 'none' whatever the failed start
    // had left in the real store.
    setenv("GSETTINGS_BACKEND", "keyfile", 1);
    ASSERT_NE(err, nullptr);
    // Searching backwards from position 0 can only match at the start, so this is a prefix check.
    // The path and system error that follow "open " are left free.
    EXPECT_EQ(Text(err).rfind(std::string("system_proxy: ") + c.text, 0), 0u) << Text(err);
    core::Status s = rig_.Engine().Status();
    EXPECT_EQ(s.State, "disconnected");
    EXPECT_EQ(s.Error, "system_proxy");
    EXPECT_EQ(s.ErrorText, Text(err));
    EXPECT_EQ(s.SocksPort, 0);
    EXPECT_FALSE(rig_.Engine().Running());
    // Both local ports must refuse, as a start that fails at the proxy step may not leave its
    // inbounds open.
    EXPECT_FALSE(listening(port_));
    EXPECT_FALSE(listening(port_ + 1));
    EXPECT_EQ(gget("org.gnome.system.proxy", "mode"), "'none'");
    EXPECT_FALSE(fs::exists(backup()));
  }
  // The same engine starts once the system proxy can be set.
  ASSERT_EQ(rig_.Engine().Start(profile_, cfg_), nullptr);
  // No Stop here: the rig's destructor ends this run.
  EXPECT_EQ(gget("org.gnome.system.proxy", "mode"), "'manual'");
}

TEST_F(SystemProxy, RecoveredAfterACrash) {
  // A run that set the system proxy and never restored it.
  {
    // Leaving the scope destroys the manager without a restore, which stands in for the crash; the
    // mode check after it confirms that the settings are still changed.
    auto crashed = sysproxy::NewManager(backup(), {});
    ASSERT_EQ(crashed->Set({.Host = "127.0.0.1", .HTTPPort = 17891, .SocksPort = 17890}), nullptr);
  }
  ASSERT_EQ(gget("org.gnome.system.proxy", "mode"), "'manual'");
  ASSERT_EQ(core::RecoverSystemProxy(state_.path()), nullptr);
  EXPECT_EQ(gget("org.gnome.system.proxy", "mode"), "'none'");
  EXPECT_EQ(gget("org.gnome.system.proxy.http", "port"), "8080");  // the schema's own default, as before
  EXPECT_FALSE(fs::exists(backup()));
  // Nothing to recover: no tool runs.
  EXPECT_EQ(core::RecoverSystemProxy(state_.path(), [](std::string file, std::vector<std::string>) {
              auto m = std::make_unique<sysproxy::GSettings>();
              m->StateFile = std::move(file);
              // Any attempt to run this path would fail, so a null error shows that a missing
              // backup ends the recovery before a tool is needed.
              m->GSettingsPath = "/nonexistent/gsettings";
              return m;
            }),
            nullptr);
}

// The macOS manager through the stand-in for networksetup: the engine points
// the default route's service at its ports and puts the user's settings back.
class MacSystemProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("FAKEMAC_DIR", fake_.path().c_str(), 1);
    fake_.write("order", "en0\t1\tWi-Fi\n");
    fake_.write("route_interface", "en0\n");
    fs::create_directories(fake_.path() + "/svc/Wi-Fi");
    // The lines are the on/off flag, host and port. The web proxy starts switched on with a user's
    // own values, so a restore has something real to bring back, while secure and socks start off
    // and empty.
    fake_.write("svc/Wi-Fi/web", "1\n10.0.0.5\n3128\n");
    fake_.write("svc/Wi-Fi/secure", "0\n\n0\n");
    fake_.write("svc/Wi-Fi/socks", "0\n\n0\n");
    fake_.write("svc/Wi-Fi/bypass", "*.corp\n");
    fake_.write("svc/Wi-Fi/autourl", "");
    fake_.write("svc/Wi-Fi/autoon", "0\n");
  }
  void TearDown() override { unsetenv("FAKEMAC_DIR"); }
  static core::SysProxyFactory factory() {
    return [](std::string file, std::vector<std::string> services) {
      // Resolved against the working directory, so the test must run from the folder that contains
      // testing/fakemac.
      std::string tools = fs::current_path() / "testing/fakemac";
      auto m = std::make_unique<sysproxy::NetworkSetup>();
      m->StateFile = std::move(file);
      m->Services = std::move(services);
      m->NetworkSetupPath = tools + "/networksetup";
      m->RoutePath = tools + "/route";
      return m;
    };
  }
  std::string svc(const std::string& file) { return testkit::ReadFile(fake_.file("svc/Wi-Fi/" + file)); }

  testkit::TempDir fake_{"engine-fakemac"};
  testkit::TempDir state_{"engine-fakemac-state"};
};

TEST_F(MacSystemProxy, SetWhileRunningAndRestoredByStopOrAfterACrash) {
  auto clock = std::make_shared<core::ManualClock>();
  auto site = testkit::WebSite::Start();
  auto srv = testing::Hy2Server::Start({});
  ASSERT_TRUE(srv) << Text(srv.error());
  // Built by hand instead of through Rig, whose constructor passes only a clock and leaves no way
  // to hand in the factory.
  auto engine = core::Engine::New(core::EngineHooks{.clock = clock, .sysProxy = factory()});
  int port = testing::PeerPortPair();
  core::Config cfg = TestConfig(port, site->url("/generate_204"));
  cfg.SystemProxy = true;
  cfg.StateDir = state_.path();
  auto profile = ProfileOf({Hy2Record(**srv, "hy2-000000000a", "Alpha", "Amsterdam")});

  ASSERT_EQ(engine->Start(profile, cfg), nullptr);
  EXPECT_EQ(svc("web"), base::Sprintf("1\n127.0.0.1\n%d\n", port + 1));
  EXPECT_EQ(svc("secure"), base::Sprintf("1\n127.0.0.1\n%d\n", port + 1));
  EXPECT_EQ(svc("socks"), base::Sprintf("1\n127.0.0.1\n%d\n", port));
  ASSERT_EQ(engine->Stop(), nullptr);
  EXPECT_EQ(svc("web"), "1\n10.0.0.5\n3128\n");
  // Only the flag returns to its old value: the host was empty before, yet the engine's address
  // and port remain in the switched-off entry.
  EXPECT_EQ(svc("socks"), "0\n127.0.0.1\n" + std::to_string(port) + "\n");  // switched off again
  EXPECT_EQ(svc("bypass"), "*.corp\n");
  EXPECT_FALSE(fs::exists(state_.file(core::kSysProxyBackup)));

  // A crash between set and restore: the next start of the service repairs it.
  {
    // Uses the same backup name in the same state folder as the engine, because RecoverSystemProxy
    // is given only the folder.
    auto crashed = factory()(state_.file(core::kSysProxyBackup), {});
    ASSERT_EQ(crashed->Set({.Host = "127.0.0.1", .HTTPPort = 17891, .SocksPort = 17890}), nullptr);
  }
  // Makes sure the crash really left the proxy changed; otherwise the check after the recovery
  // would pass without any repair.
  ASSERT_EQ(svc("web"), "1\n127.0.0.1\n17891\n");
  ASSERT_EQ(core::RecoverSystemProxy(state_.path(), factory()), nullptr);
  EXPECT_EQ(svc("web"), "1\n10.0.0.5\n3128\n");
  EXPECT_FALSE(fs::exists(state_.file(core::kSysProxyBackup)));
}

}  // namespace
}  // namespace velkin::enginetest
