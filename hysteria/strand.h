// Small helpers for state that lives on one strand.
#pragma once

#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "net/run.h"
#include "net/run_loop.h"

namespace velkin::hysteria {

// A wake-up for tasks on the strand: wait() returns after notify() or on
// cancellation (then false); callers re-check their condition.
class Signal {
 public:
  explicit Signal(asio::any_io_executor ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
  net::Task<bool> wait() {
    asio::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto cs = co_await asio::this_coro::cancellation_state;
    co_return cs.cancelled() == asio::cancellation_type::none;
  }
  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

// Runs `op` on `strand` and resumes the caller on its own executor; the caller's
// cancellation reaches `op` on the strand. Give `op` its state as coroutine
// parameters, never as lambda captures.
template <class T>
net::Task<T> onStrand(asio::any_io_executor strand, net::Task<T> op) {
  return net::OnExecutor(std::move(strand), std::move(op));
}

}  // namespace velkin::hysteria
