/*
 * Supplies the system's wall time and periodic ticks; a ticker keeps its own schedule and sleeps
 * on the caller's stop signal, so that raising it ends the wait.
 */
#include "engine/api/clock.h"

#include "base/clock.h"

namespace velkin::api {

namespace {

class systemTicker : public Ticker {
 public:
  explicit systemTicker(std::chrono::milliseconds period)
      : period_(period), next_(std::chrono::steady_clock::now() + period) {}

  bool Wait(const StopSignal& stop) override {
    if (stop.WaitFor(next_ - std::chrono::steady_clock::now())) return false;
    auto now = std::chrono::steady_clock::now();
    next_ += period_;
    // With a 100 ms period, a tick due at 200 and reached at 250 leaves the next at 300; reached
    // at 350, it moves to 450.
    if (next_ <= now) next_ = now + period_;  // a tick missed while busy is dropped
    return true;
  }

 private:
  const std::chrono::milliseconds period_;
  std::chrono::steady_clock::time_point next_;
};

class systemClock : public Clock {
 public:
  int64_t NowMs() override { return base::NowMs(); }
  std::unique_ptr<Ticker> NewTicker(std::chrono::milliseconds period) override {
    return std::make_unique<systemTicker>(period);
  }
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<systemClock>();
  return clock;
}

}  // namespace velkin::api
