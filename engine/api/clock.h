// The service's time: the wall clock that its records are stamped with, and the
// tickers of its background loops. Production uses the system's; tests drive
// both (engine/api/test_clock.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "engine/api/stop_signal.h"

namespace velkin::api {

class Ticker {
 public:
  virtual ~Ticker() = default;
  // Waits for the next tick; false when `stop` was raised first (at once when it
  // is raised while waiting). Ticks missed while the caller was busy are dropped.
  virtual bool Wait(const StopSignal& stop) = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since the Unix epoch.
  virtual int64_t NowMs() = 0;
  // A ticker whose first tick comes one period from now.
  virtual std::unique_ptr<Ticker> NewTicker(std::chrono::milliseconds period) = 0;
};

// The system's clock (one shared instance).
std::shared_ptr<Clock> SystemClock();

}  // namespace velkin::api
