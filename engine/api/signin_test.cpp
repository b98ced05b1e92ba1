// Sign-in against the fake service, with a real subscription server behind the
// link it answers.
#include "engine/api/signin.h"

#include <gtest/gtest.h>

#include "engine/api/device_id.h"
#include "engine/api/dispatch.h"
#include "engine/api/service_fixture.h"
#include "testing/apiserver/apiserver.h"
#include "testing/testkit/testca.h"

namespace velkin::api {
namespace {

using base::Json;
using velkin::testing::ApiServer;
using Fault = ApiServer::Fault;

constexpr const char* kEmail = "ann@example.test";

class ServiceSignIn : public ServiceOps {
 protected:
  void SetUp() override {
    ServiceOps::SetUp();
    const auto& pki = testkit::TrustedPki();
    auto api = ApiServer::Start({pki.good_cert, pki.good_key});
    ASSERT_TRUE(api.ok()) << base::Text(api.error());
    api_ = std::move(*api);
    api_->setSubscriptionLink(link());
    Options o = options();
    o.APIBase = api_->origin();
    svc_ = makeService(o);
    ASSERT_NE(svc_, nullptr);
    allowOtherLinks();
  }
  // The subscription server is not on the service's domain.
  void allowOtherLinks() {
    Settings s = svc_->Snapshot().Settings;
    s.AllowOtherSubs = true;
    ASSERT_EQ(svc_->SetSettings(nullptr, s), nullptr);
  }
  net::Ctx ctx(std::chrono::milliseconds d = std::chrono::seconds(30)) {
    return net::WithTimeout(net::Background(), d);
  }
  // Asks for a code and answers with the one the fake mailed.
  base::Err signInWith(const std::string& deviceId) {
    if (base::Err e = svc_->RequestCode(ctx(), kEmail)) return e;
    return svc_->VerifyCode(ctx(), kEmail, api_->codeFor(kEmail), "Ann's laptop", deviceId);
  }
  Json lastVerifyBody() {
    auto seen = api_->requests(ApiServer::kVerify);
    return seen.empty() ? Json() : base::ParseJson(seen.back().body).value_or(Json());
  }

  std::unique_ptr<ApiServer> api_;
};

// What a verification sends, with the device identifier the app gives, the
// machine's own, or none.
TEST_F(ServiceSignIn, VerifySendsTheCodeInstallAndDevice) {
  if (std::string(VELKIN_DEVICE_SALT) != "velkin-hwprint-salt:") GTEST_SKIP() << "built with another salt";
  struct Case {
    const char* what;
    std::string given;
    std::string platform;
    std::string deviceId;  // expected; empty: the member is absent
  };
  // Digests computed with Python's hashlib over the salt and the lower-cased identifier.
  const Case cases[] = {
      {"the app's, trimmed and lower-cased", "  E3B0C442-98FC-1C14-9AFB-F4C8996FB924 ", "abc",
       "4bca3efa33b7c3fc330c4f3507eefbf3f96eb9a7427b19a14f919e1ab15b70f5"},
      {"the machine's", "", "abc", "3a72b6eb0684c86265fb4820523446d522dfec5cdd7983422a72adc0f4ece4e1"},
      {"none readable", "", "", ""},
      {"blank given, none readable", "   ", "", ""},
  };
  for (const auto& c : cases) {
    ServiceTestPeer::setPlatformID(*svc_, [p = c.platform] { return p; });
    ASSERT_EQ(signInWith(c.given), nullptr) << c.what;
    Json body = lastVerifyBody();
    EXPECT_EQ(body["email"], kEmail) << c.what;
    EXPECT_EQ(body["code"].get<std::string>().size(), 6u) << c.what;
    EXPECT_EQ(body["device_name"], "Ann's laptop") << c.what;
    EXPECT_EQ(body["install_id"], svc_->Snapshot().HWID) << c.what;
    if (c.deviceId.empty()) {
      EXPECT_FALSE(body.contains("device_id")) << c.what;
    } else {
      EXPECT_EQ(body["device_id"], c.deviceId) << c.what;
    }
    auto seen = api_->requests(ApiServer::kVerify).back();
    EXPECT_EQ(seen.headers.count("authorization"), 0u) << c.what;
    EXPECT_EQ(seen.headers.at("content-type"), "application/json") << c.what;
    EXPECT_EQ(seen.headers.at("user-agent"), "VelkinVPN/0.3.1 (linux; 12)") << c.what;
  }
  Snapshot snap = svc_->Snapshot();
  EXPECT_TRUE(snap.Account.Has);
  EXPECT_EQ(snap.Account.Servers.size(), 3u);
  EXPECT_EQ(svc_->SubscriptionURL(), link());
}

// Whatever goes wrong, the account, the profile and a running tunnel stay as
// they were.
TEST_F(ServiceSignIn, AFailedSignInChangesNothing) {
  connect();
  const account before = ServiceTestPeer::acct(*svc_);
  const sub::ProfilePtr profile = ServiceTestPeer::profile(*svc_);
  const int changes = local_->changes();
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"wrong code", [] {}, "invalid_code", "request refused"},
      {"service refuses", [&] { api_->setFault(ApiServer::kVerify, Fault::Refuse, "code_expired"); }, "code_expired",
       "request refused"},
      {"no link in the answer", [&] { api_->setFault(ApiServer::kVerify, Fault::EmptySubscriptionURL); },
       "http_other", "no subscription link in response"},
      {"HTML from a proxy", [&] { api_->setFault(ApiServer::kVerify, Fault::Html502); }, "http_other",
       "unexpected response (502)"},
      {"a link that is none", [&] { api_->setSubscriptionLink("not a link at all"); }, "bad_link", ""},
      {"a link that is gone", [&] { api_->setSubscriptionLink(link() + "-gone"); }, "http_404", ""},
      {"a link without servers",
       [&] {
         subs_->route("/empty", {200, {}, "", false, false});
         api_->setSubscriptionLink(link().substr(0, link().size() - 4) + "/empty");
       },
       "empty", ""},
  };
  for (const auto& c : cases) {
    api_->clearFaults();
    api_->setSubscriptionLink(link());
    c.arrange();
    ASSERT_EQ(svc_->RequestCode(ctx(), kEmail), nullptr) << c.what;
    std::string code = c.code == "invalid_code" ? "000000x" : api_->codeFor(kEmail);
    base::Err e = svc_->VerifyCode(ctx(), kEmail, code, "Ann's laptop", "");
    EXPECT_EQ(e ? Code(e) : "", c.code) << c.what << ": " << base::Text(e);
    if (!c.message.empty()) {
      EXPECT_EQ(MsgOf(e), c.message) << c.what;
    }
    account now = ServiceTestPeer::acct(*svc_);
    EXPECT_EQ(now.URL, before.URL) << c.what;
    EXPECT_EQ(now.Body, before.Body) << c.what;
    EXPECT_EQ(now.LastSuccess, before.LastSuccess) << c.what;
    EXPECT_EQ(ServiceTestPeer::profile(*svc_), profile) << c.what;
    EXPECT_TRUE(local_->Running()) << c.what;
    EXPECT_EQ(local_->changes(), changes) << c.what;
  }
}

TEST_F(ServiceSignIn, AServiceThatHangsEndsWithTheCall) {
  api_->setFault(ApiServer::kVerify, Fault::Hang);
  auto started = std::chrono::steady_clock::now();
  base::Err e = svc_->VerifyCode(ctx(std::chrono::milliseconds(700)), kEmail, "123456", "", "");
  EXPECT_EQ(CodeOf(e), "network");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_FALSE(svc_->Snapshot().Account.Has);
}

// The token of the link the service answers, with and without a trailing "/".
TEST_F(ServiceSignIn, TheLinksTokenBecomesTheBearer) {
  const std::string token = "AbCdEfGh12345678";
  for (const std::string& path : {"/s/" + token, "/s/" + token + "/"}) {
    subs_->route(path, {200, {}, kThreeServers, false, false});
    api_->setSubscriptionLink("http://127.0.0.1:" + std::to_string(subs_->port()) + path);
    ASSERT_EQ(signInWith(""), nullptr) << path;
    auto bearer = svc_->bearer();
    ASSERT_TRUE(bearer.ok()) << path << ": " << base::Text(bearer.error());
    EXPECT_EQ(*bearer, token) << path;
    EXPECT_EQ(subs_->hits(path), 1u) << path;
  }
}

}  // namespace
}  // namespace velkin::api
