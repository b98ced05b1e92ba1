// One timer of a loop shared by many deadlines: the handshake limits of the
// inbounds and the idle limits of the relays each keep their own list and ask
// this timer to fire by the earliest end they know of. Moving a timer costs a
// system call, so it moves only when asked for an earlier time, never for a
// later one (a new deadline usually ends after those before it).
#pragma once

#include <asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>

#include "proxy/connection.h"

namespace velkin::proxy {

class LoopTimer {
 public:
  using Clock = std::chrono::steady_clock;

  // `fire` runs on the loop when the time comes; it checks its deadlines and
  // calls due() again for the next one, if any.
  explicit LoopTimer(std::function<void()> fire) : fire_(std::move(fire)) {}

  // Makes sure the timer fires by `t`. The first call creates it on `ex`.
  void due(const Executor& ex, Clock::time_point t) {
    if (stopped_ || t >= at_) return;
    if (!timer_) timer_ = std::make_unique<asio::steady_timer>(ex);
    at_ = t;
    timer_->expires_at(t);
    timer_->async_wait([this](asio::error_code ec) {
      if (ec) return;  // moved to an earlier time, or the loop is ending
      at_ = Clock::time_point::max();
      fire_();
    });
  }

  // The loop is shutting down: no more firing.
  void stop() {
    stopped_ = true;
    timer_.reset();
  }

 private:
  std::function<void()> fire_;
  std::unique_ptr<asio::steady_timer> timer_;
  Clock::time_point at_ = Clock::time_point::max();
  bool stopped_ = false;
};

}  // namespace velkin::proxy
