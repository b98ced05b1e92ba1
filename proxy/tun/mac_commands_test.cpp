// The macOS command sequences, run against the stand-ins of testing/fakemac,
// which keep the routing table and interface settings in a folder.
#include "proxy/tun/mac_commands.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/error.h"
#include "testing/testkit/tempdir.h"

namespace velkin::proxy::tun::mac {
namespace {

Prefix P(const char* s) { return *Prefix::Parse(s); }

class MacCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("FAKEMAC_DIR", dir.file("").c_str(), 1);
    std::string stand = std::filesystem::current_path() / "testing/fakemac";
    tools.route = stand + "/route";
    tools.ifconfig = stand + "/ifconfig";
  }
  std::string calls() { return testkit::ReadFile(dir.file("calls.log")); }
  std::string table() { return testkit::ReadFile(dir.file("routes")); }
  testkit::TempDir dir;
  Tools tools;
};

TEST_F(MacCommands, ConfiguresTheInterface) {
  Prefix v4{*IpAddr::Parse("172.19.0.1"), 30}, v6{*IpAddr::Parse("fdfe:dcba:9876::1"), 126};
  ASSERT_EQ(mac::Run(InterfaceCommands(tools, "utun9", 1500, {v4, v6}), true), nullptr);
  EXPECT_EQ(calls(),
            "utun9\tinet\t172.19.0.1\t172.19.0.2\tnetmask\t255.255.255.252\n"
            "utun9\tinet6\tfdfe:dcba:9876::1\tprefixlen\t126\n"
            "utun9\tmtu\t1500\tup\n");
}

TEST_F(MacCommands, RoutesGoInAndComeOutCompletely) {
  std::vector<Prefix> routes = {P("0.0.0.0/0"), P("::/0"), P("192.168.1.1/32")};
  ASSERT_EQ(mac::Run(RouteCommands(tools, "utun9", routes, true), true), nullptr);
  EXPECT_EQ(table(),
            "0.0.0.0/2\tinterface utun9\n64.0.0.0/2\tinterface utun9\n128.0.0.0/2\tinterface utun9\n"
            "192.0.0.0/2\tinterface utun9\n::/2\tinterface utun9\n4000::/2\tinterface utun9\n"
            "8000::/2\tinterface utun9\nc000::/2\tinterface utun9\n192.168.1.1/32\tinterface utun9\n");
  EXPECT_NE(calls().find("-n\tadd\t-net\t0.0.0.0/2\t-interface\tutun9\n"), std::string::npos) << calls();
  EXPECT_NE(calls().find("-n\tadd\t-inet6\t::/2\t-interface\tutun9\n"), std::string::npos) << calls();
  ASSERT_EQ(mac::Run(RouteCommands(tools, "utun9", routes, false), false), nullptr);
  EXPECT_EQ(table(), "");
}

TEST_F(MacCommands, AFailureStopsTheSetUpAndTheTeardownGoesOn) {
  dir.write("fail", "add 128.0.0.0/2\ndelete 64.0.0.0/2\n");
  std::vector<Prefix> routes = {P("0.0.0.0/0")};
  base::Err e = mac::Run(RouteCommands(tools, "utun9", routes, true), true);
  ASSERT_NE(e, nullptr);
  EXPECT_NE(base::Text(e).find("add -net 128.0.0.0/2 -interface utun9"), std::string::npos) << base::Text(e);
  EXPECT_EQ(table(), "0.0.0.0/2\tinterface utun9\n64.0.0.0/2\tinterface utun9\n") << "it stopped there";
  // The teardown tries every route, reports the first failure, removes the rest.
  e = mac::Run(RouteCommands(tools, "utun9", routes, false), false);
  EXPECT_NE(e, nullptr);
  EXPECT_EQ(table(), "64.0.0.0/2\tinterface utun9\n");
}

TEST_F(MacCommands, KillSwitchRoutesLoseToTheTunnelsAndHoldWithoutThem) {
  std::vector<Prefix> routes = {P("0.0.0.0/0")};
  ASSERT_EQ(mac::Run(KillSwitchCommands(tools, true), true), nullptr);
  // Both sets live side by side: the /2 routes into the tunnel are the more
  // specific ones, so they carry the traffic while they exist.
  ASSERT_EQ(mac::Run(RouteCommands(tools, "utun9", routes, true), true), nullptr);
  ASSERT_EQ(mac::Run(RouteCommands(tools, "utun9", routes, false), true), nullptr);
  EXPECT_EQ(table(),
            "0.0.0.0/1\tblackhole 127.0.0.1\n128.0.0.0/1\tblackhole 127.0.0.1\n::/1\tblackhole ::1\n"
            "8000::/1\tblackhole ::1\n");
  ASSERT_EQ(mac::Run(KillSwitchCommands(tools, false), false), nullptr);
  EXPECT_EQ(table(), "");
  // Releasing again is harmless to the table (each delete fails, nothing changes).
  EXPECT_NE(mac::Run(KillSwitchCommands(tools, false), false), nullptr);
  EXPECT_EQ(table(), "");
}

}  // namespace
}  // namespace velkin::proxy::tun::mac
