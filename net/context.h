// Context: a cancellable scope with an optional deadline, passed to every
// operation that may wait on the network.
//
// A context ends once, with Canceled() or DeadlineExceeded(); ending a context ends
// all contexts derived from it. Operations observe the end through Run() (run.h),
// which turns it into an Asio cancellation of the awaited operation.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/error.h"

namespace velkin::net {

class Context;
using Ctx = std::shared_ptr<Context>;
using Clock = std::chrono::steady_clock;

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Callback = std::function<void()>;

  // Ends the registration when destroyed (the callback is not run then).
  class Registration {
   public:
    Registration() = default;
    Registration(std::weak_ptr<Context> ctx, uint64_t id) : ctx_(std::move(ctx)), id_(id) {}
    Registration(Registration&& o) noexcept { *this = std::move(o); }
    Registration& operator=(Registration&& o) noexcept;
    ~Registration() { reset(); }
    void reset();

   private:
    std::weak_ptr<Context> ctx_;
    uint64_t id_ = 0;
  };

  ~Context();

  // Null while the context lives; Canceled() or DeadlineExceeded() once it ended.
  base::Err err() const;
  bool done() const { return err() != nullptr; }
  std::optional<Clock::time_point> deadline() const { return deadline_; }
  // Time left until the deadline (zero when passed), or nullopt without one.
  std::optional<Clock::duration> remaining() const;

  // Ends this context (and its children) with Canceled(); no effect once ended.
  void cancel() { end(Canceled_()); }

  // Runs `fn` once when the context ends, on the thread that ends it (a run-loop
  // thread for deadlines). If it has already ended, runs `fn` now, on this thread.
  // Keep callbacks short; never block in them. When another thread is ending the
  // context at the moment the Registration is dropped, `fn` may still run once:
  // capture weak references, not raw pointers to things that may be gone.
  [[nodiscard]] Registration onDone(Callback fn);

  // Use Background(), WithCancel(), WithTimeout() or WithDeadline().
  struct Private {};
  Context(Private, std::optional<Clock::time_point> deadline) : deadline_(deadline) {}

 private:
  friend Ctx WithDeadline(const Ctx& parent, Clock::time_point when);
  friend Ctx WithCancel(const Ctx& parent);
  static const base::Err& Canceled_();
  void end(base::Err why);
  void unregister(uint64_t id);
  void attach(const Ctx& parent);
  void armTimer();

  mutable std::mutex mu_;
  base::Err err_;
  std::optional<Clock::time_point> deadline_;
  std::map<uint64_t, Callback> callbacks_;
  uint64_t next_id_ = 1;
  Registration parent_reg_;
  std::shared_ptr<void> timer_;  // asio::steady_timer, kept opaque here
};

// A context that never ends by itself (each call gives a new one).
Ctx Background();
Ctx WithCancel(const Ctx& parent);
// Ends with DeadlineExceeded() at `when` or at the parent's deadline, if earlier.
Ctx WithDeadline(const Ctx& parent, Clock::time_point when);
Ctx WithTimeout(const Ctx& parent, Clock::duration timeout);

}  // namespace velkin::net
