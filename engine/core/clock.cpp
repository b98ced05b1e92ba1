/*
 * Implements waits that can be cut short: Kick and Stop set a flag under the mutex and notify, and
 * the waiter rereads both flags under that mutex.
 */
#include "engine/core/clock.h"

namespace velkin::core {

void Wakeup::Kick() {
  {
    std::lock_guard lock(mu_);
    kicked_ = true;
  }
  cv_.notify_all();
}

void Wakeup::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

bool Wakeup::Stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

WaitEnd SystemClock::WaitUntil(Wakeup& w, TimePoint deadline) {
  std::unique_lock lock(w.mu_);
  // The predicate is tested before sleeping, so a kick sent between two waits ends the next one
  // immediately.
  w.cv_.wait_until(lock, deadline, [&] { return w.stopped_ || w.kicked_; });
  if (w.stopped_) return WaitEnd::Stopped;
  if (w.kicked_) {
    w.kicked_ = false;
    return WaitEnd::Kicked;
  }
  return WaitEnd::Elapsed;
}

std::shared_ptr<Clock> RealClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace velkin::core
