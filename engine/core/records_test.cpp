/*
 * Checks how Config and Status turn into JSON and back, and how a StartError sits in an error
 * chain. The round trips fill a record, dump it to text, decode that into a new object and compare
 * with ==, so a member lost in either direction makes them fail. Smaller decodes then cover null
 * and values out of range.
 */
#include <gtest/gtest.h>

#include "engine/core/config.h"
#include "engine/core/start_error.h"
#include "engine/core/status.h"

namespace velkin::core {
namespace {

using base::Json;

TEST(Config, OmitsKillSwitchTunFdAndProxyServicesWhenEmpty) {
  Config c;
  c.Net = xcfg::DefaultSettings();
  Json j = toJson(c);
  EXPECT_FALSE(j.contains("killSwitch"));
  EXPECT_FALSE(j.contains("tunFd"));
  EXPECT_FALSE(j.contains("proxyServices"));
  // An unset optional reads as null, unlike the three members above, which are left out.
  EXPECT_TRUE(j["portHopping"].is_null());
}

TEST(Config, RoundTripWithEveryFieldSet) {
  Config c;
  c.Net = xcfg::DefaultSettings("tun");
  c.Net.Rules = {{"domain", "a.test", "direct"}};
  c.SystemProxy = true;
  c.Pref = "udp";
  c.Strategy = "stable";
  c.PinnedServer = "hy2-0000000000";
  c.PinnedLocation = "Germany";
  // Set to false on purpose: an encoder that took false for "unset" would fail the check on the
  // JSON below.
  c.PortHopping = false;
  c.HopIntervalSec = 30;
  c.UpMbps = 10;
  c.DownMbps = 100;
  c.ProbeURL = kDefaultProbeURL;
  c.GeoDir = "/geo";
  c.StateDir = "/state";
  c.ProxyServices = {"Wi-Fi"};
  c.TunFD = 7;
  c.KillSwitch = true;
  Json j = toJson(c);
  EXPECT_EQ(j["portHopping"], false);
  EXPECT_EQ(j["tunFd"], 7);
  EXPECT_EQ(j["killSwitch"], true);
  Config back;
  ASSERT_EQ(base::DecodeText(base::Dump(j), back), nullptr);
  EXPECT_EQ(back, c);
  // null keeps "unset" distinct from false
  ASSERT_EQ(base::DecodeText(R"({"portHopping":null})", back), nullptr);
  // `back` held false from the round trip, so null has to clear the optional and not merely leave
  // it alone.
  EXPECT_FALSE(back.PortHopping.has_value());
}

// What a zero status leaves out and what it always writes ("servers" as an
// empty list, never null), whatever the order of the members.
TEST(Status, ZeroStatusOmitsTheEmptyMembers) {
  Status s;
  s.State = kStateDisconnected;
  EXPECT_EQ(nlohmann::json::parse(base::Dump(toJson(s))),
            nlohmann::json::parse(R"({"state":"disconnected","fallback":false,"delayMs":0,"upBps":0,"downBps":0,
                                      "upTotal":0,"downTotal":0,"servers":[],"testing":false})"));
}

TEST(Status, RoundTripAndNullServers) {
  Status s;
  s.State = kStateConnected;
  s.Error = kCodeAuthRejected;
  s.ErrorText = "server refused this account";
  s.ServerID = "vl-abcdef0123";
  s.ServerName = "NL";
  s.Location = "Netherlands";
  s.Protocol = "vless";
  s.Fallback = true;
  s.DelayMs = 42;
  // Needs more than 32 bits, so a narrower integer on the way would change it.
  s.Since = 1767225600123;
  s.SocksPort = 1080;
  s.HTTPPort = 1081;
  s.UpBps = 1;
  // The largest uint64_t: passing through a signed integer or a double would not keep it.
  s.DownBps = 18446744073709551615ULL;
  s.UpTotal = 3;
  s.DownTotal = 4;
  s.Servers = {{"vl-abcdef0123", "NL", "Netherlands", "vless", 42}, {"hy2-1", "DE", "Germany", "hysteria2", -1}};
  s.Testing = true;
  Status back;
  ASSERT_EQ(base::DecodeText(base::Dump(toJson(s)), back), nullptr);
  EXPECT_EQ(back, s);

  // `back` still has two rows here, so null must empty the list.
  ASSERT_EQ(base::DecodeText(R"({"servers":null})", back), nullptr);
  EXPECT_TRUE(back.Servers.empty());
  Status fresh;
  // -1 doesn't fit an unsigned field, so decoding reports an error and UpBps stays 0. The decoder
  // reads delayMs before upBps, and its 5 stays: a failed decode can leave a partly filled object.
  ASSERT_EQ(base::DecodeText(R"({"upBps":-1,"delayMs":5})", fresh) == nullptr, false);
  EXPECT_EQ(fresh.UpBps, 0u);
  EXPECT_EQ(fresh.DelayMs, 5);
}

TEST(StartError, TextIsCodeAndCauseAndUnwrapsToTheCause) {
  base::Err cause = base::New("no servers");
  base::Err e = NewStartError(kCodeNoServers, cause);
  EXPECT_EQ(base::Text(e), "no_servers: no servers");
  EXPECT_EQ(e->unwrap(), cause);
  // One more layer on top, so the lookups below have to walk the chain and not just look at the
  // outermost error.
  base::Err wrapped = base::Wrap(e, "connect: " + base::Text(e));
  const StartError* se = base::As<StartError>(wrapped);
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->Code(), "no_servers");
  EXPECT_TRUE(base::Is(wrapped, cause));
  // It is a CodedError, so generic code lookups find it too.
  EXPECT_NE(base::As<base::CodedError>(wrapped), nullptr);
}

}  // namespace
}  // namespace velkin::core
