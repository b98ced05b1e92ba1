// A running tunnel while its state changes: a new server list through "refresh"
// or "reloadState", settings that do or do not reach the engine, and input that
// must change nothing.
#include <thread>

#include "base/encoding.h"
#include "base/files.h"
#include "tests/integration/service/service_e2e.h"

namespace velkin::e2e {
namespace {

// A download through the tunnel that takes a few seconds, run on its own thread.
class SlowDownload {
 public:
  SlowDownload(const std::string& proxy, const std::string& url)
      : thread_([this, proxy, url] { result_ = Curl(proxy, url, 30s, "-o /dev/null -w '%{size_download}'"); }) {}
  ~SlowDownload() {
    if (thread_.joinable()) thread_.join();  // a test that failed early still waits for it
  }
  CurlResult finish() {
    thread_.join();
    return result_;
  }

 private:
  CurlResult result_;
  std::thread thread_;
};

constexpr const char* kSlowBytes = "2500000";
// The site sends them at 500 kB/s: five seconds.
std::string slowPath() { return std::string("/bytes/") + kSlowBytes + "?rate=500000"; }

std::vector<std::string> rowIds(const Json& st) {
  std::vector<std::string> ids;
  for (const Json& row : st["servers"]) ids.push_back(row["id"]);
  return ids;
}

TEST_F(ServiceE2E, NewServerListsReachARunningTunnel) {
  if (!startRig()) GTEST_SKIP() << why_;
  rig_->serveServers({0, 1});
  signIn();
  connectAndWait();
  const std::string de1 = idOf("DE 1 · Germany"), de2 = idOf("DE 2 · Germany");
  ASSERT_EQ(status()["serverId"], de1);
  const int64_t since = status()["since"];

  // A connection on the server in use lives through both changes.
  SlowDownload download(socks(), rig_->site().url(slowPath()));
  ASSERT_TRUE(testkit::Eventually([&] { return rig_->site().requests(std::string("/bytes/") + kSlowBytes) == 1; }));

  // "refresh": DE 2 goes, NL 1 comes.
  rig_->serveServers({0, 2});
  ASSERT_EQ(call("refresh"), (Json{{"ok", true}}));
  const std::string nl = idOf("NL 1 · Netherlands");
  ASSERT_FALSE(nl.empty());
  Json st = awaitStatus([&](const Json& s) { return rowIds(s) == std::vector<std::string>{de1, nl}; }, 5s);
  EXPECT_EQ(rowIds(st), (std::vector<std::string>{de1, nl}));
  EXPECT_TRUE(logged("removed server " + de2));
  EXPECT_TRUE(logged("added server " + nl));

  // "reloadState": another party wrote an account with all three.
  Json account;
  {
    auto text = base::ReadFile(stateDir() + "/account.json");
    ASSERT_TRUE(text.ok());
    account = *base::ParseJson(*text);
  }
  std::string body = rig_->link(0) + "\n" + rig_->link(1) + "\n" + rig_->link(2) + "\n";
  account["body"] = base::Base64Encode(body);
  ASSERT_EQ(base::writeJSON(stateDir() + "/account.json", account), nullptr);
  ASSERT_EQ(call("reloadState"), (Json{{"ok", true}}));
  st = awaitStatus([&](const Json& s) { return s["servers"].size() == 3; }, 5s);
  EXPECT_EQ(rowIds(st), (std::vector<std::string>{de1, de2, nl}));

  // A subscription that no longer parses keeps the servers there are.
  testing::SubServer::Reply html;
  html.body = "<!DOCTYPE html><html><body>Sign in</body></html>";
  rig_->subscriptions().route("/sub", html);
  Json r = call("refresh");
  EXPECT_EQ(r["error"]["code"], "html") << r;
  EXPECT_EQ(lib_->Result("snapshot")["account"]["lastError"], "html");
  EXPECT_EQ(lib_->Result("snapshot")["account"]["servers"].size(), 3u);

  CurlResult done = download.finish();
  EXPECT_EQ(done.status, 0);
  EXPECT_EQ(done.body, kSlowBytes) << "the connection on the server that stayed was not dropped";
  st = status();
  EXPECT_EQ(st["state"], "connected");
  EXPECT_EQ(st["since"], since) << "the tunnel never restarted";
}

TEST_F(ServiceE2E, OnlySettingsOfTheEngineReconnect) {
  if (!startRig()) GTEST_SKIP() << why_;
  signIn();
  connectAndWait();
  const int64_t since = status()["since"];
  const Json before = lib_->Result("snapshot")["settings"];

  // "ui" alone: the tunnel and its connections stay.
  SlowDownload download(socks(), rig_->site().url(slowPath()));
  ASSERT_TRUE(testkit::Eventually([&] { return rig_->site().requests(std::string("/bytes/") + kSlowBytes) == 1; }));
  Json ui = before;
  ui["ui"] = {{"wasConnected", true}};
  ASSERT_EQ(call("setSettings", ui), (Json{{"ok", true}}));
  CurlResult done = download.finish();
  EXPECT_EQ(done.body, kSlowBytes);
  EXPECT_EQ(status()["since"], since);
  EXPECT_FALSE(logged("settings changed: reconnecting"));

  // Rejected records change nothing, also while connected.
  Json hop = ui;
  hop["hopIntervalSec"] = 4;
  Json rule = ui;
  rule["net"]["rules"] = Json::array({{{"type", "ip"}, {"value", "10.0.0.0/33"}, {"action", "direct"}}});
  rule["net"]["blockAds"] = true;
  for (const Json& bad : {hop, rule}) {
    Json r = call("setSettings", bad);
    EXPECT_EQ(r["error"]["code"], "invalid_settings") << r;
    EXPECT_EQ(lib_->Result("snapshot")["settings"], ui);
    EXPECT_EQ(status()["since"], since);
  }

  // A network setting: stopped and connected again.
  Json net = ui;
  net["net"]["blockAds"] = true;
  ASSERT_EQ(call("setSettings", net), (Json{{"ok", true}}));
  EXPECT_TRUE(logged("settings changed: reconnecting"));
  Json st = awaitStatus([&](const Json& s) { return s.value("state", "") == "connected" && s["since"] != since; },
                        20s);
  EXPECT_EQ(st["state"], "connected");
  EXPECT_NE(st["since"], since);
  EXPECT_EQ(Curl(socks(), rig_->site().url("/from")).status, 0);
}

}  // namespace
}  // namespace velkin::e2e
