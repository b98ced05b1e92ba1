// A clock for tests: time moves only when the test says, and Advance returns
// once every ticker that fell due has handled its tick and waits again, so a
// test knows that the loop behind it has done its work.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/api/clock.h"

namespace velkin::api {

class ManualClock : public Clock {
 public:
  explicit ManualClock(int64_t startMs) : now_(startMs) {}

  int64_t NowMs() override {
    std::lock_guard lock(mu_);
    return now_ + wallShift_;
  }

  // Sets the wall clock on (or back) by `d` without moving the tickers' time, as
  // when the user changes the system's time.
  void Shift(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    wallShift_ += d.count();
  }

  std::unique_ptr<Ticker> NewTicker(std::chrono::milliseconds period) override {
    std::lock_guard lock(mu_);
    auto state = std::make_shared<tickerState>(tickerState{period.count(), now_ + period.count()});
    tickers_.push_back(state);
    return std::make_unique<manualTicker>(this, state);
  }

  // Moves time on by `d`; then waits (at most `within`) until every ticker is
  // waiting for a tick that still lies ahead. False when that did not happen.
  bool Advance(std::chrono::milliseconds d, std::chrono::milliseconds within = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    now_ += d.count();
    cv_.notify_all();
    return cv_.wait_for(lock, within, [this] { return settledLocked(); });
  }

  // Waits until `n` tickers exist and wait.
  bool WaitForTickers(size_t n, std::chrono::milliseconds within = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, within, [&] {
      size_t waiting = std::count_if(tickers_.begin(), tickers_.end(), [](const auto& t) { return t->waiting; });
      return waiting >= n && settledLocked();
    });
  }

 private:
  struct tickerState {
    int64_t period = 0;
    int64_t next = 0;
    bool waiting = false;
    bool gone = false;
  };

  class manualTicker : public Ticker {
   public:
    manualTicker(ManualClock* clock, std::shared_ptr<tickerState> s) : clock_(clock), s_(std::move(s)) {}
    ~manualTicker() override {
      std::lock_guard lock(clock_->mu_);
      s_->gone = true;
      clock_->cv_.notify_all();
    }
    bool Wait(const StopSignal& stop) override {
      std::unique_lock lock(clock_->mu_);
      s_->waiting = true;
      clock_->cv_.notify_all();
      // The stop signal has a lock of its own, so it is looked at every few
      // milliseconds; a tick is seen at once.
      while (clock_->now_ < s_->next) {
        if (stop.Raised()) {
          s_->waiting = false;
          clock_->cv_.notify_all();
          return false;
        }
        clock_->cv_.wait_for(lock, std::chrono::milliseconds(2));
      }
      s_->next += s_->period;
      if (s_->next <= clock_->now_) s_->next = clock_->now_ + s_->period;  // missed ticks are dropped
      s_->waiting = false;
      clock_->cv_.notify_all();
      return !stop.Raised();
    }

   private:
    ManualClock* clock_;
    std::shared_ptr<tickerState> s_;
  };

  bool settledLocked() const {
    return std::all_of(tickers_.begin(), tickers_.end(),
                       [this](const auto& t) { return t->gone || (t->waiting && t->next > now_); });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int64_t now_;
  int64_t wallShift_ = 0;
  std::vector<std::shared_ptr<tickerState>> tickers_;
};

}  // namespace velkin::api
