// Time for the engine's two tasks: the monitor's waits between probe rounds and
// the statistics ticker. Production uses the steady clock; tests hand in a clock
// they move by hand (manual_clock.h), so schedules of minutes run in
// milliseconds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace velkin::core {

// What ends a task's wait early: a wake-up (the monitor's kick, kept until a
// wait takes it) or the end of the run (kept for good).
class Wakeup {
 public:
  // The name tells tests which task waits ("monitor", "stats").
  explicit Wakeup(std::string name) : name_(std::move(name)) {}
  const std::string& Name() const { return name_; }
  // Wakes the current or next wait once; a wake-up already pending is not doubled.
  void Kick();
  // Ends the current and every later wait at once.
  void Stop();
  bool Stopped() const;

 private:
  friend class SystemClock;
  friend class ManualClock;
  const std::string name_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool kicked_ = false;
  bool stopped_ = false;
};

// Why a wait ended.
enum class WaitEnd { Elapsed, Kicked, Stopped };

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // Blocks until the clock reaches `deadline`, a kick arrives (which this
  // consumes) or `w` is stopped; a stop wins over a kick, a kick over the time.
  virtual WaitEnd WaitUntil(Wakeup& w, TimePoint deadline) = 0;
};

// The steady clock; one object serves every engine.
class SystemClock : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  WaitEnd WaitUntil(Wakeup& w, TimePoint deadline) override;
};

std::shared_ptr<Clock> RealClock();

}  // namespace velkin::core
