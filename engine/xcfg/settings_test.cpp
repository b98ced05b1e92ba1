/*
 * Checks the defaults, the exact JSON text and how decoding treats null, absent and wrongly typed
 * members. The tests go through text as well as JSON values, so they also fix the key order and
 * which empty lists are written. Several decode over filled settings, to tell a member that was
 * overwritten from one that was left alone.
 */
#include "engine/xcfg/settings.h"

#include <gtest/gtest.h>

namespace velkin::xcfg {
namespace {

using base::Json;

TEST(Settings, FreshInstallDefaultsAndTheirJsonForm) {
  // Compares the whole text, so reordering keys or writing an empty TUN list fails here. Rules and
  // excluded routes appear as null, and the four TUN lists do not appear.
  EXPECT_EQ(base::Dump(toJson(DefaultSettings())),
            R"({"mode":"proxy","localPort":0,"shareLan":false,"proxyUser":"","proxyPass":"",)"
            R"("chinaDirect":true,"bypassLan":true,"blockAds":false,"blockQuic":"auto","ipv6":false,)"
            R"("remoteDns":"https://1.1.1.1/dns-query","directDns":"223.5.5.5","fakeDns":false,"rules":null,)"
            R"("mtu":1500,"tunName":"","tunAutoRoute":false,"excludedRoutes":null,"bindInterface":"auto",)"
            R"("logLevel":"warning"})");
  EXPECT_EQ(DefaultSettings("tun").Mode, "tun");
  EXPECT_EQ(DefaultSettings("").Mode, "proxy");
}

TEST(Settings, NullRulesAndMissingTunListsAreEmpty) {
  Settings s = DefaultSettings();
  // Both lists are filled first: the null in the JSON must empty the rules, while the DNS list,
  // which the JSON does not mention, must survive.
  s.Rules = {{"domain", "a.test", "direct"}};
  s.TunDNS = {"1.1.1.1"};
  ASSERT_EQ(base::DecodeText(R"({"rules":null,"mtu":1400})", s), nullptr);
  EXPECT_TRUE(s.Rules.empty());
  EXPECT_EQ(s.MTU, 1400);
  EXPECT_EQ(s.TunDNS, std::vector<std::string>{"1.1.1.1"});  // absent: read over what was there

  Settings fresh;
  ASSERT_EQ(base::DecodeText(R"({"mode":"tun"})", fresh), nullptr);
  EXPECT_TRUE(fresh.TunExtraRoutes.empty());
  EXPECT_TRUE(fresh.TunGateway.empty());
  EXPECT_TRUE(fresh.TunDNS.empty());
  EXPECT_TRUE(fresh.TunWfpBlock.empty());
  EXPECT_EQ(fresh.MTU, 0);  // a fresh record is zero, not the defaults
}

TEST(Settings, FullRoundTripWritesOptionalListsWhenSet) {
  Settings s = DefaultSettings("tun");
  s.LocalPort = 1080;
  s.ShareLAN = true;
  s.ProxyUser = "u";
  s.ProxyPass = "p";
  s.FakeDNS = true;
  s.Rules = {{"suffix", "example.test", "proxy"}, {"port", "25", "block"}};
  s.TunName = "utun9";
  s.TunAutoRoute = true;
  s.TunExtraRoutes = {"1.1.1.1/32"};
  s.TunGateway = {"198.18.0.1"};
  s.TunDNS = {"198.18.0.2"};
  s.TunWfpBlock = {"x"};
  s.ExcludedRoutes = {"10.0.0.0/8"};
  Json j = toJson(s);
  // All four were set above, because toJson drops them when they are empty.
  for (const char* k : {"tunExtraRoutes", "tunGateway", "tunDns", "tunWfpBlock"}) EXPECT_TRUE(j.contains(k)) << k;
  EXPECT_EQ(j["rules"][1], (Json{{"type", "port"}, {"value", "25"}, {"action", "block"}}));
  // Starts from zero values rather than the defaults, so every non-zero member that compares equal
  // must have come from the JSON.
  Settings back;
  ASSERT_EQ(base::DecodeText(base::Dump(j), back), nullptr);
  EXPECT_EQ(back, s);
}

TEST(Settings, WrongTypeReportedOtherMembersKept) {
  Settings s = DefaultSettings();
  // Has two wrong types: a string for the port and a number for a rule's type. The error is
  // returned, yet shareLan is still read, and the rule is still added with its value.
  base::Err e = base::DecodeText(R"({"localPort":"1080","shareLan":true,"rules":[{"type":1,"value":"v"}]})", s);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(s.LocalPort, 0);
  EXPECT_TRUE(s.ShareLAN);
  ASSERT_EQ(s.Rules.size(), 1u);
  EXPECT_EQ(s.Rules[0].Value, "v");
  EXPECT_EQ(s.RemoteDNS, kDefaultRemoteDNS);
}

}  // namespace
}  // namespace velkin::xcfg
