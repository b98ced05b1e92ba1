// Sign-in through the library's exported call, against the fake service.
#include <dlfcn.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "engine/cmd/libvelkin/test_lib.h"
#include "testing/apiserver/apiserver.h"
#include "testing/testkit/tempdir.h"
#include "testing/testkit/testca.h"

namespace {

using velkin::base::Json;
using velkin::testing::ApiServer;
using velkin::testlib::lib;
using Fault = ApiServer::Fault;

class SignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(lib().ok()) << ::dlerror();
    (void)lib().call("shutdown");
    const auto& pki = velkin::testkit::TrustedPki();
    auto srv = ApiServer::Start({pki.good_cert, pki.good_key});
    ASSERT_TRUE(srv.ok()) << velkin::base::Text(srv.error());
    api_ = std::move(*srv);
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

  velkin::testkit::TempDir dir_;
  std::unique_ptr<ApiServer> api_;
};

TEST_F(SignIn, RequestCodeAsksTheServiceToMailOne) {
  EXPECT_EQ(lib().call("requestCode", email("Ann@Example.test")), (Json{{"ok", true}}));
  EXPECT_EQ(api_->codeFor("ann@example.test").size(), 6u);
  auto seen = api_->requests(ApiServer::kLogin);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(velkin::base::ParseJson(seen[0].body).value_or(Json()), (Json{{"email", "Ann@Example.test"}}));
  EXPECT_EQ(seen[0].headers.at("user-agent"), "VelkinVPN/0.3.1 (linux; 12)");
  EXPECT_EQ(seen[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(seen[0].headers.count("authorization"), 0u);

  EXPECT_EQ(lib().call("subscriptionUrl"), (Json{{"ok", true}, {"result", ""}}));
}

TEST_F(SignIn, ArgumentsThatDoNotDecode) {
  for (const char* args : {R"({"email":5})", "[]", R"({"email":)"}) {
    EXPECT_EQ(lib().call("requestCode", args)["error"]["code"], "bad_args") << args;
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
  cases.push_back({Fault::Refuse, "some_new_code", refused("some_new_code", "request refused")});
  cases.push_back({Fault::RefuseWithoutCode, "", refused("http_200", "request refused")});
  cases.push_back({Fault::OkWithStatus500, "", Json{{"ok", true}}});
  cases.push_back({Fault::Html502, "", refused("http_other", "unexpected response (502)")});
  cases.push_back({Fault::Oversize, "", refused("http_other", "unexpected response (200)")});
  for (const auto& c : cases) {
    api_->setFault(ApiServer::kLogin, c.fault, c.code);
    EXPECT_EQ(lib().call("requestCode", email("ann@example.test")), c.want) << c.want;
  }
  api_->clearFaults();
  // The fake's own judgement of the address.
  EXPECT_EQ(lib().call("requestCode", email("not an address")), refused("invalid_email", "request refused"));
}

// A service that never answers: one attempt (no tunnel runs), ended by its own
// 20-second limit, well inside the call's 90 seconds.
TEST_F(SignIn, AServiceThatNeverAnswersEndsWithinTheAttemptLimit) {
  api_->setFault(ApiServer::kLogin, Fault::Hang);
  auto started = std::chrono::steady_clock::now();
  Json r = lib().call("requestCode", email("ann@example.test"));
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r["error"]["code"], "network") << r;
  EXPECT_GE(took, std::chrono::seconds(20));
  EXPECT_LT(took, std::chrono::seconds(40));
}

}  // namespace
