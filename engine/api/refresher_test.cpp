#include "engine/api/refresher.h"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "engine/api/test_clock.h"
#include "engine/core/status.h"

namespace velkin::api {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

constexpr int64_t kStart = 1'700'000'000'000;

// The loop on its own thread with hooks the test sets; every refresh is counted.
struct Rig {
  ManualClock clock{kStart};
  StopSignal stop;
  net::Ctx life = net::WithCancel(net::Background());
  std::mutex mu;
  bool due = false;
  std::string tunnelError;
  std::vector<int64_t> refreshedAt;
  std::thread loop;

  Rig() {
    RefresherHooks hooks;
    hooks.due = [this](int64_t) {
      std::lock_guard lock(mu);
      return due;
    };
    hooks.tunnelError = [this] {
      std::lock_guard lock(mu);
      return tunnelError;
    };
    hooks.refresh = [this](const net::Ctx&) {
      std::lock_guard lock(mu);
      refreshedAt.push_back(clock.NowMs());
    };
    auto ticker = clock.NewTicker(kRefresherTick);
    loop = std::thread([this, hooks, t = std::move(ticker)]() mutable { runRefresher(clock, *t, stop, life, hooks); });
  }
  ~Rig() {
    stop.Raise();
    loop.join();
  }
  void set(bool d, std::string err) {
    std::lock_guard lock(mu);
    due = d;
    tunnelError = std::move(err);
  }
  size_t refreshes() {
    std::lock_guard lock(mu);
    return refreshedAt.size();
  }
};

// One row: move time on, with the schedule's verdict and the tunnel's error as
// given, and count the refreshes so far.
TEST(Refresher, WhenItRefreshes) {
  struct Step {
    const char* what;
    std::chrono::milliseconds advance;
    bool due;
    const char* tunnelError;
    size_t refreshes;  // in total after the step
  };
  const Step steps[] = {
      {"nothing before the first minute", seconds(59), true, "", 0},
      {"first tick, due", seconds(1), true, "", 1},
      {"not due", minutes(1), false, "", 1},
      {"due again", minutes(1), true, "", 2},
      {"another error does not force", minutes(1), false, "no_route", 2},
      {"auth_rejected forces one", minutes(1), false, "auth_rejected", 3},
      {"not again within five minutes", minutes(1), false, "auth_rejected", 3},
      {"still not at five minutes", minutes(4), false, "auth_rejected", 3},
      {"after five minutes", minutes(1), false, "auth_rejected", 4},
      {"due while auth_rejected still refreshes", minutes(1), true, "auth_rejected", 5},
      {"a long sleep is one tick", minutes(90), true, "", 6},
      {"gone", minutes(1), false, "", 6},
  };
  Rig rig;
  ASSERT_TRUE(rig.clock.WaitForTickers(1));
  for (const auto& s : steps) {
    rig.set(s.due, s.tunnelError);
    ASSERT_TRUE(rig.clock.Advance(s.advance)) << s.what;
    EXPECT_EQ(rig.refreshes(), s.refreshes) << s.what;
  }
}

TEST(Refresher, AClockSetBackDoesNotBlockTheForcedRefresh) {
  Rig rig;
  ASSERT_TRUE(rig.clock.WaitForTickers(1));
  rig.set(false, core::kCodeAuthRejected);
  ASSERT_TRUE(rig.clock.Advance(minutes(1)));
  ASSERT_EQ(rig.refreshes(), 1u);
  ASSERT_TRUE(rig.clock.Advance(minutes(1)));
  ASSERT_EQ(rig.refreshes(), 1u);
  // The wall clock is set back an hour; a minute later the gap counts as passed.
  rig.clock.Shift(-std::chrono::hours(1));
  ASSERT_TRUE(rig.clock.Advance(minutes(1)));
  EXPECT_EQ(rig.refreshes(), 2u);
}

// With the system's clock, a stop while the loop waits for its minute, or while
// a refresh is under way, ends the loop at once.
TEST(Refresher, StopEndsItPromptly) {
  for (bool midRefresh : {false, true}) {
    StopSignal stop;
    net::Ctx life = net::WithCancel(net::Background());
    std::promise<void> entered;
    std::atomic<bool> ctxEnded{false};
    RefresherHooks hooks;
    hooks.due = [](int64_t) { return true; };
    hooks.tunnelError = [] { return std::string(); };
    hooks.refresh = [&](const net::Ctx& ctx) {
      entered.set_value();
      // Waits for its context as a download would.
      std::promise<void> done;
      auto reg = ctx->onDone([&] { done.set_value(); });
      done.get_future().wait();
      ctxEnded = true;
    };
    auto clock = SystemClock();
    auto ticker = clock->NewTicker(midRefresh ? std::chrono::milliseconds(10) : std::chrono::milliseconds(minutes(1)));
    auto loop = std::async(std::launch::async, [&] { runRefresher(*clock, *ticker, stop, life, hooks); });
    if (midRefresh) {
      ASSERT_EQ(entered.get_future().wait_for(seconds(10)), std::future_status::ready);
    }
    auto started = std::chrono::steady_clock::now();
    stop.Raise();
    life->cancel();
    ASSERT_EQ(loop.wait_for(seconds(5)), std::future_status::ready) << midRefresh;
    EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(2));
    EXPECT_EQ(ctxEnded.load(), midRefresh);
  }
}

}  // namespace
}  // namespace velkin::api
