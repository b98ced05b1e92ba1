// The monitor's schedule on a clock the test moves, with probes whose answers the
// test scripts per round. The engine around it is real: a started proxy core
// with lazy bridges that never connect, since no probe goes through them.
#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <map>

#include "engine/core/engine.h"
#include "engine/core/manual_clock.h"
#include "engine/xcfg/settings.h"
#include "net/errors.h"
#include "testing/ports/ports.h"
#include "testing/testkit/eventually.h"

namespace velkin::core {
namespace {

using namespace std::chrono_literals;

// What each server answers in the next rounds: a delay in ms, 0 = fails.
struct Script {
  std::mutex mu;
  std::map<std::string, int> delayMs;
  std::vector<std::string> probed;  // every probe made, in order
  bool gate = false;                // probes wait while it is closed
  bool hang = false;                // probes wait for their context's end

  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    auto out = std::move(probed);
    probed.clear();
    std::sort(out.begin(), out.end());
    return out;
  }
  void set(std::map<std::string, int> d) {
    std::lock_guard lock(mu);
    delayMs = std::move(d);
  }
};

net::Task<base::Result<std::chrono::nanoseconds>> scriptedProbe(std::shared_ptr<Script> s, net::Ctx ctx,
                                                                std::string tag) {
  {
    std::lock_guard lock(s->mu);
    s->probed.push_back(tag);
  }
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (;;) {
    bool wait;
    {
      std::lock_guard lock(s->mu);
      wait = s->gate || s->hang;
    }
    if (ctx->done()) co_return ctx->err();
    if (!wait) break;
    t.expires_after(2ms);
    co_await t.async_wait(asio::use_awaitable);
  }
  std::lock_guard lock(s->mu);
  int ms = s->delayMs[tag];
  if (ms <= 0) co_return base::New("scripted failure");
  co_return std::chrono::nanoseconds(std::chrono::milliseconds(ms));
}

sub::Server server(std::string id, std::string protocol, std::string location) {
  sub::Server s;
  s.ID = std::move(id);
  s.Name = s.ID;
  s.Location = std::move(location);
  s.Protocol = std::move(protocol);
  s.Host = "127.0.0.1";
  s.Port = 9;  // never dialled: the probes are scripted
  if (s.Protocol == "vless") {
    s.UUID = "b831381d-6324-4d53-ad4f-8cda48b30811";
  } else {
    s.Auth = "secret";
  }
  return s;
}

class MonitorTest : public ::testing::Test {
 protected:
  void start(std::vector<sub::Server> servers) {
    engine_ = Engine::New(EngineHooks{
        .clock = clock_,
        .probe = [s = script_](net::Ctx ctx, proxy::Instance&, std::string tag,
                               std::string) { return scriptedProbe(s, std::move(ctx), std::move(tag)); },
    });
    auto profile = std::make_shared<sub::Profile>();
    profile->Servers = std::move(servers);
    Config cfg;
    cfg.Net = xcfg::DefaultSettings("proxy");
    cfg.Net.LocalPort = testing::PeerPortPair();
    cfg.Net.BindInterface = "";
    cfg.Net.ChinaDirect = false;
    cfg.ProbeURL = "http://probe.test/generate_204";
    ASSERT_EQ(engine_->Start(profile, cfg), nullptr);
  }

  // One row of a schedule: what the servers answer in this round, and what the
  // round leaves behind.
  struct Row {
    std::map<std::string, int> answers;
    std::vector<std::string> probed;  // sorted
    const char* state;
    const char* server;
    bool fallback;
    std::chrono::seconds wait;  // until the next round
  };

  // Runs the rows: the first round is the one Start begins with; every later
  // one comes when the clock reaches the end of the wait before it.
  void runSchedule(const std::vector<sub::Server>& servers, const std::vector<Row>& rows) {
    script_->set(rows.front().answers);
    start(servers);
    for (size_t i = 0; i < rows.size(); i++) {
      SCOPED_TRACE("round " + std::to_string(i + 1));
      const Row& r = rows[i];
      if (i > 0) {
        script_->set(r.answers);
        clock_->Advance(rows[i - 1].wait);
      }
      bool waited = clock_->AwaitWait("monitor", r.wait, 10000ms);
      ASSERT_TRUE(waited) << "the monitor waits " << clock_->AwaitAnyWait("monitor", 10ms).count() << " ns";
      EXPECT_EQ(script_->take(), r.probed);
      Status s = engine_->Status();
      EXPECT_EQ(s.State, r.state);
      EXPECT_EQ(s.ServerID, r.server);
      EXPECT_EQ(s.Fallback, r.fallback);
      EXPECT_FALSE(s.Testing);
    }
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  std::shared_ptr<Engine> engine_;
};

TEST_F(MonitorTest, WaitsAfterEachRoundAndMovesTheState) {
  const std::string u1 = "hy2-0000000001", u2 = "hy2-0000000002";
  std::vector<std::string> both = {u1, u2};
  auto down = std::map<std::string, int>{};
  runSchedule({server(u1, "hysteria2", "A"), server(u2, "hysteria2", "B")},
              {
                  // Every server down from the start: "connecting" for two rounds.
                  {down, both, "connecting", u1.c_str(), false, 1s},
                  {down, both, "connecting", u1.c_str(), false, 1s},
                  {down, both, "no_route", u1.c_str(), false, 5s},
                  {down, both, "no_route", u1.c_str(), false, 5s},
                  {down, both, "no_route", u1.c_str(), false, 5s},
                  {down, both, "no_route", u1.c_str(), false, 30s},
                  {down, both, "no_route", u1.c_str(), false, 30s},
                  // Back: connected, and the next round after five minutes.
                  {{{u1, 20}, {u2, 30}}, both, "connected", u1.c_str(), false, 300s},
                  // A connected tunnel that loses every server: "reconnecting" twice.
                  {down, both, "reconnecting", u1.c_str(), false, 1s},
                  {down, both, "reconnecting", u1.c_str(), false, 1s},
                  {down, both, "no_route", u1.c_str(), false, 5s},
                  // The other server answers: it takes over at once.
                  {{{u2, 40}}, both, "connected", u2.c_str(), false, 300s},
                  {{{u1, 20}, {u2, 40}}, both, "connected", u2.c_str(), false, 300s},
              });
}

TEST_F(MonitorTest, FallbackProbesUdpOnlyInFullRoundsThatComeOnTime) {
  const std::string u = "hy2-00000000u1", t = "vl-00000000t1";
  std::vector<std::string> both = {u, t}, tcpOnly = {t};
  runSchedule({server(u, "hysteria2", "A"), server(t, "vless", "A")},
              {
                  // UDP fails once: the TCP server is held back for now.
                  {{{t, 40}}, both, "connecting", u.c_str(), false, 1s},
                  // Twice: fallen back to TCP; the full round is 600 s after the start.
                  {{{t, 40}}, both, "connected", t.c_str(), true, 300s},
                  {{{t, 40}}, tcpOnly, "connected", t.c_str(), true, 299s},  // at 301 s
                  // At 600 s the full round probes UDP again; it still fails.
                  {{{t, 40}}, both, "connected", t.c_str(), true, 300s},
                  {{{t, 40}}, tcpOnly, "connected", t.c_str(), true, 300s},  // at 900 s
                  // At 1200 s: UDP answers, and its server takes over at once.
                  {{{u, 25}, {t, 40}}, both, "connected", u.c_str(), false, 300s},
              });
  auto lines = engine_->Log()->Lines(0);
  auto has = [&](const std::string& level, const std::string& msg) {
    return std::any_of(lines.begin(), lines.end(), [&](const logbuf::Line& l) { return l.Level == level && l.Msg == msg; });
  };
  EXPECT_TRUE(has("warning", "fast mode (UDP) unreachable for 2 rounds: using compatibility mode (TCP)"));
  EXPECT_TRUE(has("info", "fast mode (UDP) is back"));
}

TEST_F(MonitorTest, AKickDuringARoundStartsTheNextRightAfterIt) {
  const std::string u = "hy2-0000000001";
  script_->set({{u, 10}});
  start({server(u, "hysteria2", "A")});
  ASSERT_TRUE(clock_->AwaitWait("monitor", 300s, 10000ms));
  ASSERT_EQ(script_->take().size(), 1u);
  {
    std::lock_guard lock(script_->mu);
    script_->gate = true;
  }
  engine_->TestNow();
  ASSERT_TRUE(testkit::Eventually([&] { return engine_->Status().Testing; }));
  engine_->TestNow();  // during the round: kept for the wait after it
  engine_->TestNow();  // a wake-up already pending is not doubled
  {
    std::lock_guard lock(script_->mu);
    script_->gate = false;
  }
  ASSERT_TRUE(clock_->AwaitWait("monitor", 300s, 10000ms));
  // Give an extra round every chance to show before counting.
  ASSERT_TRUE(testkit::Eventually([&] {
    std::lock_guard lock(script_->mu);
    return script_->probed.size() >= 2;
  }));
  ASSERT_TRUE(clock_->AwaitWait("monitor", 300s, 10000ms));
  EXPECT_EQ(script_->take().size(), 2u) << "the kicked round and one right after it, no more";
}

TEST_F(MonitorTest, StopDuringARoundSetsNoStateButDisconnected) {
  const std::string u = "hy2-0000000001";
  {
    std::lock_guard lock(script_->mu);
    script_->hang = true;
  }
  start({server(u, "hysteria2", "A")});
  ASSERT_TRUE(testkit::Eventually([&] { return engine_->Status().Testing; }));
  EXPECT_EQ(engine_->Status().State, "connecting");
  ASSERT_EQ(engine_->Stop(), nullptr);
  Status s = engine_->Status();
  EXPECT_EQ(s.State, "disconnected");
  EXPECT_EQ(s.Error, "");
  EXPECT_FALSE(s.Testing);
  std::vector<std::string> states;
  for (const auto& l : engine_->Log()->Lines(0)) {
    if (l.Msg.rfind("state ", 0) == 0) states.push_back(l.Msg);
  }
  EXPECT_EQ(states, (std::vector<std::string>{"state connecting", "state disconnecting", "state disconnected"}));
}

TEST_F(MonitorTest, StatisticsTickEverySecondOfTheClock) {
  const std::string u = "hy2-0000000001";
  script_->set({{u, 10}});
  start({server(u, "hysteria2", "A")});
  // The ticker waits one second at a time; a jump of the clock is one tick.
  ASSERT_TRUE(clock_->AwaitWait("stats", 1s, 10000ms));
  clock_->Advance(1s);
  ASSERT_TRUE(clock_->AwaitWait("stats", 1s, 10000ms));
  clock_->Advance(250s);
  ASSERT_TRUE(clock_->AwaitWait("stats", 1s, 10000ms));
  Status s = engine_->Status();
  EXPECT_EQ(s.UpBps, 0u);
  EXPECT_EQ(s.DownBps, 0u);
}

}  // namespace
}  // namespace velkin::core
