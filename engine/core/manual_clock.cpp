/*
 * Clock time moves only through Advance, while the Await calls time out in real time. WaitUntil
 * lists its waiter under mu_, then sleeps on the Wakeup's own lock; Advance shifts the time and
 * notifies the listed waiters, and the Await calls read the same list, re-checked whenever
 * changed_ fires.
 */
#include "engine/core/manual_clock.h"

namespace velkin::core {

WaitEnd ManualClock::WaitUntil(Wakeup& w, TimePoint deadline) {
  std::list<Waiter>::iterator it;
  {
    std::lock_guard lock(mu_);
    it = waiters_.insert(waiters_.end(), Waiter{&w, deadline});
  }
  changed_.notify_all();
  WaitEnd end = WaitEnd::Elapsed;
  {
    // Advance stores the new time before it takes this lock to notify, so a
    // check made under the lock either sees the new time or is woken after it.
    std::unique_lock lock(w.mu_);
    w.cv_.wait(lock, [&] { return w.stopped_ || w.kicked_ || Now() >= deadline; });
    // A stop wins over a pending kick and stays set here, whereas a kick is used up by the wait it
    // ends.
    if (w.stopped_) {
      end = WaitEnd::Stopped;
    } else if (w.kicked_) {
      w.kicked_ = false;
      end = WaitEnd::Kicked;
    }
  }
  {
    std::lock_guard lock(mu_);
    waiters_.erase(it);
  }
  changed_.notify_all();
  return end;
}

void ManualClock::Advance(Duration d) {
  std::lock_guard lock(mu_);
  now_.fetch_add(d.count());
  for (auto& waiter : waiters_) {
    std::lock_guard wl(waiter.w->mu_);
    waiter.w->cv_.notify_all();
  }
}

bool ManualClock::AwaitWait(const std::string& who, Duration d, std::chrono::milliseconds within) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, within, [&] {
    for (const auto& waiter : waiters_) {
      // Measured from the present time: a 300 s wait seen after Advance(100s) matches 200 s, not
      // 300 s.
      if (waiter.w->Name() == who && waiter.deadline - Now() == d) return true;
    }
    return false;
  });
}

Clock::Duration ManualClock::AwaitAnyWait(const std::string& who, std::chrono::milliseconds within) {
  std::unique_lock lock(mu_);
  Duration found(-1);
  changed_.wait_for(lock, within, [&] {
    for (const auto& waiter : waiters_) {
      if (waiter.w->Name() == who) {
        found = waiter.deadline - Now();
        return true;
      }
    }
    return false;
  });
  return found;
}

}  // namespace velkin::core
