// A one-shot signal: raised once, waited on by background loops.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace velkin::api {

class StopSignal {
 public:
  // Raises the signal; returns false when it was already raised.
  bool Raise() {
    std::lock_guard lock(mu_);
    if (raised_) return false;
    raised_ = true;
    cv_.notify_all();
    return true;
  }
  bool Raised() const {
    std::lock_guard lock(mu_);
    return raised_;
  }
  // Waits up to `d`; true when the signal is raised.
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [this] { return raised_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool raised_ = false;
};

}  // namespace velkin::api
