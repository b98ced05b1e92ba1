/*
 * Drives the dispatcher through its text interface and checks the JSON envelope that comes back.
 * Calls share one library-wide slot, so the fixtures empty it before and after a case, and tests
 * that need a service run "init" first. Where the envelope does not show enough, a test takes the
 * service from the slot and looks at it directly. The tunnel cases replace the engine with a
 * recording double and compare what it received with the arguments sent. The last test maps errors
 * to codes and needs no service.
 */
#include "engine/api/dispatch.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/clock.h"
#include "engine/api/error.h"
#include "engine/core/fake_tunnel.h"
#include "engine/api/test_util.h"
#include "testing/testkit/tempdir.h"
#include "engine/core/start_error.h"
#include "engine/sub/errors.h"
#include "engine/sub/fetch_error.h"

namespace velkin::api {
namespace {

using base::Json;
using core::FakeTunnel;

Json reply(std::string_view method, std::string_view args = "") {
  auto j = base::ParseJson(Call(method, args));
  // EXPECT does not leave the function, so a reply that fails to parse is returned as null instead
  // of being dereferenced.
  EXPECT_TRUE(j.ok());
  return j.ok() ? *j : Json();
}

// Every case starts and ends with an empty slot.
class Dispatch : public ::testing::Test {
 protected:
  // The reply is dropped because "shutdown" on an empty slot answers "not_initialized", which is
  // the usual case here.
  void SetUp() override { (void)Call("shutdown", ""); }
  void TearDown() override { (void)Call("shutdown", ""); }
  // The directory belongs to the fixture, so a second "init" in one test opens the state the first
  // one left.
  std::string initArgs(const std::string& mode = "") const {
    return base::Dump(Json{{"dir", dir_.path()}, {"defaultMode", mode}, {"version", "0.3.1"}});
  }
  testkit::TempDir dir_;
};

// An empty `message` leaves the text unchecked, for errors whose wording comes from the decoder or
// the system.
void expectError(const Json& r, const char* code, const std::string& message) {
  EXPECT_EQ(r["ok"], false) << r;
  EXPECT_FALSE(r.contains("result")) << r;
  EXPECT_EQ(r["error"]["code"], code) << r;
  if (!message.empty()) {
    EXPECT_EQ(r["error"]["message"], message) << r;
  }
}

TEST_F(Dispatch, BeforeInitEveryMethodIsNotInitialized) {
  // The slot is checked before the method table and before "shutdown" is handled, so even the
  // unknown "nope" gets this error and not "unknown_method".
  for (const char* m : {"snapshot", "logs", "shutdown", "connect", "nope"}) {
    expectError(reply(m), "not_initialized", "call init first");
  }
}

TEST_F(Dispatch, InitArgumentErrors) {
  expectError(reply("init", "[1,2]"), "bad_args", "");
  expectError(reply("init", "{\"dir\":"), "bad_args", "");
  expectError(reply("init", R"({"dir":7})"), "bad_args", "");
  expectError(reply("init", R"({"dir":""})"), "internal", "state dir required");
  // Empty arguments are read as "{}", so decoding succeeds and the missing directory is what
  // fails.
  expectError(reply("init", ""), "internal", "state dir required");
  expectError(reply("snapshot"), "not_initialized", "call init first");  // the slot stayed empty

  ASSERT_EQ(reply("init", initArgs()), (Json{{"ok", true}, {"result", true}}));
  // The argument is decoded before the slot is looked at, so a malformed one fails although a
  // valid one would be answered with true.
  expectError(reply("init", "[1,2]"), "bad_args", "");  // also with a service in the slot
}

TEST_F(Dispatch, SecondInitKeepsTheFirstService) {
  ASSERT_EQ(reply("init", initArgs("tun"))["ok"], true);
  auto first = current();
  ASSERT_TRUE(first.ok());
  testkit::TempDir other;
  // Directory and mode both differ from the first call, so a replaced or reconfigured service
  // would show in the checks below.
  EXPECT_EQ(reply("init", base::Dump(Json{{"dir", other.path()}, {"defaultMode", "proxy"}})),
            (Json{{"ok", true}, {"result", true}}));
  auto still = current();
  ASSERT_TRUE(still.ok());
  EXPECT_EQ(first->get(), still->get());
  EXPECT_EQ((*still)->Opts().Dir, dir_.path());
  EXPECT_EQ(reply("snapshot")["result"]["settings"]["net"]["mode"], "tun");
}

// Texts of the caller that come back in an error message keep only their
// start, however long the caller made them.
TEST_F(Dispatch, EchoedTextsAreCutToAShortPrefix) {
  const std::string huge(10 << 20, 'm');
  // This argument decodes well; the failure comes later, when the service cannot use such a path
  // as its directory.
  Json r = reply("init", base::Dump(Json{{"dir", "/" + huge}}));  // one path component of 10 MB
  expectError(r, "internal", "");
  // 515 is the 512 bytes kept of a message plus the three dots that mark the cut.
  EXPECT_LE(r["error"]["message"].get<std::string>().size(), 515u) << r.dump().substr(0, 200);
  r = reply("init", "{\"dir\":\"" + huge);  // a string that never ends
  expectError(r, "bad_args", "");
  EXPECT_LE(r["error"]["message"].get<std::string>().size(), 515u);

  ASSERT_EQ(reply("init", initArgs())["ok"], true);
  r = reply(huge);
  // Method names have a tighter limit than messages: 64 characters and the dots.
  expectError(r, "unknown_method", std::string(64, 'm') + "...");
  expectError(reply("Snapshot"), "unknown_method", "Snapshot");  // a short name comes back whole
}

TEST_F(Dispatch, MethodNamesAreExact) {
  ASSERT_EQ(reply("init", initArgs())["ok"], true);
  expectError(reply("Snapshot"), "unknown_method", "Snapshot");
  expectError(reply(""), "unknown_method", "");
  // Methods whose operations are not part of this library yet are unknown.
  expectError(reply("checkUpdate"), "unknown_method", "checkUpdate");
}

TEST_F(Dispatch, SnapshotEnvelope) {
  ASSERT_EQ(reply("init", initArgs())["ok"], true);
  Json r = reply("snapshot");
  ASSERT_EQ(r["ok"], true);
  EXPECT_FALSE(r.contains("error"));
  const Json& snap = r["result"];
  EXPECT_EQ(snap["status"]["state"], "disconnected");
  // Empty lists must be written as arrays and not as null or left out.
  EXPECT_EQ(snap["status"]["servers"], Json::array());
  EXPECT_EQ(snap["account"]["has"], false);
  EXPECT_EQ(snap["account"]["locations"], Json::array());
  EXPECT_EQ(snap["account"]["servers"], Json::array());
  EXPECT_EQ(snap["settings"]["pref"], "auto");
  EXPECT_EQ(snap["settings"]["strategy"], "fastest");
  EXPECT_EQ(snap["settings"]["systemProxy"], true);
  EXPECT_EQ(snap["settings"]["net"]["bindInterface"], "auto");
  EXPECT_EQ(snap["hwid"].get<std::string>().size(), 32u);
  EXPECT_EQ(snap["update"], (Json{{"state", {{"state", ""}, {"done", 0}, {"total", 0}}}}));
  // An argument is not read by "snapshot": any text is fine.
  EXPECT_EQ(reply("snapshot", "not json")["ok"], true);
}

TEST_F(Dispatch, LogsTakesTheNewestNAndIgnoresABadArgument) {
  ASSERT_EQ(reply("init", initArgs())["ok"], true);
  auto svc = current();
  ASSERT_TRUE(svc.ok());
  for (int i = 1; i <= 8; ++i) (*svc)->Log()->Addf("info", "engine", "line %d", i);
  struct Case {
    const char* args;
    size_t want;
  };
  // A wrong type or broken JSON leaves the count at 0, and 0 or a negative count returns all eight
  // lines. The last case shows that member names match whatever their letter case.
  for (const Case& c : {Case{R"({"n":5})", 5}, Case{R"({"n":"5"})", 8}, Case{"", 8}, Case{R"({"n":0})", 8},
                        Case{R"({"n":-3})", 8}, Case{"[", 8}, Case{R"({"N":2})", 2}}) {
    Json r = reply("logs", c.args);
    ASSERT_EQ(r["ok"], true) << c.args;
    ASSERT_TRUE(r["result"].is_array()) << c.args;
    EXPECT_EQ(r["result"].size(), c.want) << c.args;
    EXPECT_EQ(r["result"].back()["msg"], "line 8");
  }
  EXPECT_EQ(reply("logs", R"({"n":2})")["result"][0],
            (Json{{"t", reply("logs", R"({"n":2})")["result"][0]["t"]}, {"level", "info"}, {"src", "engine"},
                  {"msg", "line 7"}}));
}

TEST_F(Dispatch, ShutdownThenInitAgain) {
  ASSERT_EQ(reply("init", initArgs())["ok"], true);
  std::string hwid = reply("snapshot")["result"]["hwid"];
  EXPECT_EQ(reply("shutdown"), (Json{{"ok", true}}));  // no value: the single member "ok"
  expectError(reply("snapshot"), "not_initialized", "call init first");
  expectError(reply("shutdown"), "not_initialized", "call init first");
  ASSERT_EQ(reply("init", initArgs())["ok"], true);
  EXPECT_EQ(reply("snapshot")["result"]["hwid"], hwid);
}

TEST_F(Dispatch, CallsAfterShutdownFinishAgainstTheClosedService) {
  ASSERT_EQ(reply("init", initArgs())["ok"], true);
  // This reference keeps the service alive after "shutdown" has emptied the slot and closed it, as
  // for a call still running on another thread.
  auto held = current();
  ASSERT_TRUE(held.ok());
  (void)Call("shutdown", "");
  EXPECT_EQ((*held)->Snapshot().Status.State, "disconnected");
}

// The tunnel rows with a test double in place of the engine.
class DispatchTunnel : public Dispatch {
 protected:
  void SetUp() override {
    Dispatch::SetUp();
    ASSERT_EQ(reply("init", initArgs())["ok"], true);
    auto svc = current();
    ASSERT_TRUE(svc.ok());
    svc_ = *svc;
    // Must happen before the first "connect", so that starts and selections reach the double and
    // no real tunnel is opened.
    ServiceTestPeer::setLocal(*svc_, fake_);
  }
  // Signed in with a stored profile, without a download.
  void storeAccount() {
    account a;
    a.URL = "https://velkin.app/s/0123456789abcdef";
    a.LastSuccess = base::NowMs();
    ServiceTestPeer::setAccount(*svc_, a);
    auto p = std::make_shared<sub::Profile>();
    sub::Server srv;
    srv.ID = "hy2-0000000001";
    srv.Host = "de1.example.test";
    srv.Protocol = "hysteria2";
    p->Servers = {srv};
    ServiceTestPeer::setProfile(*svc_, p);
  }
  std::shared_ptr<Service> svc_;
  std::shared_ptr<FakeTunnel> fake_ = std::make_shared<FakeTunnel>();
};

TEST_F(DispatchTunnel, ConnectTakesTheDescriptorAndKeepsItForEmptyArguments) {
  storeAccount();
  struct Step {
    const char* method;
    const char* args;
    int wantFD;  // TunFD of the start; -1 = no start
  };
  // The steps build on each other, so their order matters. A descriptor is stored only when it is
  // above 0: the empty argument, "x" and -3 all leave the stored one alone, which is why the last
  // two still start with 11.
  const Step steps[] = {
      {"connect", R"({"tunFd":9})", 9},
      {"disconnect", "", -1},
      {"connect", "", 0},  // "disconnect" forgot it
      {"disconnect", "", -1},
      {"connect", R"({"tunFd":11})", 11},
      {"stop", "", -1},  // the tunnel ends without "disconnect": the descriptor stays
      {"connect", "", 11},
      {"stop", "", -1},
      {"connect", R"({"tunFd":"x"})", 11},  // not a number: ignored, the call runs
      {"stop", "", -1},
      {"connect", R"({"tunFd":-3})", 11},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(std::string(st.method) + " " + st.args);
    // Not a method of the dispatcher: the double is stopped directly, so the service's own
    // "disconnect" does not run.
    if (std::string(st.method) == "stop") {
      ASSERT_EQ(fake_->Stop(), nullptr);
      continue;
    }
    // Counted before the call, so that a "connect" that starts nothing, or starts twice, is
    // noticed.
    const size_t starts = fake_->starts().size();
    EXPECT_EQ(Call(st.method, st.args), R"({"ok":true})");
    if (st.wantFD >= 0) {
      ASSERT_EQ(fake_->starts().size(), starts + 1);
      EXPECT_EQ(fake_->starts().back().cfg.TunFD, st.wantFD);
    }
  }
}

TEST_F(DispatchTunnel, ArgumentErrorsOfTheTunnelAndLinkRows) {
  // Taken before the rejected calls, to show that a failed decode changes neither the settings nor
  // the tunnel.
  const Settings before = svc_->Snapshot().Settings;
  expectError(reply("select", R"({"serverId":7})"), "bad_args", "");
  expectError(reply("setSettings", R"({"hopIntervalSec":"often"})"), "bad_args", "");
  expectError(reply("setSettings", "[1]"), "bad_args", "");
  expectError(reply("setLink", R"({"link":["a"]})"), "bad_args", "");
  expectError(reply("setLink", "{"), "bad_args", "");
  EXPECT_EQ(fake_->changes(), 0);
  EXPECT_EQ(svc_->Snapshot().Settings, before);

  // From here on the arguments decode, and the errors come from the operations themselves: 4 is
  // just under the lower bound of 5, and no account was stored in this test.
  expectError(reply("setSettings", R"({"hopIntervalSec":4})"), "invalid_settings", "hop interval must be 5-120 s");
  expectError(reply("connect"), "no_account", "no account");
  expectError(reply("refresh"), "no_account", "no account");
  expectError(reply("setLink", R"({"link":"ftp://x"})"), "bad_link", "not_velkin_link");
}

TEST_F(DispatchTunnel, RowsWithoutValues) {
  storeAccount();
  ASSERT_EQ(reply("connect"), (Json{{"ok", true}}));
  EXPECT_EQ(reply("select", R"({"serverId":"hy2-0000000001","location":"DE"})"), (Json{{"ok", true}}));
  // Absent members decode to empty strings and are passed on as they are, which gives the second
  // pair below.
  EXPECT_EQ(reply("select", "{}"), (Json{{"ok", true}}));  // back to automatic
  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(fake_->selects(), (std::vector<Pair>{{"hy2-0000000001", "DE"}, {"", ""}}));
  EXPECT_EQ(reply("testNow"), (Json{{"ok", true}}));
  EXPECT_EQ(fake_->testNows(), 1);
  EXPECT_EQ(reply("reloadState"), (Json{{"ok", true}}));
  EXPECT_EQ(reply("signOut"), (Json{{"ok", true}}));
  // Signing out also ends the tunnel that "connect" started above.
  EXPECT_FALSE(fake_->Running());
  EXPECT_EQ(reply("snapshot")["result"]["account"]["has"], false);

  // "setSettings" decodes into an all-zero record: what is absent becomes zero.
  EXPECT_EQ(reply("setSettings", R"({"pref":"udp","ui":{"theme":"dark"}})"), (Json{{"ok", true}}));
  // Apart from the two members sent, everything stays zero; defaults such as the "fastest"
  // strategy of a new service are not filled in again.
  Settings want;
  want.Pref = "udp";
  want.UI = Json{{"theme", "dark"}};
  EXPECT_EQ(svc_->Snapshot().Settings, want);
}

TEST(Code, FindsTheCodeOfAnyError) {
  struct Case {
    base::Err err;
    const char* code;
  };
  const base::Err cause = base::New("dial tcp: refused");
  // Typed records are found through any wrapping and give their own code. The parser's plain
  // errors are matched by identity and use their text as the code, so an equal text in another
  // error is not enough. What matches neither, like ErrBadURI, becomes "internal".
  const Case cases[] = {
      {NewError("no_account", "sign in first"), "no_account"},
      {base::Errorf("connect: %w", NewError("helper_unavailable", "x")), "helper_unavailable"},
      {core::NewStartError("port_in_use", cause), "port_in_use"},
      {base::Errorf("connect: %w", core::NewStartError("config", cause)), "config"},
      {sub::NewFetchError("http_404", "http 404"), "http_404"},
      {base::Errorf("refresh: %w", sub::NewFetchError("timeout", cause)), "timeout"},
      {sub::ErrEmpty, "empty"},
      {sub::ErrHTML, "html"},
      {base::Errorf("parse: %w", sub::ErrNoServers), "no_servers"},
      {base::New("no_servers"), "internal"},  // same text, not the parser's error
      {sub::ErrNotVelkinLink, "bad_link"},
      {base::Errorf("set link: %w", sub::ErrNotVelkinLink), "bad_link"},
      {sub::ErrBadURI, "internal"},
      {cause, "internal"},
      // The outermost typed record wins in the fixed order api, core, sub.
      {NewError("invalid_settings", "m", core::NewStartError("start", cause)), "invalid_settings"},
      {core::NewStartError("start", sub::NewFetchError("dns", cause)), "start"},
  };
  for (const auto& c : cases) EXPECT_EQ(Code(c.err), c.code) << base::Text(c.err);
}

}  // namespace
}  // namespace velkin::api
