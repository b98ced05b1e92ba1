// `velkin-cli login` as a shell user runs it, against the fake service and a
// subscription server, with the code typed on standard input.
#include "engine/cmd/velkin-cli/cli_run.h"
#include "testing/apiserver/apiserver.h"
#include "testing/subserver/subserver.h"
#include "testing/testkit/testca.h"

namespace velkin::cli {
namespace {

using velkin::testing::ApiServer;

constexpr const char* kEmail = "ann@example.test";
constexpr const char* kCode = "123456";
// Three servers in two locations, DE and NL: the counts that the success message has to show.
constexpr const char* kServers =
    "hy2://pw1@de1.example.test:443?insecure=1#DE 1 · Germany\n"
    "hy2://pw2@nl1.example.test:443?insecure=1#NL 1 · Netherlands\n"
    "hy2://pw3@de2.example.test:443?insecure=1#DE 2 · Germany\n";

// Gives each test its own service, subscription server and state folder. The service hands out a
// link to the subscription server, so a successful sign-in involves both.
class Login : public CliTest {
 protected:
  void SetUp() override {
    // Children inherit the variable: they trust the test CA as their system's.
    const auto& pki = testkit::TrustedPki();
    auto api = ApiServer::Start({pki.good_cert, pki.good_key});
    ASSERT_TRUE(api.ok());
    api_ = std::move(*api);
    auto subs = velkin::testing::SubServer::Start(pki.good_cert, pki.good_key);
    ASSERT_TRUE(subs.ok());
    subs_ = std::move(*subs);
    // The path has to match the link given to the service on the next line.
    subs_->route("/s/AbCdEfGh12345678", {200, {}, kServers, false, false});
    api_->setSubscriptionLink("https://127.0.0.1:" + std::to_string(subs_->port()) + "/s/AbCdEfGh12345678");
    api_->setCode(kCode);
    // The subscription server is not on the service's domain.
    fs::create_directories(stateDir());
    ASSERT_EQ(base::WriteFileAtomic(stateDir() + "/settings.json", R"({"allowOtherSubs":true})"), nullptr);
  }
  // Has to name the folder that StateDir() derives from the XDG_DATA_HOME set in login().
  std::string stateDir() const { return dir_ + "/xdg/velkin"; }
  // `typed` is the child's whole standard input. Extra arguments go before the email address,
  // which stays last.
  CliRun login(const std::string& typed, std::vector<std::string> args = {}) {
    std::vector<std::string> argv{"login", "--api", api_->origin(), "--device-name", "test box"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(kEmail);
    // Both variables point into the temporary folder, away from the real user's state.
    return run(argv, typed, VELKIN_LIB_PATH, {"XDG_DATA_HOME=" + dir_ + "/xdg", "HOME=" + dir_ + "/home"});
  }
  std::string storedLink() const {
    // A missing file, unparsable text or an absent "url" gives "", which the tests read as not
    // signed in.
    auto j = base::ParseJson(base::ReadFile(stateDir() + "/account.json").value_or("{}"));
    return j.ok() && j->contains("url") ? (*j)["url"].get<std::string>() : "";
  }

  std::unique_ptr<ApiServer> api_;
  std::unique_ptr<velkin::testing::SubServer> subs_;
};

TEST_F(Login, TheMailedCodeSignsIn) {
  CliRun r = login(std::string(kCode) + "\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Signed in as ann@example.test: 3 servers added in 2 locations.\n");
  EXPECT_NE(r.err.find("A sign-in code was sent to ann@example.test."), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Code: "), std::string::npos) << r.err;
  EXPECT_EQ(storedLink(), "https://127.0.0.1:" + std::to_string(subs_->port()) + "/s/AbCdEfGh12345678");
  auto verify = api_->requests(ApiServer::kVerify);
  ASSERT_EQ(verify.size(), 1u);
  Json body = base::ParseJson(verify[0].body).value_or(Json());
  EXPECT_EQ(body["device_name"], "test box");
  EXPECT_EQ(body["code"], kCode);
}

TEST_F(Login, WhatTheUserSees) {
  // `arrange` sets up the service's fault for the case, and `said` is a part of standard error,
  // not all of it.
  struct Case {
    const char* what;
    std::string typed;
    std::function<void()> arrange;
    int status;
    std::string said;  // on standard error
  };
  // After three wrong codes the fourth line, though right, is never read. The detail in brackets
  // is printed by refused() on the third try; the first two print the sentence alone. The HTML
  // answer has the code http_other, which has no row in the table, hence the general sentence.
  const std::vector<Case> cases = {
      {"a wrong code, then the right one", "000000\n\n123456\n", [] {}, 0,
       "That code isn't right. Check the email and try again."},
      {"three wrong codes", "1\n2\n3\n123456\n", [] {}, 1,
       "That code isn't right. Check the email and try again.\n  (invalid_code: request refused)"},
      {"no code at all", "", [] {}, 1, "no code given"},
      {"asked again too soon", "", [&] { api_->setFault(ApiServer::kLogin, ApiServer::Fault::Refuse, "too_soon"); },
       1, "We just sent you a code. Wait a minute before asking for another.\n  (too_soon: request refused)"},
      {"the code has expired", "123456\n",
       [&] { api_->setFault(ApiServer::kVerify, ApiServer::Fault::Refuse, "code_expired"); }, 1,
       "That code has expired. Send a new one."},
      {"a service that answers HTML", "", [&] { api_->setFault(ApiServer::kLogin, ApiServer::Fault::Html502); }, 1,
       "Something went wrong. Try again, or send diagnostics from Help.\n  (http_other: unexpected response (502))"},
  };
  for (const auto& c : cases) {
    // The cases share one service, so a fault left by the case before would carry over.
    api_->clearFaults();
    c.arrange();
    CliRun r = login(c.typed);
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << c.what << "\n" << r.err;
    EXPECT_EQ(storedLink() != "", c.status == 0) << c.what;
    // The link stored by the first case would otherwise make the check above fail in the next. A
    // file that is already missing is no error here.
    fs::remove(stateDir() + "/account.json");
  }
}

TEST_F(Login, AServiceThatIsNotThere) {
  // Read before reset(), which destroys the server and leaves api_ null.
  const std::string origin = api_->origin();
  api_.reset();
  CliRun r = run({"login", "--api", origin, kEmail}, "", VELKIN_LIB_PATH, {"XDG_DATA_HOME=" + dir_ + "/xdg"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("We couldn't reach Velkin. Check your connection and try again."), std::string::npos)
      << r.err;
}

TEST_F(Login, BadArguments) {
  // In order: no email, no value for --api, an empty value, a second email, an unknown option.
  const std::vector<std::vector<std::string>> cases = {
      {"login"}, {"login", "--api"}, {"login", "--api", "", kEmail}, {"login", "a@b.test", "c@d.test"},
      {"login", "--verbose", kEmail}};
  for (const auto& args : cases) {
    CliRun r = run(args, "", VELKIN_LIB_PATH, {"XDG_DATA_HOME=" + dir_ + "/xdg"});
    EXPECT_EQ(r.status, 2) << args.size();
    // A library that cannot be loaded also gives status 2, but without the usage text.
    EXPECT_NE(r.err.find("usage: velkin-cli login"), std::string::npos) << r.err;
  }
  // Arguments are parsed before the library is loaded, so no request reaches the service.
  EXPECT_TRUE(api_->requests().empty());
}

}  // namespace
}  // namespace velkin::cli
