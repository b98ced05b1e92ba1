// Sign-in through the library's exported call, against the fake service.
#include <dlfcn.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "engine/cmd/libvelkin/test_lib.h"
#include "testing/apiserver/apiserver.h"
#include "testing/subserver/subserver.h"
#include "testing/testkit/tempdir.h"
#include "testing/testkit/testca.h"

namespace {

using velkin::base::Json;
using velkin::testing::ApiServer;
using velkin::testlib::lib;
using Fault = ApiServer::Fault;

class SignIn : public ::testing::Test {
 protected:
  // The order matters: both servers must be listening before their addresses are known, the link
  // contains the subscription server's port, and init needs the service's origin as well as the
  // settings file already in place.
  void SetUp() override {
    ASSERT_TRUE(lib().ok()) << ::dlerror();
    (void)lib().call("shutdown");
    const auto& pki = velkin::testkit::TrustedPki();
    auto srv = ApiServer::Start({pki.good_cert, pki.good_key});
    ASSERT_TRUE(srv.ok()) << velkin::base::Text(srv.error());
    api_ = std::move(*srv);
    auto subs = velkin::testing::SubServer::Start(pki.good_cert, pki.good_key);
    ASSERT_TRUE(subs.ok()) << velkin::base::Text(subs.error());
    subs_ = std::move(*subs);
    subs_->route(kSubPath, {200, {}, kServers, false, false});
    api_->setSubscriptionLink(subLink());
    // The subscription server is not on the service's domain.
    std::filesystem::create_directories(dir_.file("state"));
    dir_.write("state/settings.json", R"({"allowOtherSubs": true})");
    ASSERT_EQ(lib().call("init", initArgs()), (Json{{"ok", true}, {"result", true}}));
  }
  void TearDown() override { (void)lib().call("shutdown"); }

  std::string initArgs() const {
    return velkin::base::Dump(Json{{"dir", dir_.file("state")},
                                   {"version", "0.3.1"},
                                   {"platform", "linux"},
                                   {"osVersion", "12"},
                                   {"defaultMode", "proxy"},
                                   {"apiBase", api_->origin()}});
  }
  static std::string email(const std::string& addr) { return velkin::base::Dump(Json{{"email", addr}}); }
  // Built on each call and not stored, because the port is known only once the server has started.
  std::string subLink() const { return "https://127.0.0.1:" + std::to_string(subs_->port()) + kSubPath; }

  static constexpr const char* kSubPath = "/s/AbCdEfGh12345678";
  // Three servers in two locations, none on loopback (they need not be reachable).
  static constexpr const char* kServers =
      "hy2://pw1@de1.example.test:443?insecure=1#DE 1 · Germany\n"
      "hy2://pw2@nl1.example.test:443?insecure=1#NL 1 · Netherlands\n"
      "hy2://pw3@de2.example.test:443?insecure=1#DE 2 · Germany\n";

  // Declared first and so destroyed last, after both servers.
  velkin::testkit::TempDir dir_;
  std::unique_ptr<ApiServer> api_;
  std::unique_ptr<velkin::testing::SubServer> subs_;
};

// The whole sign-in as the app makes it: a code asked for, the mailed code
// verified, the link the service answers downloaded and stored.
TEST_F(SignIn, WithTheMailedCodeTheAccountArrives) {
  // The device hash expected further down was computed with this salt, so a library built with
  // another one would fail there without being wrong.
  if (std::string(VELKIN_DEVICE_SALT) != "velkin-hwprint-salt:") GTEST_SKIP() << "built with another salt";
  const std::string addr = "ann@example.test";
  ASSERT_EQ(lib().call("requestCode", email(addr)), (Json{{"ok", true}}));
  // The fake hands out the code it would have mailed, which takes the place of the user's mailbox.
  const std::string code = api_->codeFor(addr);
  ASSERT_EQ(code.size(), 6u);
  Json verify = {{"email", addr}, {"code", code}, {"deviceName", "Ann's laptop"},
                 {"deviceId", "E3B0C442-98FC-1C14-9AFB-F4C8996FB924"}};
  ASSERT_EQ(lib().call("verifyCode", velkin::base::Dump(verify)), (Json{{"ok", true}}));

  Json snap = lib().call("snapshot")["result"];
  const Json& acct = snap["account"];
  EXPECT_EQ(acct["has"], true);
  EXPECT_EQ(acct["placeholder"], false);
  // Three servers give two entries, because the two in Germany share one location.
  EXPECT_EQ(acct["locations"], (Json{"Germany", "Netherlands"}));
  ASSERT_EQ(acct["servers"].size(), 3u);
  EXPECT_EQ(acct["servers"][0]["name"], "DE 1 · Germany");
  EXPECT_EQ(acct["servers"][1]["location"], "Netherlands");
  EXPECT_GT(acct["lastSuccess"].get<int64_t>(), 0);
  // The link itself is fetched by a separate call, and it must be the one the service answered,
  // unchanged.
  EXPECT_EQ(lib().call("subscriptionUrl"), (Json{{"ok", true}, {"result", subLink()}}));

  // What reached the service: no token on either request, the device hashed.
  const std::string ua = "VelkinVPN/0.3.1 (linux; 12)";
  for (const auto& r : api_->requests()) {
    // Both requests belong to the sign-in itself, so neither carries an authorization header.
    EXPECT_EQ(r.headers.count("authorization"), 0u) << r.path;
    EXPECT_EQ(r.headers.at("user-agent"), ua) << r.path;
    EXPECT_EQ(r.headers.at("content-type"), "application/json") << r.path;
  }
  auto verifies = api_->requests(ApiServer::kVerify);
  ASSERT_EQ(verifies.size(), 1u);
  // The app's camelCase names become snake_case on the way out. install_id is not among the app's
  // arguments; the library adds its own identifier, and the device identifier leaves only in
  // hashed form.
  EXPECT_EQ(velkin::base::ParseJson(verifies[0].body).value_or(Json()),
            (Json{{"email", addr},
                  {"code", code},
                  {"device_name", "Ann's laptop"},
                  {"install_id", snap["hwid"]},
                  {"device_id", "4bca3efa33b7c3fc330c4f3507eefbf3f96eb9a7427b19a14f919e1ab15b70f5"}}));
  // ... and what reached the subscription server.
  auto downloads = subs_->requests();
  // One download in total: verifying the code fetches the subscription once, and reading snapshots
  // does not fetch it again.
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0].headers.at("user-agent"), ua);
  // The subscription server gets the same identifier that the service received as install_id.
  EXPECT_EQ(downloads[0].headers.at("x-hwid"), snap["hwid"]);

  // A later failed sign-in leaves the account as it was.
  ASSERT_EQ(lib().call("requestCode", email(addr))["ok"], true);
  // Seven characters can never match a code of six. A new code was requested just before, so the
  // refusal is about this value and not about a missing code.
  verify["code"] = "999999x";
  EXPECT_EQ(lib().call("verifyCode", velkin::base::Dump(verify))["error"]["code"], "invalid_code");
  Json after = lib().call("snapshot")["result"]["account"];
  // The whole account is compared, including the time of the last success, so a failed attempt may
  // not touch any of it.
  EXPECT_EQ(after, acct);
}

TEST_F(SignIn, RequestCodeAsksTheServiceToMailOne) {
  EXPECT_EQ(lib().call("requestCode", email("Ann@Example.test")), (Json{{"ok", true}}));
  // The fake files the code under the lower-case address, while the request checked below carries
  // the address as typed. The library passes it on without changing its case.
  EXPECT_EQ(api_->codeFor("ann@example.test").size(), 6u);
  auto seen = api_->requests(ApiServer::kLogin);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(velkin::base::ParseJson(seen[0].body).value_or(Json()), (Json{{"email", "Ann@Example.test"}}));
  EXPECT_EQ(seen[0].headers.at("user-agent"), "VelkinVPN/0.3.1 (linux; 12)");
  EXPECT_EQ(seen[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(seen[0].headers.count("authorization"), 0u);

  // Asking for a code stores nothing yet: without an account the call succeeds with an empty link.
  EXPECT_EQ(lib().call("subscriptionUrl"), (Json{{"ok", true}, {"result", ""}}));
}

TEST_F(SignIn, ArgumentsThatDoNotDecode) {
  // A value of the wrong type, a value that is not an object and a text that breaks off.
  for (const char* args : {R"({"email":5})", "[]", R"({"email":)"}) {
    EXPECT_EQ(lib().call("requestCode", args)["error"]["code"], "bad_args") << args;
  }
  // The arguments are refused before anything is sent, so the service sees no request at all.
  EXPECT_TRUE(api_->requests().empty());
  for (const char* args : {R"({"email":"a@b.test","code":123456})", R"({"deviceId":false})", "7"}) {
    EXPECT_EQ(lib().call("verifyCode", args)["error"]["code"], "bad_args") << args;
  }
  EXPECT_TRUE(api_->requests().empty());
}

// Every refusal and misbehaviour of the service, as the envelope shows it.
TEST_F(SignIn, WhatTheServiceAnswersReachesTheEnvelope) {
  struct Case {
    Fault fault;
    std::string code;  // of the fault (Refuse)
    Json want;
  };
  auto refused = [](const std::string& code, const std::string& message) {
    return Json{{"ok", false}, {"error", {{"code", code}, {"message", message}}}};
  };
  std::vector<Case> cases;
  for (const char* code :
       {"invalid_code", "code_expired", "too_many_attempts", "too_soon", "rate_limited", "invalid_email"}) {
    cases.push_back({Fault::Refuse, code, refused(code, "request refused")});
  }
  // A code the library does not know is passed on as it is, so the app can react to new codes of
  // the service.
  cases.push_back({Fault::Refuse, "some_new_code", refused("some_new_code", "request refused")});
  // Without a code in the reply one is made from the HTTP status, here 200.
  cases.push_back({Fault::RefuseWithoutCode, "", refused("http_200", "request refused")});
  // The body decides and not the status: a reply that says ok counts as success even with status
  // 500.
  cases.push_back({Fault::OkWithStatus500, "", Json{{"ok", true}}});
  // A body that is no usable answer gives http_other with the status in the message. The oversized
  // reply in the next case ends the same way although its status is 200.
  cases.push_back({Fault::Html502, "", refused("http_other", "unexpected response (502)")});
  cases.push_back({Fault::Oversize, "", refused("http_other", "unexpected response (200)")});
  for (const auto& c : cases) {
    api_->setFault(ApiServer::kLogin, c.fault, c.code);
    EXPECT_EQ(lib().call("requestCode", email("ann@example.test")), c.want) << c.want;
  }
  // Needed before the last call, which is meant to reach the fake's ordinary address check and not
  // the fault left by the loop.
  api_->clearFaults();
  // The fake's own judgement of the address.
  EXPECT_EQ(lib().call("requestCode", email("not an address")), refused("invalid_email", "request refused"));
}

// A service that never answers: one attempt (no tunnel runs), ended by its own
// 20-second limit, well inside the call's 90 seconds.
TEST_F(SignIn, AServiceThatNeverAnswersEndsWithinTheAttemptLimit) {
  api_->setFault(ApiServer::kLogin, Fault::Hang);
  // A steady clock, so that an adjustment of the system time cannot distort the measured duration.
  auto started = std::chrono::steady_clock::now();
  Json r = lib().call("requestCode", email("ann@example.test"));
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r["error"]["code"], "network") << r;
  EXPECT_GE(took, std::chrono::seconds(20));
  // A second attempt of 20 seconds would bring the total to at least 40, so this bound also shows
  // that there was just one.
  EXPECT_LT(took, std::chrono::seconds(40));
}

}  // namespace
