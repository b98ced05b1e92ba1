// The helper client against a daemon of the test's own (Serve over a fake
// tunnel) and against scripted peers that answer what a test needs.
#include "engine/remote/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/core/start_error.h"
#include "engine/remote/test_daemon.h"
#include "net/run.h"
#include "testing/testkit/tempdir.h"

namespace velkin::remote {
namespace {

using base::Json;
using namespace std::chrono_literals;

sub::ProfilePtr profileOf(std::vector<std::string> ids) {
  sub::Profile p;
  for (const auto& id : ids) {
    sub::Server s;
    s.ID = id;
    s.Name = id + " name";
    s.Location = "Germany";
    s.Protocol = "hysteria2";
    s.Host = "de.example.test";
    s.Port = 443;
    p.Servers.push_back(s);
  }
  return std::make_shared<const sub::Profile>(std::move(p));
}

core::Config tunConfig() {
  core::Config c;
  c.Net = xcfg::DefaultSettings("tun");
  c.KillSwitch = true;
  c.PinnedLocation = "Germany";
  return c;
}

std::string codeOf(const base::Err& e) {
  if (!e) return "";
  if (const auto* se = base::As<core::StartError>(e)) return se->Code();
  if (const auto* he = base::As<HostError>(e)) return "host:" + he->Code();
  return "(" + base::Text(e) + ")";
}

// The daemon's status rows as the engine writes them for `profile`.
core::Status runningStatus(const sub::Profile& p, const char* state = core::kStateConnected) {
  core::Status st{.State = state};
  for (const auto& s : p.Servers) st.Servers.push_back({s.ID, s.Name, s.Location, s.Protocol, 40});
  return st;
}

class ClientTest : public ::testing::Test {
 protected:
  std::string sock() const { return dir_.file("helper.sock"); }
  std::unique_ptr<TestDaemon> startDaemon() {
    auto d = std::make_unique<TestDaemon>(sock(), tunnel_, daemonLog_);
    EXPECT_TRUE(d->ok()) << d->error();
    return d;
  }
  std::shared_ptr<Client> client(ClientLimits limits = {}) {
    return std::make_shared<Client>([this](const net::Ctx& ctx) { return DialUnix(ctx, sock()); }, localLog_,
                                    limits);
  }

  testkit::TempDir dir_{"velkin-remote"};
  HeldTunnel tunnel_;
  std::shared_ptr<logbuf::Buffer> daemonLog_ = std::make_shared<logbuf::Buffer>();
  std::shared_ptr<logbuf::Buffer> localLog_ = std::make_shared<logbuf::Buffer>();
};

TEST_F(ClientTest, OperationsReachTheDaemonsTunnel) {
  auto daemon = startDaemon();
  auto c = client();
  auto version = c->Hello();
  ASSERT_TRUE(version.ok()) << base::Text(version.error());
  EXPECT_EQ(*version, kProtocolVersion);

  auto profile = profileOf({"hy2-aaaaaaaaaa", "vl-bbbbbbbbbb"});
  tunnel_.setStatus(runningStatus(*profile));
  ASSERT_EQ(c->Start(profile, tunConfig()), nullptr);
  ASSERT_EQ(tunnel_.starts().size(), 1u);
  // Both travel by value: the daemon's copies equal what was sent.
  EXPECT_EQ(base::Dump(sub::toJson(*tunnel_.starts()[0].profile)), base::Dump(sub::toJson(*profile)));
  EXPECT_EQ(tunnel_.starts()[0].cfg, tunConfig());
  EXPECT_TRUE(c->Running());
  EXPECT_EQ(c->Status(), runningStatus(*profile));

  c->Select("vl-bbbbbbbbbb", "Germany");
  c->TestNow();
  EXPECT_EQ(tunnel_.selects(), (std::vector<std::pair<std::string, std::string>>{{"vl-bbbbbbbbbb", "Germany"}}));
  EXPECT_EQ(tunnel_.testNows(), 1);

  auto next = profileOf({"hy2-cccccccccc"});
  ASSERT_EQ(c->Reload(next), nullptr);
  ASSERT_EQ(tunnel_.reloads().size(), 1u);
  EXPECT_EQ(tunnel_.reloads()[0]->Servers[0].ID, "hy2-cccccccccc");

  tunnel_.setStatus(core::Status{.State = core::kStateDisconnected});
  ASSERT_EQ(c->Stop(), nullptr);
  EXPECT_EQ(tunnel_.stops(), 1);
  EXPECT_FALSE(c->Running());
  EXPECT_EQ(c->Status().State, core::kStateDisconnected);
}

TEST_F(ClientTest, DialIsNotSupported) {
  auto c = client();
  auto ctx = net::Background();
  auto r = net::RunSync(ctx, c->Dial(ctx, "tcp", "example.test:443"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(base::Text(r.error()), "dial through helper not supported");
}

// The daemon's failures reach the service as StartErrors with the daemon's codes.
TEST_F(ClientTest, StartAndReloadFailuresKeepTheDaemonsCodes) {
  auto daemon = startDaemon();
  auto c = client();
  struct Case {
    base::Err engine;  // what the daemon's engine answers
    const char* code;
    const char* text;  // the StartError's text on this side
  };
  const Case cases[] = {
      {core::NewStartError("port_in_use", base::New("ports 8000/8001 are in use")), "port_in_use",
       "port_in_use: port_in_use: ports 8000/8001 are in use"},
      {core::NewStartError("expired", base::New("subscription has only placeholder entries: Expired")), "expired",
       "expired: expired: subscription has only placeholder entries: Expired"},
      {base::New("proxy core refused to start"), "start", "start: proxy core refused to start"},
  };
  for (const auto& k : cases) {
    tunnel_.failStart(k.engine);
    base::Err e = c->Start(profileOf({"hy2-aaaaaaaaaa"}), tunConfig());
    EXPECT_EQ(codeOf(e), k.code);
    EXPECT_EQ(base::Text(e), k.text);
    tunnel_.failReload(k.engine);
    e = c->Reload(profileOf({"hy2-aaaaaaaaaa"}));
    EXPECT_EQ(codeOf(e), k.code);
    EXPECT_EQ(base::Text(e), k.text);
  }
  // A second start while one runs.
  tunnel_.failStart(nullptr);
  ASSERT_EQ(c->Start(profileOf({"hy2-aaaaaaaaaa"}), tunConfig()), nullptr);
  base::Err again = c->Start(profileOf({"hy2-aaaaaaaaaa"}), tunConfig());
  EXPECT_EQ(codeOf(again), "start");
  EXPECT_EQ(base::Text(again), "start: already running");
}

TEST_F(ClientTest, UnreachableDaemon) {
  auto c = client();
  base::Err e = c->Start(profileOf({"hy2-aaaaaaaaaa"}), tunConfig());
  EXPECT_EQ(codeOf(e), "helper_unavailable");
  EXPECT_EQ(c->Stop(), nullptr) << "an unreachable daemon counts as stopped";
  core::Status st = c->Status();
  EXPECT_EQ(st.State, core::kStateDisconnected);
  EXPECT_EQ(st.Error, "");
  EXPECT_TRUE(st.Servers.empty());
  EXPECT_FALSE(c->Running());
  c->Select("hy2-aaaaaaaaaa", "");  // quietly
  c->TestNow();
  auto hello = c->Hello();
  ASSERT_FALSE(hello.ok());
  EXPECT_EQ(codeOf(hello.error()), "host:helper_unavailable");
  EXPECT_EQ(tunnel_.changes(), 0);
}

// A daemon that goes away while its tunnel runs: "no_route" with
// "helper_unavailable" until it answers again, even after a Stop.
TEST_F(ClientTest, DaemonGoneWhileRunning) {
  auto daemon = startDaemon();
  auto c = client();
  auto profile = profileOf({"hy2-aaaaaaaaaa"});
  tunnel_.setStatus(runningStatus(*profile));
  ASSERT_EQ(c->Start(profile, tunConfig()), nullptr);
  daemon.reset();

  for (int i = 0; i < 2; ++i) {
    core::Status st = c->Status();
    EXPECT_EQ(st.State, core::kStateNoRoute);
    EXPECT_EQ(st.Error, core::kCodeHelperUnavailable);
    EXPECT_TRUE(st.Servers.empty());
    EXPECT_TRUE(c->Running()) << "the last flag received";
    EXPECT_EQ(c->Stop(), nullptr);
  }

  // It answers again: its status replaces the cached one.
  daemon = startDaemon();
  EXPECT_EQ(c->Status(), runningStatus(*profile));
  tunnel_.setStatus(core::Status{.State = core::kStateDisconnected});
  ASSERT_EQ(c->Stop(), nullptr);
  EXPECT_EQ(c->Status().State, core::kStateDisconnected);
  EXPECT_FALSE(c->Running());
}

// A daemon restarted between two calls: the old connection fails at writing and
// the same call succeeds on a new one.
TEST_F(ClientTest, DaemonRestartedBetweenCalls) {
  int connects = 0;
  auto c = std::make_shared<Client>(
      [&](const net::Ctx& ctx) {
        ++connects;
        return DialUnix(ctx, sock());
      },
      localLog_);
  auto daemon = startDaemon();
  ASSERT_TRUE(c->Hello().ok());
  daemon.reset();
  daemon = startDaemon();
  auto v = c->Hello();
  ASSERT_TRUE(v.ok()) << base::Text(v.error());
  EXPECT_EQ(connects, 2);
}

TEST_F(ClientTest, LogLinesFollowTheCursor) {
  for (int i = 1; i <= 1500; ++i) daemonLog_->Addf("info", "engine", "daemon line %d", i);
  auto daemon = startDaemon();
  auto c = client();
  localLog_->Add("info", "engine", "local line");
  c->Status();
  EXPECT_EQ(localLog_->Seq(), 1001u) << "the local line and the newest 1000 of the daemon";
  auto lines = localLog_->Lines(0);
  ASSERT_EQ(lines.size(), 1000u);
  EXPECT_EQ(lines[0].Msg, "daemon line 501");
  EXPECT_EQ(lines[999].Msg, "daemon line 1500");

  c->Status();
  EXPECT_EQ(localLog_->Seq(), 1001u) << "nothing new, nothing added";
  daemonLog_->Add("warning", "hysteria", "  daemon line 1501 ");
  c->Status();
  lines = localLog_->Lines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Level, "warning");
  EXPECT_EQ(lines[0].Src, "hysteria");
  EXPECT_EQ(lines[0].Msg, "daemon line 1501");
}

// Lines arrive timestamped and redacted again, by the local log's rules.
TEST_F(ClientTest, ArrivingLinesAreRedactedLocally) {
  auto daemon = startDaemon();
  auto c = client();
  daemonLog_->Add("info", "engine", "fetched https://sub.example.test/s/AbCdEfGhIjKlMnOpQrSt with secret-pw");
  localLog_->SetSecrets({"secret-pw"});
  c->Status();
  auto lines = localLog_->Lines(0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Msg, "fetched https://sub.example.test/s/[token] with [redacted]");
}

// What the first status sends, and the cursor after replies with and without "seq".
TEST_F(ClientTest, StatusCursor) {
  std::atomic<int> replies{0};
  ScriptedPeer peer(sock(), [&](const std::string&) -> std::optional<std::string> {
    switch (replies++) {
      case 0:
        return R"({"ok":true,"status":{"state":"connected","servers":[]},"running":true,"seq":7,)"
               R"("lines":[{"t":1,"level":"info","src":"engine","msg":"one"}]})";
      case 1:
        return R"({"ok":true,"status":{"state":"connected","servers":[]},"running":true})";
      default:
        return R"({"ok":true,"running":true,"seq":3})";
    }
  });
  ASSERT_TRUE(peer.ok());
  auto c = client();
  EXPECT_EQ(c->Status().State, "connected");
  EXPECT_EQ(c->Status().State, "connected");
  EXPECT_EQ(c->Status().State, "connected") << "a reply without a status keeps the cached one";
  c->Status();
  auto sent = peer.lines();
  ASSERT_EQ(sent.size(), 4u);
  auto since = [&](size_t i) {
    auto j = base::ParseJson(sent[i]);
    return j.ok() && j->contains("since") ? (*j)["since"].get<int64_t>() : int64_t{-1};
  };
  EXPECT_EQ(since(0), -1) << "the first status sends no cursor: " << sent[0];
  EXPECT_EQ(since(1), 7);
  EXPECT_EQ(since(2), -1) << "a reply without seq set the cursor to 0";
  EXPECT_EQ(since(3), 3);
  EXPECT_EQ(localLog_->Lines(0).size(), 1u);
}

TEST_F(ClientTest, ReplyThatIsNotJsonKeepsTheConnection) {
  std::atomic<int> n{0};
  ScriptedPeer peer(sock(), [&](const std::string&) -> std::optional<std::string> {
    return n++ == 0 ? "this is not json" : R"({"ok":true,"version":1})";
  });
  ASSERT_TRUE(peer.ok());
  auto c = client();
  auto first = c->Hello();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(base::As<HostError>(first.error()), nullptr) << "the decoder's own error";
  auto second = c->Hello();
  ASSERT_TRUE(second.ok()) << base::Text(second.error());
  EXPECT_EQ(peer.connections(), 1);
}

// A daemon that closes after reading: the request was written, so it is not
// sent again; the call fails once and the next one reconnects.
TEST_F(ClientTest, WrittenRequestIsNotSentAgain) {
  std::atomic<int> n{0};
  ScriptedPeer peer(sock(), [&](const std::string&) -> std::optional<std::string> {
    if (n++ == 0) return std::nullopt;
    return R"({"ok":true})";
  });
  ASSERT_TRUE(peer.ok());
  auto c = client();
  c->Select("hy2-aaaaaaaaaa", "");
  EXPECT_EQ(peer.lines().size(), 1u);
  c->Select("hy2-aaaaaaaaaa", "");
  EXPECT_EQ(peer.lines().size(), 2u);
  EXPECT_EQ(peer.connections(), 2);
}

// A start slower than its time limit: never sent twice; the status tells how
// the start ended.
TEST_F(ClientTest, SlowStartIsConfirmedByStatus) {
  struct Case {
    const char* what;
    base::Err engine;  // what the slow start ends with
    const char* code;  // "" = success
  };
  const Case cases[] = {
      {"start went through", nullptr, ""},
      {"start failed", core::NewStartError("config", base::New("hysteria hy2-aaaaaaaaaa: bad port")), "config"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    HeldTunnel tunnel;
    auto profile = profileOf({"hy2-aaaaaaaaaa", "hy2-dddddddddd"});
    tunnel.failStart(k.engine);
    tunnel.setStatus(k.engine ? core::Status{.State = core::kStateDisconnected, .Error = "config",
                                             .ErrorText = base::Text(k.engine)}
                              : runningStatus(*profile, core::kStateConnecting));
    TestDaemon daemon(sock(), tunnel, daemonLog_);
    ASSERT_TRUE(daemon.ok());
    tunnel.hold();
    std::atomic<int> connects{0};
    ClientLimits limits;
    limits.start = 300ms;
    Client c(
        [&](const net::Ctx& ctx) {
          // The reconnect after the time-out lets the held start go on.
          if (connects++ == 1) tunnel.release();
          return DialUnix(ctx, sock());
        },
        localLog_, limits);
    base::Err e = c.Start(profile, tunConfig());
    EXPECT_EQ(codeOf(e), k.code) << base::Text(e);
    EXPECT_EQ(tunnel.starts().size(), 1u) << "the start reached the daemon once";
    EXPECT_EQ(connects.load(), 2);
    EXPECT_EQ(c.Running(), k.engine == nullptr);
  }
}

// A slow start that finds another tunnel running is not taken for its own.
TEST_F(ClientTest, SlowStartThatFindsAnotherTunnel) {
  auto other = profileOf({"vl-eeeeeeeeee"});
  ASSERT_EQ(tunnel_.Start(other, tunConfig()), nullptr);
  tunnel_.setStatus(runningStatus(*other));
  std::atomic<int> n{0};
  ScriptedPeer peer(sock(), [&](const std::string& line) -> std::optional<std::string> {
    if (n++ == 0) return std::nullopt;  // the start's reply never comes
    EXPECT_NE(line.find("\"status\""), std::string::npos) << line;
    return base::Dump(Json{{"ok", true}, {"running", true}, {"status", core::toJson(runningStatus(*other))}});
  });
  ASSERT_TRUE(peer.ok());
  auto c = client();
  base::Err e = c->Start(profileOf({"hy2-aaaaaaaaaa"}), tunConfig());
  EXPECT_EQ(codeOf(e), "start");
  EXPECT_EQ(base::Text(e), "start: already running");
  EXPECT_EQ(peer.lines().size(), 2u);
}

// Exchanges never interleave on the one connection.
TEST_F(ClientTest, ConcurrentCallsShareTheConnection) {
  auto daemon = startDaemon();
  auto c = client();
  auto profile = profileOf({"hy2-aaaaaaaaaa"});
  tunnel_.setStatus(runningStatus(*profile));
  ASSERT_EQ(c->Start(profile, tunConfig()), nullptr);
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (c->Status() == runningStatus(*profile)) ++good;
        c->Select("", "Germany");
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 200);
  EXPECT_EQ(tunnel_.selects().size(), 200u);
}

}  // namespace
}  // namespace velkin::remote
