// The system proxy through the library, against the real gsettings tool with its
// keyfile store in the test's own home: set while connected, restored on
// "disconnect", on `velkin-cli up`'s SIGTERM, and by the next "init" after a
// process was killed with it set; nothing set when the state folder cannot take
// the backup.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/files.h"
#include "testing/testkit/process.h"
#include "testing/testkit/sockets.h"
#include "tests/integration/service/service_e2e.h"

namespace velkin::e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* kGSettings = "/usr/bin/gsettings";
constexpr const char* kBackup = "sysproxy-backup.json";

class SystemProxyE2E : public ServiceE2E {
 protected:
  void SetUp() override {
    ServiceE2E::SetUp();
    if (!fs::exists(kGSettings)) GTEST_SKIP() << "no gsettings";
    // The library and every child inherit these: the keyfile store under the test's home.
    ::setenv("HOME", tmp_.file("home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", tmp_.file("home/config").c_str(), 1);
    ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
    if (get("org.gnome.system.proxy", "mode").empty()) GTEST_SKIP() << "no org.gnome.system.proxy schema";
    // The user's own proxy, which every restore must bring back.
    set("org.gnome.system.proxy", "mode", "'none'");
    set("org.gnome.system.proxy.http", "host", "'proxy.example.test'");
    set("org.gnome.system.proxy.http", "port", "3128");
  }

  static std::string get(const std::string& schema, const std::string& key) {
    testkit::ShellResult r = testkit::RunShell(std::string(kGSettings) + " get " + schema + " " + key);
    std::string out = r.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return r.status == 0 ? out : "";
  }
  static void set(const std::string& schema, const std::string& key, const std::string& value) {
    ASSERT_EQ(testkit::RunShell(std::string(kGSettings) + " set " + schema + " " + key + " \"" + value + "\"").status,
              0);
  }
  // The user's settings as they were before the tunnel.
  void expectUserProxy() {
    EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'none'");
    EXPECT_EQ(get("org.gnome.system.proxy.http", "host"), "'proxy.example.test'");
    EXPECT_EQ(get("org.gnome.system.proxy.http", "port"), "3128");
  }
  // Ours while the tunnel runs.
  void expectTunnelProxy() {
    EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'manual'");
    EXPECT_EQ(get("org.gnome.system.proxy.http", "host"), "'127.0.0.1'");
    EXPECT_EQ(get("org.gnome.system.proxy.http", "port"), std::to_string(port_ + 1));
    EXPECT_EQ(get("org.gnome.system.proxy.socks", "port"), std::to_string(port_));
  }
};

TEST_F(SystemProxyE2E, DisconnectRestoresIt) {
  if (!startRig()) GTEST_SKIP() << why_;
  signIn({{"systemProxy", true}});
  connectAndWait();
  expectTunnelProxy();
  EXPECT_TRUE(fs::exists(stateDir() + "/" + kBackup));

  EXPECT_EQ(call("disconnect"), (Json{{"ok", true}}));
  expectUserProxy();
  EXPECT_FALSE(fs::exists(stateDir() + "/" + kBackup));
  EXPECT_EQ(status()["state"], "disconnected");
}

// A state folder that cannot take the backup: "connect" fails with a clear
// error and leaves neither a system proxy nor a listener behind.
TEST_F(SystemProxyE2E, UnwritableStateFolderLeavesNothingHalfSet) {
  if (!startRig()) GTEST_SKIP() << why_;
  signIn({{"systemProxy", true}});
  // A folder where the backup's temporary file goes makes the write fail, also for root.
  fs::create_directory(stateDir() + "/" + kBackup + ".tmp");

  Json r = call("connect");
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["error"]["code"], "system_proxy") << r;
  EXPECT_NE(r["error"]["message"].get<std::string>().find(kBackup), std::string::npos) << r;
  expectUserProxy();
  Json st = status();
  EXPECT_EQ(st["state"], "disconnected");
  EXPECT_EQ(st["error"], "system_proxy");
  for (int port : {port_, port_ + 1}) {
    int fd = testkit::ConnectTcp(port, std::chrono::seconds(1));
    EXPECT_LT(fd, 0) << "port " << port << " still listens";
    if (fd >= 0) ::close(fd);
  }
}

// `velkin-cli up` as a user runs it: connected, stopped with SIGTERM (restored),
// then killed with the proxy set (restored by the next "init").
TEST_F(SystemProxyE2E, VelkinCliUpRestoresOnSigtermAndTheNextInitAfterAKill) {
  if (!startRig()) GTEST_SKIP() << why_;
  const std::string state = tmp_.file("xdg") + "/velkin";
  ASSERT_EQ(base::MakeDirs(state, 0700), nullptr);
  Json settings = ClientSettings();
  settings["systemProxy"] = true;
  ASSERT_EQ(base::writeJSON(state + "/settings.json", settings), nullptr);
  ::setenv("XDG_DATA_HOME", tmp_.file("xdg").c_str(), 1);
  ::setenv("VELKIN_LIB", VELKIN_LIB_PATH, 1);
  const std::vector<std::string> up{VELKIN_CLI_PATH, "up",          "--link",    rig_->subscriptionURL(),
                                    "--port",        std::to_string(port_),      "--probe-url",
                                    rig_->probeURL()};
  const std::string log = tmp_.file("up.log");
  auto output = [&] { return base::ReadFile(log).value_or(""); };

  {
    testkit::Child cli(up, log);
    ASSERT_TRUE(testkit::Eventually([&] { return output().find(" connected ") != std::string::npos; }, 30s))
        << output();
    EXPECT_NE(output().find("local proxies: socks5://127.0.0.1:" + std::to_string(port_) +
                            " http://127.0.0.1:" + std::to_string(port_ + 1) + "\n"),
              std::string::npos)
        << output();
    expectTunnelProxy();
    EXPECT_EQ(Curl(socks(), rig_->site().url("/from")).status, 0);
    ::kill(cli.pid(), SIGTERM);
    EXPECT_EQ(cli.wait(std::chrono::seconds(20)), 0) << output();
    EXPECT_NE(output().find("disconnected\n"), std::string::npos) << output();
    expectUserProxy();
  }

  {
    testkit::Child cli(up, log);
    ASSERT_TRUE(testkit::Eventually([&] { return fs::exists(state + "/" + kBackup); }, 30s)) << output();
    ASSERT_TRUE(testkit::Eventually([&] { return get("org.gnome.system.proxy", "mode") == "'manual'"; }, 10s));
    ::kill(cli.pid(), SIGKILL);
    EXPECT_EQ(cli.wait(std::chrono::seconds(10)), 128 + SIGKILL);
  }
  EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'manual'") << "left set by the killed process";
  ASSERT_EQ(lib_->Result("init", {{"dir", state}}), true);
  expectUserProxy();
  EXPECT_FALSE(fs::exists(state + "/" + kBackup));
}

}  // namespace
}  // namespace velkin::e2e
