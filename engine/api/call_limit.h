// The limit a library call runs under: a deadline and a cancel flag, released when
// the method returns. Long operations poll Done() or wait with WaitFor().
#pragma once

#include <chrono>
#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "base/error.h"

namespace velkin::api {

inline constexpr std::chrono::seconds kCallLimit{90};

class CallLimit {
 public:
  using Clock = std::chrono::steady_clock;

  explicit CallLimit(Clock::duration limit = kCallLimit) : deadline_(Clock::now() + limit) {}
  CallLimit(const CallLimit&) = delete;
  CallLimit& operator=(const CallLimit&) = delete;

  Clock::time_point Deadline() const { return deadline_; }

  void Cancel() {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    cv_.notify_all();
  }

  // Whether the limit has passed or the call was cancelled.
  bool Done() const { return Err() != nullptr; }

  // Null while the call may go on; otherwise why it may not.
  base::Err Err() const {
    std::lock_guard lock(mu_);
    if (cancelled_) return Cancelled();
    if (Clock::now() >= deadline_) return DeadlineExceeded();
    return nullptr;
  }

  // Waits up to `d` or until done; true when done.
  bool WaitFor(Clock::duration d) const {
    std::unique_lock lock(mu_);
    auto until = std::min(deadline_, Clock::now() + d);
    cv_.wait_until(lock, until, [this] { return cancelled_; });
    return cancelled_ || Clock::now() >= deadline_;
  }

  static const base::Err& Cancelled() {
    static const base::Err e = base::New("context canceled");
    return e;
  }
  static const base::Err& DeadlineExceeded() {
    static const base::Err e = base::New("context deadline exceeded");
    return e;
  }

 private:
  const Clock::time_point deadline_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool cancelled_ = false;
};

}  // namespace velkin::api
