#include "engine/sysproxy/sysproxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/testkit/tempdir.h"

namespace velkin::sysproxy {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::Text;
using Args = std::vector<std::string>;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

const char kRealOrder[] =
    "An asterisk (*) denotes that a network service is disabled.\n"
    "(1) USB 10/100/1000 LAN\n"
    "(Hardware Port: USB 10/100/1000 LAN, Device: en7)\n"
    "\n"
    "(2) Wi-Fi\n"
    "(Hardware Port: Wi-Fi, Device: en0)\n"
    "\n"
    "(*) Bluetooth PAN\n"
    "(Hardware Port: Bluetooth PAN, Device: en5)\n"
    "\n"
    "(3) *Old VPN\n"
    "(Hardware Port: Old VPN, Device: en6)\n"
    "\n"
    "(4) Thunderbolt Bridge\n"
    "(Hardware Port: Thunderbolt Bridge, Device: bridge0)\n";

TEST(ServiceForDevice, WalksTheServiceOrder) {
  struct Case {
    const char* device;
    const char* want;
  } cases[] = {
      {"en0", "Wi-Fi"},
      {"en7", "USB 10/100/1000 LAN"},
      {"bridge0", "Thunderbolt Bridge"},
      {"en5", ""},   // disabled: "(*)" in place of the number
      {"en6", ""},   // disabled: name starting with "*"
      {"en9", ""},   // nobody owns it
      {"en", ""},    // a prefix of a device is not the device
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serviceForDevice(kRealOrder, c.device), c.want) << c.device;
  }
  // A hardware line before any service name matches nothing.
  EXPECT_EQ(serviceForDevice("(Hardware Port: Wi-Fi, Device: en0)\n(1) Wi-Fi\n", "en0"), "");
  // Indentation and CRLF line ends are trimmed.
  EXPECT_EQ(serviceForDevice("  (1) Wi-Fi\r\n  (Hardware Port: Wi-Fi, Device: en0)\r\n", "en0"), "Wi-Fi");
}

TEST(ParseEndpoint, ReadsTheToolsKeyValueLines) {
  struct Case {
    const char* out;
    endpoint want;
  } cases[] = {
      {"Enabled: Yes\nServer: 10.0.0.5\nPort: 3128\nAuthenticated Proxy Enabled: 0\n", {true, "10.0.0.5", 3128}},
      {"Enabled: No\nServer: \nPort: 0\n", {false, "", 0}},
      {"Enabled: yes\nServer: h\nPort: 80x\n", {false, "h", 0}},       // only "Yes" is on; bad port is 0
      {"Server: [::1]:8\nPort:  99 \n", {false, "[::1]:8", 99}},      // split at the first colon
      {"** Error: The parameters were not valid.\n", {false, "", 0}},  // unknown keys ignored
  };
  for (const auto& c : cases) EXPECT_EQ(parseEndpoint(c.out), c.want) << c.out;
}

class NetworkSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("FAKEMAC_DIR", dir_.c_str(), 1);
    std::string tools = fs::current_path() / "testing/fakemac";
    m_.StateFile = dir_ + "/sysproxy-backup.json";
    m_.NetworkSetupPath = tools + "/networksetup";
    m_.RoutePath = tools + "/route";

    write("order", "en0\t1\tWi-Fi\nen7\t1\tEthernet\nen5\t0\tBluetooth PAN\n");
    writeProxies("Wi-Fi", userWifi());
    write("route_interface", "en0\n");
  }
  void TearDown() override {
    unsetenv("FAKEMAC_DIR");
  }

  // The user's own Wi-Fi settings before the engine touches anything.
  static Json userWifi() {
    return {{"web", {{"enabled", true}, {"server", "10.0.0.5"}, {"port", 3128}}},
            {"secure", {{"enabled", false}, {"server", "10.0.0.6"}, {"port", 3129}}},
            {"socks", {{"enabled", false}, {"server", ""}, {"port", 0}}},
            {"bypass", {"*.corp", "intranet"}},
            {"autoUrl", "http://wpad/proxy.pac"},
            {"autoOn", true}};
  }

  void write(const std::string& name, const std::string& data) {
    std::ofstream(dir_ + "/" + name) << data;
  }
  std::string read(const std::string& name) {
    std::ifstream f(dir_ + "/" + name);
    return std::string((std::istreambuf_iterator<char>(f)), {});
  }
  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // The stand-in's state of one service, in the shape of userWifi(); null when the
  // service was never touched.
  Json proxies(const std::string& svc) {
    std::string sd = dir_ + "/svc/" + svc;
    if (!fs::exists(sd)) return nullptr;
    Json p;
    for (const char* kind : {"web", "secure", "socks"}) {
      auto l = lines(read("svc/" + svc + "/" + kind));
      l.resize(3);
      p[kind] = {{"enabled", l[0] == "1"}, {"server", l[1]}, {"port", l[2].empty() ? 0 : std::stoi(l[2])}};
    }
    p["bypass"] = lines(read("svc/" + svc + "/bypass"));
    p["autoUrl"] = read("svc/" + svc + "/autourl");
    p["autoOn"] = read("svc/" + svc + "/autoon") == "1\n";
    return p;
  }
  void writeProxies(const std::string& svc, const Json& p) {
    fs::create_directories(dir_ + "/svc/" + svc);
    for (const char* kind : {"web", "secure", "socks"}) {
      const Json& e = p[kind];
      write("svc/" + svc + "/" + kind, std::string(e["enabled"] ? "1" : "0") + "\n" +
                                           e["server"].get<std::string>() + "\n" +
                                           std::to_string(e["port"].get<int>()) + "\n");
    }
    std::string bypass;
    for (const auto& d : p["bypass"]) bypass += d.get<std::string>() + "\n";
    write("svc/" + svc + "/bypass", bypass);
    write("svc/" + svc + "/autourl", p["autoUrl"].get<std::string>());
    write("svc/" + svc + "/autoon", p["autoOn"] ? "1\n" : "0\n");
  }
  std::vector<Args> calls() {
    std::vector<Args> out;
    for (const auto& line : lines(read("calls.log"))) {
      Args args;
      std::istringstream in(line);
      for (std::string a; std::getline(in, a, '\t');) args.push_back(a);
      out.push_back(args);
    }
    return out;
  }
  void clearCalls() { fs::remove(dir_ + "/calls.log"); }
  std::vector<std::string> flags() {
    std::vector<std::string> out;
    for (auto& c : calls()) out.push_back(c.empty() ? "" : c[0]);
    return out;
  }

  testkit::TempDir tmp_{"sysproxy-test"};
  const std::string dir_ = tmp_.path();
  NetworkSetup m_;
};

TEST_F(NetworkSetupTest, SetPointsTheServiceAtTheProxyAndRestoreBringsTheUserBack) {
  ASSERT_EQ(m_.Set({.Host = "127.0.0.1", .HTTPPort = 8080, .SocksPort = 1080}), nullptr);
  Json p = proxies("Wi-Fi");
  EXPECT_EQ(p["web"], Json({{"enabled", true}, {"server", "127.0.0.1"}, {"port", 8080}}));
  EXPECT_EQ(p["secure"], Json({{"enabled", true}, {"server", "127.0.0.1"}, {"port", 8080}}));
  EXPECT_EQ(p["socks"], Json({{"enabled", true}, {"server", "127.0.0.1"}, {"port", 1080}}));
  EXPECT_EQ(p["bypass"].get<Args>(), DefaultBypass());
  EXPECT_EQ(p["autoOn"], false);
  EXPECT_EQ(proxies("Ethernet"), nullptr) << "only the default route's service is touched";

  ASSERT_TRUE(m_.Pending());
  struct stat st;
  ASSERT_EQ(stat(m_.StateFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream f(m_.StateFile);
  std::string backup((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(backup,
            R"([{"service":"Wi-Fi","web":{"enabled":true,"server":"10.0.0.5","port":3128},)"
            R"("secure":{"enabled":false,"server":"10.0.0.6","port":3129},)"
            R"("socks":{"enabled":false,"server":"","port":0},"bypass":["*.corp","intranet"],)"
            R"("autoUrl":"http://wpad/proxy.pac","autoOn":true}])");

  ASSERT_EQ(m_.Restore(), nullptr);
  EXPECT_FALSE(m_.Pending());
  p = proxies("Wi-Fi");
  Json want = userWifi();
  EXPECT_EQ(p["web"], want["web"]);
  EXPECT_EQ(p["secure"], want["secure"]);
  EXPECT_EQ(p["socks"]["enabled"], false);  // a saved empty server is only switched off
  EXPECT_EQ(p["bypass"], want["bypass"]);
  EXPECT_EQ(p["autoUrl"], want["autoUrl"]);
  EXPECT_EQ(p["autoOn"], true);
}

TEST_F(NetworkSetupTest, ExactToolArgumentsOfSetAndRestore) {
  m_.Services = {"Wi-Fi"};
  ASSERT_EQ(m_.Set({.Host = "127.0.0.1", .HTTPPort = 8080, .SocksPort = 1080, .Bypass = {"a", "b"}}), nullptr);
  EXPECT_THAT(calls(), ElementsAre(Args{"-getwebproxy", "Wi-Fi"}, Args{"-getsecurewebproxy", "Wi-Fi"},
                                   Args{"-getsocksfirewallproxy", "Wi-Fi"},
                                   Args{"-getproxybypassdomains", "Wi-Fi"}, Args{"-getautoproxyurl", "Wi-Fi"},
                                   Args{"-setwebproxy", "Wi-Fi", "127.0.0.1", "8080"},
                                   Args{"-setwebproxystate", "Wi-Fi", "on"},
                                   Args{"-setsecurewebproxy", "Wi-Fi", "127.0.0.1", "8080"},
                                   Args{"-setsecurewebproxystate", "Wi-Fi", "on"},
                                   Args{"-setsocksfirewallproxy", "Wi-Fi", "127.0.0.1", "1080"},
                                   Args{"-setsocksfirewallproxystate", "Wi-Fi", "on"},
                                   Args{"-setproxybypassdomains", "Wi-Fi", "a", "b"},
                                   Args{"-setautoproxystate", "Wi-Fi", "off"}));
  clearCalls();
  ASSERT_EQ(m_.Restore(), nullptr);
  EXPECT_THAT(calls(), ElementsAre(Args{"-setwebproxy", "Wi-Fi", "10.0.0.5", "3128"},
                                   Args{"-setwebproxystate", "Wi-Fi", "on"},
                                   Args{"-setsecurewebproxy", "Wi-Fi", "10.0.0.6", "3129"},
                                   Args{"-setsecurewebproxystate", "Wi-Fi", "off"},
                                   Args{"-setsocksfirewallproxystate", "Wi-Fi", "off"},
                                   Args{"-setproxybypassdomains", "Wi-Fi", "*.corp", "intranet"},
                                   Args{"-setautoproxyurl", "Wi-Fi", "http://wpad/proxy.pac"},
                                   Args{"-setautoproxystate", "Wi-Fi", "on"}));
}

TEST_F(NetworkSetupTest, ServiceLookupFailuresChangeNothing) {
  struct Case {
    const char* routeDevice;  // empty: no default route
    const char* want;
  } cases[] = {
      {"en9", "no network service for en9"},
      {"en5", "no network service for en5"},  // the disabled service owns it
      {"", "no active network"},
  };
  for (const auto& c : cases) {
    write("route_interface", c.routeDevice);
    clearCalls();
    EXPECT_EQ(Text(m_.Set({.Host = "127.0.0.1", .HTTPPort = 8080})), c.want) << c.routeDevice;
    EXPECT_FALSE(m_.Pending());
    for (const auto& f : flags()) EXPECT_EQ(f, "-listnetworkserviceorder");
  }
}

TEST_F(NetworkSetupTest, SecondSetKeepsTheFirstBackup) {
  ASSERT_EQ(m_.Set({.Host = "127.0.0.1", .HTTPPort = 8080, .SocksPort = 1080}), nullptr);
  ASSERT_EQ(m_.Set({.Host = "127.0.0.1", .HTTPPort = 9090, .SocksPort = 9091}), nullptr);
  EXPECT_EQ(proxies("Wi-Fi")["web"]["port"], 9090);
  ASSERT_EQ(m_.Restore(), nullptr);
  EXPECT_EQ(proxies("Wi-Fi")["web"], userWifi()["web"]);
  EXPECT_EQ(proxies("Wi-Fi")["autoOn"], true);
}

TEST_F(NetworkSetupTest, NewManagerRestoresAfterACrash) {
  {
    NetworkSetup before = m_;
    ASSERT_EQ(before.Set({.Host = "127.0.0.1", .HTTPPort = 8080}), nullptr);
  }  // the process died here without restoring
  NetworkSetup after;
  after.StateFile = m_.StateFile;
  after.NetworkSetupPath = m_.NetworkSetupPath;
  after.RoutePath = m_.RoutePath;
  EXPECT_TRUE(after.Pending());
  ASSERT_EQ(after.Restore(), nullptr);
  EXPECT_FALSE(after.Pending());
  EXPECT_EQ(proxies("Wi-Fi")["web"], userWifi()["web"]);
  EXPECT_EQ(proxies("Wi-Fi")["bypass"], userWifi()["bypass"]);
}

TEST_F(NetworkSetupTest, RestoreThatFailsHalfWayKeepsTheFileAndIsFinishedLater) {
  m_.Services = {"Wi-Fi", "Ethernet"};
  ASSERT_EQ(m_.Set({.Host = "127.0.0.1", .HTTPPort = 8080, .SocksPort = 1080}), nullptr);
  write("fail", "-setwebproxystate Wi-Fi\n");
  EXPECT_EQ(Text(m_.Restore()),
            "networksetup -setwebproxystate: exit status 10: ** Error: An unknown error occurred.");
  EXPECT_TRUE(m_.Pending());
  // Every other step still ran: the rest of Wi-Fi and all of Ethernet are back.
  EXPECT_EQ(proxies("Wi-Fi")["bypass"], userWifi()["bypass"]);
  EXPECT_EQ(proxies("Wi-Fi")["autoOn"], true);
  EXPECT_EQ(proxies("Ethernet")["web"]["enabled"], false);
  EXPECT_EQ(proxies("Ethernet")["socks"]["enabled"], false);
  EXPECT_EQ(proxies("Wi-Fi")["web"]["server"], "10.0.0.5");

  fs::remove(dir_ + "/fail");
  ASSERT_EQ(m_.Restore(), nullptr);
  EXPECT_FALSE(m_.Pending());
  EXPECT_EQ(proxies("Wi-Fi")["web"], userWifi()["web"]);
}

TEST_F(NetworkSetupTest, EmptyBypassAndNullAutoUrlRoundTrip) {
  Json p = userWifi();
  p["bypass"] = Json::array();
  p["autoUrl"] = "";  // the tool prints "URL: (null)"
  p["autoOn"] = true;
  writeProxies("Wi-Fi", p);
  auto snap = m_.Snapshot();
  ASSERT_TRUE(snap.ok()) << Text(snap.error());
  Json j = Json::parse(*snap);
  EXPECT_EQ(j[0]["bypass"], nullptr);
  EXPECT_EQ(j[0]["autoUrl"], "");
  EXPECT_FALSE(m_.Pending()) << "Snapshot writes nothing";

  ASSERT_EQ(m_.Set({.Host = "127.0.0.1", .SocksPort = 1080}), nullptr);
  clearCalls();
  ASSERT_EQ(m_.Restore(), nullptr);
  auto got = calls();
  EXPECT_THAT(got, Contains(Args{"-setproxybypassdomains", "Wi-Fi", "Empty"}));
  EXPECT_THAT(flags(), Not(Contains("-setautoproxyurl")));
  EXPECT_THAT(got, Contains(Args{"-setautoproxystate", "Wi-Fi", "on"}));
  EXPECT_EQ(proxies("Wi-Fi")["bypass"], Json::array());
  EXPECT_EQ(proxies("Wi-Fi")["autoOn"], true);
}

// A backup that is not a regular file (a FIFO nobody writes) fails Restore at
// once instead of blocking the start that restores it; nothing is run.
TEST_F(NetworkSetupTest, ABackupThatIsNoRegularFileFailsAtOnce) {
  ASSERT_EQ(::mkfifo(m_.StateFile.c_str(), 0600), 0);
  EXPECT_NE(Text(m_.Restore()).find("not a regular file"), std::string::npos);
  EXPECT_TRUE(calls().empty());
}

TEST_F(NetworkSetupTest, RestoreWithoutBackupRunsNoTool) {
  EXPECT_EQ(m_.Restore(), nullptr);
  EXPECT_TRUE(calls().empty());
}

TEST_F(NetworkSetupTest, SocksOnlyLeavesTheWebProxiesAlone) {
  ASSERT_EQ(m_.Set({.Host = "127.0.0.1", .HTTPPort = 0, .SocksPort = 1080}), nullptr);
  for (const auto& f : flags()) {
    EXPECT_THAT(f, Not(::testing::AnyOf("-setwebproxy", "-setwebproxystate", "-setsecurewebproxy",
                                        "-setsecurewebproxystate")));
  }
  Json p = proxies("Wi-Fi");
  EXPECT_EQ(p["web"], userWifi()["web"]);
  EXPECT_EQ(p["socks"]["port"], 1080);
  EXPECT_EQ(p["bypass"].get<Args>(), DefaultBypass());
  EXPECT_EQ(p["autoOn"], false);
}

TEST_F(NetworkSetupTest, ToolFailuresCarryTheToolsOutput) {
  // Reading the main proxy fails: nothing is saved and nothing changes.
  write("fail", "-getwebproxy\n");
  EXPECT_EQ(Text(m_.Set({.Host = "127.0.0.1", .HTTPPort = 8080})),
            "networksetup -getwebproxy: exit status 10: ** Error: An unknown error occurred.");
  EXPECT_FALSE(m_.Pending());

  // Reading a secondary proxy fails: ignored, the snapshot still succeeds.
  write("fail", "-getsocksfirewallproxy\n");
  EXPECT_TRUE(m_.Snapshot().ok());

  // Applying fails after the backup is written: the backup stays for Restore.
  write("fail", "-setsocksfirewallproxy Wi-Fi\n");
  EXPECT_EQ(Text(m_.Set({.Host = "127.0.0.1", .HTTPPort = 8080, .SocksPort = 1080})),
            "networksetup -setsocksfirewallproxy: exit status 10: ** Error: An unknown error occurred.");
  EXPECT_TRUE(m_.Pending());
  EXPECT_EQ(proxies("Wi-Fi")["web"]["port"], 8080);
  fs::remove(dir_ + "/fail");
  ASSERT_EQ(m_.Restore(), nullptr);
  EXPECT_EQ(proxies("Wi-Fi")["web"], userWifi()["web"]);

  // The tool cannot start at all.
  m_.NetworkSetupPath = dir_ + "/missing-tool";
  EXPECT_EQ(Text(m_.Set({.Host = "127.0.0.1", .HTTPPort = 8080})),
            "networksetup -listnetworkserviceorder: cannot start " + dir_ +
                "/missing-tool: No such file or directory: ");
}

TEST_F(NetworkSetupTest, CorruptBackupIsKept) {
  write("sysproxy-backup.json", "[{\"service\": ");
  EXPECT_NE(m_.Restore(), nullptr);
  EXPECT_TRUE(m_.Pending());
  write("sysproxy-backup.json", R"([{"service":"Wi-Fi","web":"oops"}])");
  EXPECT_NE(m_.Restore(), nullptr);
  EXPECT_TRUE(m_.Pending());
}

}  // namespace
}  // namespace velkin::sysproxy
