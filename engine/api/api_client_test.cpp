// The API client against the fake service (and nghttpd for HTTP/2), through the
// service's apiDo and the attempt functions beneath it.
#include "engine/api/api_client.h"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "engine/api/error.h"
#include "engine/api/service.h"
#include "engine/api/signin.h"
#include "engine/core/fake_tunnel.h"
#include "engine/api/service_fixture.h"
#include "engine/api/test_util.h"
#include "net/run.h"
#include "testing/apiserver/apiserver.h"
#include "testing/ports/ports.h"
#include "testing/testkit/process.h"
#include "testing/testkit/sockets.h"
#include "testing/testkit/tempdir.h"
#include "testing/testkit/testca.h"

namespace velkin::api {
namespace {

using base::Json;
using velkin::testing::ApiServer;
using Fault = ApiServer::Fault;

net::Ctx within(std::chrono::milliseconds d) { return net::WithTimeout(net::Background(), d); }


// Gives a test an HTTPS fake service whose certificate the client accepts, a Service pointed at it
// and a fake tunnel that is not started. Requests therefore go straight to api_ until a test
// starts the tunnel or puts in another.
class ApiClient : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& pki = testkit::TrustedPki();
    auto srv = ApiServer::Start({pki.good_cert, pki.good_key});
    ASSERT_TRUE(srv.ok()) << base::Text(srv.error());
    api_ = std::move(*srv);
    svc_ = serviceFor(api_->origin());
    ASSERT_NE(svc_, nullptr);
    tunnel_ = std::make_shared<core::FakeTunnel>();
    ServiceTestPeer::setLocal(*svc_, tunnel_);
  }

  // Gives null when the service cannot be made, which the caller has to check. Version, Platform
  // and OSVersion show up in the User-Agent, here as VelkinVPN/0.3.1 (linux; 12).
  std::shared_ptr<Service> serviceFor(const std::string& origin) {
    Options o;
    o.Dir = tmp_.file("state");
    o.Version = "0.3.1";
    o.Platform = "linux";
    o.OSVersion = "12";
    o.APIBase = origin;
    auto s = Service::New(o);
    return s.ok() ? *s : nullptr;
  }

  // Declared first and so destroyed last: the service's state directory lies inside it.
  testkit::TempDir tmp_;
  std::unique_ptr<ApiServer> api_;
  std::shared_ptr<Service> svc_;
  std::shared_ptr<core::FakeTunnel> tunnel_;
};

// Makes one POST with a body and no token, then one GET with a token and no body, so the headers
// that depend on either can be checked both present and absent.
TEST_F(ApiClient, WhatARequestCarries) {
  // The environment's proxy settings are not used: these point nowhere.
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:1", 1);
  ::setenv("https_proxy", "http://127.0.0.1:1", 1);
  ::setenv("ALL_PROXY", "http://127.0.0.1:1", 1);

  ASSERT_EQ(svc_->RequestCode(within(std::chrono::seconds(20)), "ann@example.test"), nullptr);
  Json reply;
  ASSERT_EQ(svc_->apiDo(within(std::chrono::seconds(20)), "GET", "/api/app/v1/version?platform=linux", "tok123",
                        nullptr, &reply),
            nullptr);
  EXPECT_TRUE(reply["latest"].is_null());

  auto seen = api_->requests();
  ASSERT_EQ(seen.size(), 2u);
  const auto& login = seen[0];
  EXPECT_EQ(login.method, "POST");
  EXPECT_EQ(login.path, ApiServer::kLogin);
  EXPECT_TRUE(login.tls);
  EXPECT_EQ(base::ParseJson(login.body).value_or(Json()), (Json{{"email", "ann@example.test"}}));
  EXPECT_EQ(login.headers.at("user-agent"), "VelkinVPN/0.3.1 (linux; 12)");
  EXPECT_EQ(login.headers.at("content-type"), "application/json");
  EXPECT_EQ(login.headers.at("accept"), "application/json");
  EXPECT_EQ(login.headers.count("authorization"), 0u);
  EXPECT_EQ(login.headers.at("connection"), "close");
  EXPECT_EQ(api_->codeFor("ann@example.test").size(), 6u);

  const auto& version = seen[1];
  EXPECT_EQ(version.method, "GET");
  EXPECT_EQ(version.query, "platform=linux");
  EXPECT_EQ(version.headers.at("authorization"), "Bearer tok123");
  EXPECT_EQ(version.headers.count("content-type"), 0u);
  EXPECT_EQ(version.body, "");
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("https_proxy");
  ::unsetenv("ALL_PROXY");
}

TEST_F(ApiClient, UserAgentFillsGaps) {
  testkit::TempDir other;
  // Dir alone is set: the version falls back to 0.0.0 and the platform to unknown, while an empty
  // OSVersion leaves nothing after the semicolon.
  auto s = Service::New(Options{.Dir = other.path()});
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((*s)->UserAgent(), "VelkinVPN/0.0.0 (unknown; )");
}

// Reply bodies and statuses against what apiDo makes of them.
TEST_F(ApiClient, RepliesAndWhatTheyMean) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string code;  // empty: success
    std::string message;
  };
  // The outcome hangs on "ok" and on the members' types, not on the status: 500 with "ok":true
  // succeeds, and 200 without "ok" is a refusal. A missing "ok" keeps its default of false and
  // gives http_200, but the string "true" fails to decode and gives http_other.
  const std::vector<Case> cases = {
      {"ok", 200, R"({"ok":true,"extra":1})", "", ""},
      {"ok despite 500", 500, R"({"ok":true})", "", ""},
      {"members in any letter case", 200, R"({"OK":true})", "", ""},
      {"service's own code", 200, R"({"ok":false,"error":"custom_code"})", "custom_code", "request refused"},
      {"no code: the status", 403, R"({"ok":false,"error":""})", "http_403", "request refused"},
      {"no ok at all", 200, R"({"error":""})", "http_200", "request refused"},
      {"ok of the wrong type", 200, R"({"ok":"true"})", "http_other", "unexpected response (200)"},
      {"error of the wrong type", 400, R"({"ok":false,"error":7})", "http_other", "unexpected response (400)"},
      {"a list", 200, "[1,2]", "http_other", "unexpected response (200)"},
      {"null", 200, "null", "http_other", "unexpected response (200)"},
      {"empty", 204, "", "http_other", "unexpected response (204)"},
      {"html", 502, "<html>bad gateway</html>", "http_other", "unexpected response (502)"},
      {"cut JSON", 200, R"({"ok":tr)", "http_other", "unexpected response (200)"},
  };
  for (const auto& c : cases) {
    api_->route("POST", "/probe", [&](const velkin::testing::HttpRequest&) {
      return velkin::testing::HttpReply{c.status, {}, c.body};
    });
    Json reply;
    Json req{{"q", 1}};
    base::Err e = svc_->apiDo(within(std::chrono::seconds(20)), "POST", "/probe", "", &req, &reply);
    EXPECT_EQ(CodeOf(e), c.code) << c.name;
    EXPECT_EQ(MsgOf(e), c.message) << c.name;
    if (c.code.empty()) {
      // Success hands over the whole object, members unknown to the envelope included, such as
      // "extra" in the first row.
      EXPECT_EQ(reply, base::ParseJson(c.body).value_or(Json())) << c.name;
    }
  }
}

TEST_F(ApiClient, AReplyIsReadOnlyUpToItsLimit) {
  // Valid JSON with "ok" true, but longer than the client reads.
  api_->setFault(ApiServer::kLogin, Fault::Oversize);
  // The cut leaves the object without its end, so parsing fails and the good status 200 turns up
  // in the message alone.
  base::Err e = svc_->RequestCode(within(std::chrono::seconds(20)), "ann@example.test");
  EXPECT_EQ(CodeOf(e), "http_other");
  EXPECT_EQ(MsgOf(e), "unexpected response (200)");

  // One byte within the limit still works.
  api_->route("POST", "/edge", [](const velkin::testing::HttpRequest&) {
    std::string body = R"({"ok":true,"pad":")";
    // The prefix is 18 bytes and the closing quote and brace are 2, so 65536 - 18 - 2 = 65516
    // fillers make a body of exactly kAPIReplyLimit, the longest that still arrives whole.
    body += std::string(kAPIReplyLimit - body.size() - 2, 'x') + "\"}";
    return velkin::testing::HttpReply{200, {}, body};
  });
  EXPECT_EQ(svc_->apiDo(within(std::chrono::seconds(20)), "POST", "/edge", "", nullptr, nullptr), nullptr);
}

// Where the request goes: through the running tunnel first, directly when the
// tunnel does not run or that attempt failed in transport, never twice for an
// answer the service gave.
TEST_F(ApiClient, TunnelFirstThenDirect) {
  // dials counts what the tunnel was asked to dial, requests what reached the fake service;
  // together they tell which way a request went and whether it was repeated.
  struct Case {
    const char* name;
    bool running;
    core::FakeTunnel::DialMode mode;
    std::string redirect;
    bool refuse;
    int dials;
    size_t requests;
    std::string code;
  };
  // When the tunnel fails to dial, or its connection is refused at port 1, there is 1 dial but
  // still 1 request, the direct one. A rate_limited answer through the tunnel also gives 1 and 1:
  // a second attempt would have made 2 requests.
  const std::vector<Case> cases = {
      {"no tunnel", false, core::FakeTunnel::DialMode::Direct, "", false, 0, 1, ""},
      {"through the tunnel", true, core::FakeTunnel::DialMode::Direct, "", false, 1, 1, ""},
      {"tunnel cannot dial", true, core::FakeTunnel::DialMode::Fail, "", false, 1, 1, ""},
      {"tunnel's peer refuses the connection", true, core::FakeTunnel::DialMode::Redirect, "127.0.0.1:1", false, 1, 1, ""},
      {"service refuses through the tunnel", true, core::FakeTunnel::DialMode::Direct, "", true, 1, 1, "rate_limited"},
      {"service refuses directly", false, core::FakeTunnel::DialMode::Direct, "", true, 0, 1, "rate_limited"},
  };
  for (const auto& c : cases) {
    // A new tunnel per case starts dials() from zero; api_ is shared, so its requests are counted
    // as a difference from before.
    auto tunnel = std::make_shared<core::FakeTunnel>();
    if (c.running) {
      ASSERT_EQ(tunnel->Start(nullptr, {}), nullptr);
    }
    tunnel->setDial(c.mode, c.redirect);
    ServiceTestPeer::setLocal(*svc_, tunnel);
    api_->clearFaults();
    if (c.refuse) api_->setFault(ApiServer::kLogin, Fault::Refuse, "rate_limited");
    size_t before = api_->requests().size();
    base::Err e = svc_->RequestCode(within(std::chrono::seconds(20)), "ann@example.test");
    EXPECT_EQ(CodeOf(e), c.code) << c.name << ": " << base::Text(e);
    EXPECT_EQ(tunnel->dials(), c.dials) << c.name;
    EXPECT_EQ(api_->requests().size() - before, c.requests) << c.name;
  }
}

// Each attempt has a limit of its own inside the call's: a tunnel attempt that
// gets no answer gives way to the direct one.
TEST_F(ApiClient, AnAttemptThatHangsGivesWayToTheNext) {
  const auto& pki = testkit::TrustedPki();
  // Has the trusted certificate, so the TLS handshake can succeed and the attempt ends by its
  // limit, not by a certificate error.
  auto silent = velkin::testing::HttpServer::Start(
      [](const velkin::testing::HttpRequest&) { return velkin::testing::HttpReply{.hang = true}; }, pki.good_cert,
      pki.good_key);
  ASSERT_TRUE(silent.ok());
  std::string silentAddr = "127.0.0.1:" + std::to_string((*silent)->port());
  // Ignores the address it is asked for and connects to the silent server, playing a tunnel whose
  // far side never answers.
  net::DialFunc toSilent = [silentAddr](net::Ctx ctx, std::string, std::string) -> net::Task<base::Result<net::StreamPtr>> {
    auto s = co_await net::DialTcp(ctx, silentAddr);
    if (!s) co_return s.error();
    co_return net::StreamPtr(*s);
  };
  apiRequest req{"POST", api_->origin() + ApiServer::kLogin, "", R"({"email":"ann@example.test"})", "test"};
  const auto limit = std::chrono::milliseconds(400);
  auto started = std::chrono::steady_clock::now();
  net::Ctx ctx = within(std::chrono::seconds(20));
  auto got = net::RunSync(ctx, apiExchange(ctx, req, toSilent, limit));
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(got.ok()) << base::Text(got.error());
  EXPECT_EQ(apiResult(got, nullptr), nullptr);
  // The silent attempt has to use up its 400 ms before the direct one starts, so a shorter time
  // would mean it was skipped or gave up early.
  EXPECT_GE(took, limit);
  EXPECT_LT(took, std::chrono::seconds(10));
  // The hanging attempt went to the other server; the one request here is the direct attempt's.
  EXPECT_EQ(api_->requests(ApiServer::kLogin).size(), 1u);

  // Alone, a hanging attempt ends at its limit as a transport failure.
  started = std::chrono::steady_clock::now();
  auto alone = net::RunSync(ctx, apiAttempt(ctx, req, toSilent, limit));
  took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(CodeOf(apiResult(alone, nullptr)), "network");
  EXPECT_GE(took, limit);
  EXPECT_LT(took, std::chrono::seconds(10));
}

// The call's 800 ms are shorter than kAPIAttemptLimit, 20 seconds, so the caller's context ends
// the call. Had each attempt run to its own limit, the two would take 40 seconds, well over the 5
// allowed below.
TEST_F(ApiClient, TheCallsContextBoundsEverything) {
  api_->setFault(ApiServer::kLogin, Fault::Hang);
  ASSERT_EQ(tunnel_->Start(nullptr, {}), nullptr);  // two attempts, both hanging
  tunnel_->setDial(core::FakeTunnel::DialMode::Direct);
  auto started = std::chrono::steady_clock::now();
  base::Err e = svc_->RequestCode(within(std::chrono::milliseconds(800)), "ann@example.test");
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(CodeOf(e), "network");
  EXPECT_FALSE(MsgOf(e).empty());
  EXPECT_LT(took, std::chrono::seconds(5));
}

// The service object stays usable after the server is gone: it was given just the origin, and
// connecting there now fails.
TEST_F(ApiClient, NoServiceIsANetworkFailure) {
  api_.reset();  // the port is closed now
  base::Err e = svc_->RequestCode(within(std::chrono::seconds(20)), "ann@example.test");
  EXPECT_EQ(CodeOf(e), "network");
  EXPECT_FALSE(MsgOf(e).empty());
}

TEST_F(ApiClient, UntrustedCertificateIsANetworkFailure) {
  const auto& pki = testkit::TrustedPki();
  auto other = ApiServer::Start({pki.unknown_cert, pki.key});
  ASSERT_TRUE(other.ok());
  auto svc = serviceFor((*other)->origin());
  // The handshake fails before any HTTP is sent, which is why the server's request list below
  // stays empty.
  base::Err e = svc->RequestCode(within(std::chrono::seconds(20)), "ann@example.test");
  EXPECT_EQ(CodeOf(e), "network");
  EXPECT_TRUE((*other)->requests().empty());
}

// nghttpd speaks only HTTP/2: an answer from it shows that the client offers it.
TEST_F(ApiClient, SpeaksHttp2WhenTheServerDoes) {
  if (!testkit::HaveProgram("nghttpd")) GTEST_SKIP() << "nghttpd is not installed";
  const auto& pki = testkit::TrustedPki();
  std::filesystem::create_directories(tmp_.file("docs/api/app/v1"));
  // nghttpd serves plain files under its root, so the file's path repeats the API path and its
  // content is the reply envelope.
  tmp_.write("docs/api/app/v1/version", R"({"ok":true,"latest":null,"min_version":"0.2.0"})");
  int port = velkin::testing::PeerPort();
  testkit::Child server({"nghttpd", "-a", "127.0.0.1", "-d", tmp_.file("docs"), std::to_string(port), pki.key,
                         pki.good_cert},
                        tmp_.file("nghttpd.log"));
  // The child needs time to start listening; a request sent sooner would fail as a network error.
  ASSERT_TRUE(testkit::WaitForPort(port));
  auto svc = serviceFor("https://127.0.0.1:" + std::to_string(port));
  Json reply;
  base::Err e = svc->apiDo(within(std::chrono::seconds(20)), "GET", "/api/app/v1/version", "", nullptr, &reply);
  ASSERT_EQ(e, nullptr) << base::Text(e);
  EXPECT_EQ(reply["min_version"], "0.2.0");
}

TEST(SubToken, TheLinkPathAfterTheFirstS) {
  struct Case {
    const char* link;
    const char* token;
  };
  // Query and fragment are no part of the token, and slashes at its ends are trimmed while inner
  // ones stay. The first /s/ in the path counts: /sub/s/tok/s/more gives tok/s/more. A /s/ inside
  // the query gives nothing, and text that is no link yields an empty token, not an error.
  const Case cases[] = {
      {"https://velkin.app/s/AbCdEfGh12345678", "AbCdEfGh12345678"},
      {"https://velkin.app/s/AbCdEfGh12345678/", "AbCdEfGh12345678"},
      {"https://velkin.app/s//AbCdEfGh12345678//", "AbCdEfGh12345678"},
      {"https://velkin.app/s/AbCd/Ef?x=1#frag", "AbCd/Ef"},
      {"https://velkin.app/sub/s/tok/s/more", "tok/s/more"},
      {"https://velkin.app/s/", ""},
      {"https://velkin.app/sub/AbCdEfGh12345678", ""},
      {"https://velkin.app/?s=/s/tok", ""},
      {"not a link", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(subToken(c.link), c.token) << c.link;
}

TEST_F(ApiClient, BearerNeedsALinkWithAToken) {
  Service& svc = *svc_;

  // Must come before setAccount: the service was made on a fresh state directory and has no
  // account yet.
  auto none = svc.bearer();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(CodeOf(none.error()), "no_account");
  EXPECT_EQ(MsgOf(none.error()), "no account");

  account a;
  a.URL = "https://other.example/sub/plain";
  ServiceTestPeer::setAccount(svc, a);
  auto noToken = svc.bearer();
  ASSERT_FALSE(noToken.ok());
  EXPECT_EQ(CodeOf(noToken.error()), "bad_link");
  EXPECT_EQ(MsgOf(noToken.error()), "account link has no token");

  a.URL = "https://velkin.app/s/AbCdEfGh12345678/";
  ServiceTestPeer::setAccount(svc, a);
  ASSERT_TRUE(svc.bearer().ok());
  EXPECT_EQ(*svc.bearer(), "AbCdEfGh12345678");
  // The stored link keeps its trailing slash; trimming applies to the token.
  EXPECT_EQ(svc.SubscriptionURL(), a.URL);
}

}  // namespace
}  // namespace velkin::api
