#include "engine/api/refresher.h"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "engine/api/service_fixture.h"
#include "engine/api/test_clock.h"
#include "testing/testkit/eventually.h"
#include "testing/testkit/tempdir.h"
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

// The refresher of a service, on test time, against a real subscription server.
namespace velkin::api {
namespace {

constexpr int64_t kT0 = 1'767'225'600'000;  // 2026-01-01

class ServiceRefresher : public ServiceOps {
 protected:
  void SetUp() override {
    ServiceOps::SetUp();
    svc_ = makeService(options(), clock_);
    ASSERT_NE(svc_, nullptr);
  }
  account acct() { return ServiceTestPeer::acct(*svc_); }
  size_t downloads() { return subs_->hits("/sub"); }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(kT0);
};

// Due after the interval, the backoff after failures (1, 2, 4, ... minutes, at
// most 60), and back to the interval after a success.
TEST_F(ServiceRefresher, Schedule) {
  signIn();
  ASSERT_EQ(downloads(), 1u);
  struct Step {
    const char* what;
    std::chrono::milliseconds advance;
    bool serverUp;
    size_t downloads;
    int failures;
  };
  using std::chrono::hours;
  const Step steps[] = {
      {"a minute on: not due", minutes(1), true, 1, 0},
      {"the interval is over", hours(12), true, 2, 0},
      {"not due again a minute later", minutes(1), true, 2, 0},
      {"the next interval, server down", hours(12), false, 3, 1},
      {"1 minute after 1 failure", minutes(1), false, 4, 2},
      {"1 minute after 2", minutes(1), false, 4, 2},
      {"2 minutes after 2", minutes(1), false, 5, 3},
      {"3 minutes after 3", minutes(3), false, 5, 3},
      {"4 minutes after 3", minutes(1), false, 6, 4},
      {"7 minutes after 4", minutes(7), false, 6, 4},
      {"8 minutes after 4", minutes(1), false, 7, 5},
      {"15 minutes after 5", minutes(15), false, 7, 5},
      {"16 minutes after 5", minutes(1), false, 8, 6},
      {"31 minutes after 6", minutes(31), false, 8, 6},
      {"32 minutes after 6", minutes(1), false, 9, 7},
      {"59 minutes after 7", minutes(59), false, 9, 7},
      {"60 minutes after 7", minutes(1), false, 10, 8},
      {"59 minutes after 8", minutes(59), true, 10, 8},
      {"60 minutes after 8, server back", minutes(1), true, 11, 0},
      {"reset: a minute later not due", minutes(1), true, 11, 0},
      {"reset: an hour later not due", hours(1), true, 11, 0},
      {"the interval again", hours(12), true, 12, 0},
  };
  for (const auto& s : steps) {
    serve(s.serverUp ? kThreeServers : "down", s.serverUp ? 200 : 503);
    ASSERT_TRUE(clock_->Advance(s.advance)) << s.what;
    EXPECT_EQ(downloads(), s.downloads) << s.what;
    account a = acct();
    EXPECT_EQ(a.Failures, s.failures) << s.what;
    EXPECT_EQ(a.LastError, s.failures ? "http_5xx" : "") << s.what;
  }
}

// The servers refuse the account: a refresh at most every five minutes, even
// inside the interval; a new body reaches the running tunnel by Reload.
TEST_F(ServiceRefresher, AuthRejectedForcesARefreshEveryFiveMinutes) {
  connect();
  local_->setStatus(core::Status{.State = core::kStateNoRoute, .Error = core::kCodeAuthRejected});
  serve(kTwoServers);
  struct Step {
    std::chrono::milliseconds advance;
    size_t downloads;
  };
  const Step steps[] = {{minutes(1), 2}, {minutes(1), 2}, {minutes(4), 2}, {minutes(1), 3}, {minutes(5), 3},
                        {minutes(1), 4}};
  for (const auto& s : steps) {
    ASSERT_TRUE(clock_->Advance(s.advance));
    EXPECT_EQ(downloads(), s.downloads) << clock_->NowMs() - kT0;
  }
  auto reloads = local_->reloads();
  ASSERT_EQ(reloads.size(), 3u);
  EXPECT_EQ(reloads[0]->Servers.size(), 2u);
  EXPECT_TRUE(local_->Running());
  EXPECT_EQ(acct().Failures, 0);
}

// A refresh the app started is still under way when the refresher finds the
// account due: the subscription is downloaded once.
TEST_F(ServiceRefresher, OverlappingRefreshesDownloadOnce) {
  signIn();
  testing::SubServer::Reply slow;
  slow.hang = true;
  subs_->route("/sub", slow);
  net::Ctx appCall = net::WithCancel(net::Background());
  auto app = std::async(std::launch::async, [&] { return svc_->Refresh(appCall); });
  ASSERT_TRUE(testkit::Eventually([&] { return svc_->Snapshot().Account.Refreshing; }));
  ASSERT_TRUE(testkit::Eventually([&] { return downloads() == 2; }));
  ASSERT_TRUE(clock_->Advance(std::chrono::hours(13)));  // due, but one runs
  EXPECT_EQ(downloads(), 2u);
  appCall->cancel();
  ASSERT_EQ(app.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_NE(app.get(), nullptr);
  EXPECT_EQ(downloads(), 2u);
  // The cancelled one counts as a failure; the next minute tries again.
  serve(kThreeServers);
  ASSERT_TRUE(clock_->Advance(minutes(1)));
  EXPECT_EQ(downloads(), 3u);
  EXPECT_EQ(acct().Failures, 0);
}

// A damaged "account.json" never stops the refresher: it keeps ticking, the
// service keeps answering, and a record it can use is put right after the next
// attempt.
TEST_F(ServiceRefresher, DamagedAccountFiles) {
  const std::string link = this->link();
  struct Case {
    const char* what;
    std::string file;
    bool serverUp;
    size_t downloads;  // in the first two minutes
    int failures;      // stored afterwards
    std::string lastError;
  };
  const std::vector<Case> cases = {
      {"not JSON", "{{{", true, 0, 0, ""},
      {"wrong types", R"({"url":5,"failures":"many","lastAttempt":[1],"body":7})", true, 0, 0, ""},
      {"negative failures, download works", R"({"url":")" + link + R"(","failures":-4,"lastSuccess":0})", true, 1,
       0, ""},
      {"negative failures, download fails", R"({"url":")" + link + R"(","failures":-4,"lastSuccess":0})", false, 2,
       2, "http_5xx"},
      {"fractional and huge numbers", R"({"url":")" + link + R"(","failures":1e300,"lastSuccess":1.5})", true, 1, 0,
       ""},
      {"extreme times", R"({"url":")" + link +
                            R"(","failures":2147483647,"lastSuccess":-9223372036854775808,"lastAttempt":-9223372036854775808})",
       true, 1, 0, ""},
      {"not an https link", R"({"url":"ftp://example.test/s/0123456789abcdef"})", true, 0, 2, "bad_url"},
  };
  for (const auto& c : cases) {
    testkit::TempDir dir;
    dir.write("account.json", c.file);
    serve(c.serverUp ? kThreeServers : "down", c.serverUp ? 200 : 503);
    size_t before = downloads();
    auto clock = std::make_shared<ManualClock>(kT0);
    Options o = options();
    o.Dir = dir.path();
    auto svc = makeService(o, clock);
    ASSERT_NE(svc, nullptr) << c.what;
    ASSERT_TRUE(clock->Advance(minutes(1))) << c.what;
    ASSERT_TRUE(clock->Advance(minutes(1))) << c.what;
    EXPECT_EQ(downloads() - before, c.downloads) << c.what;
    EXPECT_EQ(svc->Snapshot().Status.State, core::kStateDisconnected) << c.what;
    account a = ServiceTestPeer::acct(*svc);
    EXPECT_EQ(a.Failures, c.failures) << c.what;
    EXPECT_EQ(a.LastError, c.lastError) << c.what;
    if (c.downloads > 0) {
      account stored;
      ASSERT_EQ(base::readJSON(dir.file("account.json"), stored, size_t{1} << 20), nullptr) << c.what;
      EXPECT_EQ(stored.Failures, c.failures) << c.what;
    }
  }
}

TEST_F(ServiceRefresher, CloseEndsARefreshUnderWay) {
  signIn();
  testing::SubServer::Reply slow;
  slow.hang = true;
  subs_->route("/sub", slow);
  // The refresher's own refresh hangs on the server: Advance cannot settle, so
  // it is left to time out while Close ends the refresh.
  std::thread advance([&] { (void)clock_->Advance(std::chrono::hours(13), seconds(2)); });
  ASSERT_TRUE(testkit::Eventually([&] { return svc_->Snapshot().Account.Refreshing; }));
  auto started = std::chrono::steady_clock::now();
  svc_->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(3));
  EXPECT_FALSE(svc_->Snapshot().Account.Refreshing);
  advance.join();
}

}  // namespace
}  // namespace velkin::api
