/*
 * Checks that a call limit ends by deadline or by cancellation and reports which one it was, and
 * that a stop signal can be raised once and wakes its waiter.
 */
#include "engine/api/call_limit.h"

#include <thread>

#include <gtest/gtest.h>

#include "engine/api/stop_signal.h"

namespace velkin::api {
namespace {

using namespace std::chrono_literals;

TEST(CallLimit, ExpiresAtItsDeadline) {
  CallLimit full;
  EXPECT_FALSE(full.Done());
  // The default is 90 s; the second of slack covers the time between construction and this check.
  EXPECT_GE(full.Deadline() - CallLimit::Clock::now(), 89s);

  CallLimit shortLimit(30ms);
  EXPECT_EQ(shortLimit.Err(), nullptr);
  EXPECT_TRUE(shortLimit.WaitFor(5s));  // returns at the deadline, not after 5 s
  EXPECT_TRUE(base::Is(shortLimit.Err(), CallLimit::DeadlineExceeded()));
}

TEST(CallLimit, CancelWakesAWaiter) {
  CallLimit limit;
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    limit.Cancel();
  });
  auto start = CallLimit::Clock::now();
  EXPECT_TRUE(limit.WaitFor(10s));
  EXPECT_LT(CallLimit::Clock::now() - start, 5s);
  canceller.join();
  EXPECT_TRUE(base::Is(limit.Err(), CallLimit::Cancelled()));
  // The 1 ms wait runs out long before the one hour deadline, so the call may still go on.
  EXPECT_FALSE(CallLimit(1h).WaitFor(1ms));
}

TEST(StopSignal, RaisedOnce) {
  StopSignal s;
  EXPECT_FALSE(s.WaitFor(1ms));
  std::thread waiter([&] { EXPECT_TRUE(s.WaitFor(10s)); });
  EXPECT_TRUE(s.Raise());
  EXPECT_FALSE(s.Raise());
  waiter.join();
  EXPECT_TRUE(s.Raised());
}

}  // namespace
}  // namespace velkin::api
