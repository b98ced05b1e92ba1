// A clock for tests: it stands still until the test moves it, and lets the test
// see which task waits for how long, so a schedule of minutes is checked step by
// step without waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <string>

#include "engine/core/clock.h"

namespace velkin::core {

class ManualClock : public Clock {
 public:
  TimePoint Now() override { return TimePoint(Duration(now_.load())); }
  WaitEnd WaitUntil(Wakeup& w, TimePoint deadline) override;

  // Moves the clock on by `d` and wakes the waits whose time has come.
  void Advance(Duration d);
  // Blocks, up to `within` of real time, until the task `who` waits for exactly
  // `d` from now; false when that did not happen in time.
  bool AwaitWait(const std::string& who, Duration d, std::chrono::milliseconds within);
  // Blocks, up to `within`, until `who` waits for anything; the time it waits
  // for (from now), or a negative duration when it did not wait in time.
  Duration AwaitAnyWait(const std::string& who, std::chrono::milliseconds within);

 private:
  struct Waiter {
    Wakeup* w;
    TimePoint deadline;
  };

  // Starts well after zero so that "zero" never reads as a real time.
  std::atomic<Duration::rep> now_{std::chrono::duration_cast<Duration>(std::chrono::hours(1)).count()};
  std::mutex mu_;  // guards waiters_; taken before a waiter's own lock, never after
  std::condition_variable changed_;
  std::list<Waiter> waiters_;
};

}  // namespace velkin::core
