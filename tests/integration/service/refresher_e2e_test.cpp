// The background refresher of the library on the real clock: every server
// refuses the account, the provider mends the subscription, and within the
// refresher's first minute the running tunnel has the new servers and connects.
#include "tests/integration/service/service_e2e.h"

namespace velkin::e2e {
namespace {

constexpr const char* kWrongAccount = "an-account-they-do-not-know";

size_t replace(std::string& text, const std::string& from, const std::string& to) {
  size_t n = 0;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()), ++n)
    text.replace(at, from.size(), to);
  return n;
}

TEST_F(ServiceE2E, TheRefresherMendsAnAccountTheServersRefuse) {
  std::vector<Hy2Spec> servers = ThreeServers();
  for (Hy2Spec& s : servers) s.linkPassword = kWrongAccount;
  if (!startRig(servers)) GTEST_SKIP() << why_;
  signIn();
  const auto initAt = std::chrono::steady_clock::now();
  ASSERT_EQ(call("connect"), (Json{{"ok", true}}));
  Json st = awaitState("no_route", 20s);
  ASSERT_EQ(st["error"], "auth_rejected") << st;
  ASSERT_EQ(rig_->subscriptions().hits("/sub"), 1u);

  // The provider's subscription now gives the account the servers know; nobody
  // calls "refresh": the refresher's first tick (a minute after "init") sees
  // "auth_rejected" and refreshes, and the tunnel takes the new list.
  std::string body;
  for (size_t i = 0; i < rig_->serverCount(); ++i) body += rig_->link(i) + "\n";
  ASSERT_EQ(replace(body, kWrongAccount, servers[0].password), rig_->serverCount());
  rig_->subscriptions().route("/sub", {200, {}, body, false, false});

  st = awaitState("connected", 120s);
  ASSERT_EQ(st["state"], "connected") << st;
  EXPECT_GE(std::chrono::steady_clock::now() - initAt, 55s) << "refreshed before the first tick";
  EXPECT_EQ(rig_->subscriptions().hits("/sub"), 2u) << "one forced refresh";
  EXPECT_EQ(lib_->Result("snapshot")["account"].value("lastError", ""), "");
  CurlResult page = Curl(socks(), rig_->site().url("/from"));
  EXPECT_EQ(page.status, 0) << page.body;
}

}  // namespace
}  // namespace velkin::e2e
