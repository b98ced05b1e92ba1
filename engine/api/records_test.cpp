/*
 * Pins down the JSON forms of the API records: exact key order, which empty values become null, []
 * or no key, and what survives a partly failed decode. Most cases dump a record to text, decode it
 * into a fresh one and compare the two with operator==, so a field missing from either direction
 * shows up once it holds a non-default value.
 */
#include "engine/api/records.h"

#include <gtest/gtest.h>

#include "engine/api/error.h"
#include "engine/api/options.h"

namespace velkin::api {
namespace {

using base::Json;

TEST(ApiSettings, FreshInstallDefaultsByDefaultMode) {
  struct Case {
    const char* mode;
    const char* wantMode;
    bool systemProxy;
  };
  // The empty mode checks that the system proxy follows the resolved mode, proxy, and not the raw
  // argument.
  for (const Case& c : {Case{"", "proxy", true}, Case{"proxy", "proxy", true}, Case{"tun", "tun", false}}) {
    Settings s = DefaultSettings(c.mode);
    EXPECT_EQ(s.Net.Mode, c.wantMode);
    EXPECT_EQ(s.SystemProxy, c.systemProxy) << c.mode;
    EXPECT_EQ(s.Net.BindInterface, "auto");
    EXPECT_EQ(s.Pref, "auto");
    EXPECT_EQ(s.Strategy, "fastest");
    EXPECT_FALSE(s.PortHopping.has_value());
    EXPECT_TRUE(s.UI.is_null());
  }
}

TEST(ApiSettings, JsonFormKeysAndRoundTrip) {
  Settings s = DefaultSettings("proxy");
  Json j = toJson(s);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The comparison covers order as well as names. proxyServices is absent because the list is
  // still empty.
  EXPECT_EQ(keys, (std::vector<std::string>{"net", "systemProxy", "pref", "strategy", "pinnedServer",
                                            "pinnedLocation", "portHopping", "hopIntervalSec", "upMbps",
                                            "downMbps", "allowOtherSubs", "killSwitch", "shareTelemetry",
                                            "allowLanBlocked", "ui"}));
  EXPECT_TRUE(j["portHopping"].is_null());
  EXPECT_TRUE(j["allowLanBlocked"].is_null());
  EXPECT_TRUE(j["ui"].is_null());

  s.ProxyServices = {"Wi-Fi", "Ethernet"};
  // An explicit false must come back as false and not as unset, so this value tests more than true
  // would.
  s.PortHopping = false;
  s.AllowLANBlocked = true;
  s.UI = Json{{"connectOnLaunch", true}, {"nested", {{"a", 1}}}};
  s.HopIntervalSec = 30;
  Settings back;
  ASSERT_EQ(base::DecodeText(base::Dump(toJson(s)), back), nullptr);
  EXPECT_EQ(back, s);
}

TEST(ApiSettings, UiMustBeAnObject) {
  Settings s = DefaultSettings("");
  // The bad "ui" must be reported without stopping "pref" from being stored.
  EXPECT_NE(base::DecodeText(R"({"ui":[1],"pref":"udp"})", s), nullptr);
  EXPECT_TRUE(s.UI.is_null());
  EXPECT_EQ(s.Pref, "udp");
}

TEST(Account, BodyIsBase64AndEmptyPartsAreNull) {
  account a;
  EXPECT_EQ(base::Dump(toJson(a)),
            R"({"url":"","header":null,"body":null,"lastSuccess":0,"lastAttempt":0,"lastError":"","failures":0})");
  a.URL = "https://velkin.app/s/abc";
  a.Header = {{"profile-title", "T"}};
  // The explicit length of 12 is 9 characters plus newline, NUL and 0xFF; without it the string
  // would end at the NUL. Twelve bytes encode to 16 base64 characters with no padding, and the
  // last three give "CgD/".
  a.Body = std::string("vless://x\n\x00\xff", 12);
  a.LastSuccess = 1;
  a.LastAttempt = 2;
  a.LastError = "timeout";
  a.Failures = 3;
  Json j = toJson(a);
  EXPECT_EQ(j["body"], "dmxlc3M6Ly94CgD/");
  account back;
  ASSERT_EQ(base::DecodeText(base::Dump(j), back), nullptr);
  EXPECT_EQ(back, a);

  account bad;
  // Spaces and "!" are not base64, so Body stays empty while the valid URL is kept.
  EXPECT_NE(base::DecodeText(R"({"body":"not base64!","url":"u"})", bad), nullptr);
  EXPECT_TRUE(bad.Body.empty());
  EXPECT_EQ(bad.URL, "u");
}

TEST(UpdateRecords, OmittedParts) {
  UpdateView v;
  EXPECT_EQ(base::Dump(toJson(v)), R"({"state":{"state":"","done":0,"total":0}})");
  UpdateCheck c;
  c.Current = "0.3.1";
  c.Checked = 5;
  EXPECT_EQ(base::Dump(toJson(c)), R"({"current":"0.3.1","available":false,"required":false,"checked":5})");
  c.Latest = UpdateInfo{"0.4.0", "https://u.test/f.zip", "AB", 10, "c2ln", "notes"};
  c.MinVersion = "0.2.0";
  c.Available = true;
  v.Check = c;
  // An error next to "downloading" is there so that each field of the state holds a non-default
  // value for the round trip.
  v.State = {"downloading", "0.4.0", 5, 10, "update_verify"};
  UpdateView back;
  ASSERT_EQ(base::DecodeText(base::Dump(toJson(v)), back), nullptr);
  EXPECT_EQ(back, v);
}

// Lists stay as [] for the reader, whereas empty optional texts such as lastError lose their key
// entirely.
TEST(Snapshot, EmptyListsAreWrittenAsEmptyArrays) {
  Snapshot s;
  s.Status.State = "disconnected";
  Json j = toJson(s);
  EXPECT_EQ(j["status"]["servers"], Json::array());
  EXPECT_EQ(j["account"]["servers"], Json::array());
  EXPECT_EQ(j["account"]["locations"], Json::array());
  EXPECT_FALSE(j["account"].contains("placeholderKind"));
  EXPECT_FALSE(j["account"].contains("lastError"));
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "account", "settings", "hwid", "update"}));
}

TEST(ApiOptions, FieldNamesInAnyCase) {
  Options o;
  // Mixes key spellings, adds an unknown "extra" and leaves out the platform, which must therefore
  // stay empty in the expected record.
  ASSERT_EQ(base::DecodeText(R"({"dir":"/d","geodir":"/g","VERSION":"1","osVersion":"14.1","defaultMode":"tun",)"
                             R"("apibase":"https://a.test","helperAddr":"/sock","PROBEURL":"http://p.test/204","extra":1})",
                             o),
            nullptr);
  EXPECT_EQ(o, (Options{"/d", "/g", "1", "", "14.1", "tun", "https://a.test", "/sock", "http://p.test/204"}));
}

TEST(ApiError, TextAndJson) {
  Error e("bad_args", "json: cannot decode");
  // The plain text joins code and message with a colon, while the JSON form keeps them apart.
  EXPECT_EQ(e.text(), "bad_args: json: cannot decode");
  EXPECT_EQ(base::Dump(toJson(e)), R"({"code":"bad_args","message":"json: cannot decode"})");
}

}  // namespace
}  // namespace velkin::api
