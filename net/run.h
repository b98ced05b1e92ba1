// Running coroutines under a Context.
//
//   co_await Run(ctx, op)     inside a coroutine: awaits `op`; when ctx ends first,
//                             the awaited operation is cancelled and the result is
//                             ctx's error (Canceled() or DeadlineExceeded()).
//   RunSync(ctx, op)          from a thread outside the run loop: blocks until done.
//   Spawn(ctx, op)            starts `op` on a new strand and does not wait.
//
// `op` returns base::Err, base::Result<T> or void. Exceptions thrown inside `op`
// become errors. Ops awaited inside `op` inherit the cancellation; derive inner
// contexts from the outer one (WithTimeout(ctx, ...)) so that ending the outer
// context also ends them.
#pragma once

#include <exception>
#include <future>
#include <optional>
#include <memory>
#include <system_error>
#include <type_traits>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/error.h"
#include "base/result.h"
#include "net/context.h"
#include "net/errors.h"
#include "net/run_loop.h"

namespace velkin::net {

namespace detail {

template <class T>
struct ResultTraits;  // how to carry an error in T

template <>
struct ResultTraits<base::Err> {
  static bool failed(const base::Err& v) { return v != nullptr; }
  static base::Err make(base::Err e) { return e; }
};

template <class U>
struct ResultTraits<base::Result<U>> {
  static bool failed(const base::Result<U>& v) { return !v.ok(); }
  static base::Result<U> make(base::Err e) { return base::Result<U>(std::move(e)); }
};

base::Err ExceptionError(std::exception_ptr e);

// co_spawn needs a default-constructible result; Result<T> is not.
template <class T>
Task<std::optional<T>> Optional(Task<T> op) {
  co_return co_await std::move(op);
}

// Delivers the context's end to a cancellation signal on the task's executor.
struct CancelBridge {
  std::shared_ptr<asio::cancellation_signal> signal = std::make_shared<asio::cancellation_signal>();
  Context::Registration reg;

  void arm(const Ctx& ctx, const asio::any_io_executor& ex) {
    std::weak_ptr<asio::cancellation_signal> weak = signal;
    reg = ctx->onDone([weak, ex] {
      asio::post(ex, [weak] {
        if (auto s = weak.lock()) s->emit(asio::cancellation_type::terminal);
      });
    });
  }
};

}  // namespace detail

// g++ 12 reports a false mismatched new/delete on Asio's coroutine frames here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
template <class T>
Task<T> Run(Ctx ctx, Task<T> op) {
  auto ex = co_await asio::this_coro::executor;
  if constexpr (std::is_void_v<T>) {
    if (ctx->done()) co_return;
    detail::CancelBridge bridge;
    bridge.arm(ctx, ex);
    try {
      co_await asio::co_spawn(ex, std::move(op),
                              asio::bind_cancellation_slot(bridge.signal->slot(), asio::use_awaitable));
    } catch (...) {
    }
  } else {
    using Traits = detail::ResultTraits<T>;
    if (auto e = ctx->err()) co_return Traits::make(e);
    detail::CancelBridge bridge;
    bridge.arm(ctx, ex);
    std::exception_ptr thrown;
    try {
      std::optional<T> got = co_await asio::co_spawn(
          ex, detail::Optional(std::move(op)),
          asio::bind_cancellation_slot(bridge.signal->slot(), asio::use_awaitable));
      T out = std::move(*got);
      if (Traits::failed(out)) {
        if (auto e = ctx->err()) co_return Traits::make(e);
      }
      co_return out;
    } catch (...) {
      thrown = std::current_exception();
    }
    if (auto e = ctx->err()) co_return Traits::make(e);
    co_return Traits::make(detail::ExceptionError(thrown));
  }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Awaits `op` on the executor `ex` (the strand that owns what `op` touches) and
// resumes on the caller's executor. The caller's cancellation reaches `op` on
// `ex`: Asio 1.22's co_spawn would run it on whatever thread emits it, racing
// with `op`'s own handlers.
template <class T>
Task<T> OnExecutor(asio::any_io_executor ex, Task<T> op) {
  if (ex == co_await asio::this_coro::executor) co_return co_await std::move(op);
  auto inner = std::make_shared<asio::cancellation_signal>();
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot outer = cs.slot();
  if (outer.is_connected()) {
    std::weak_ptr<asio::cancellation_signal> weak = inner;
    outer.assign([weak, ex](asio::cancellation_type type) {
      asio::post(ex, [weak, type] {
        if (auto s = weak.lock()) s->emit(type);
      });
    });
  }
  std::exception_ptr thrown;
  if constexpr (std::is_void_v<T>) {
    try {
      co_await asio::co_spawn(ex, std::move(op), asio::bind_cancellation_slot(inner->slot(), asio::use_awaitable));
    } catch (...) {
      thrown = std::current_exception();
    }
  }
  std::optional<std::conditional_t<std::is_void_v<T>, int, T>> got;
  if constexpr (!std::is_void_v<T>) {
    try {
      got = co_await asio::co_spawn(ex, detail::Optional(std::move(op)),
                                    asio::bind_cancellation_slot(inner->slot(), asio::use_awaitable));
    } catch (...) {
      thrown = std::current_exception();
    }
  }
  // `op` has finished: later cancellations of the caller have nothing to reach.
  if (outer.is_connected()) outer.clear();
  inner.reset();
  if (thrown) std::rethrow_exception(thrown);
  if constexpr (!std::is_void_v<T>) co_return std::move(*got);
}

// Error returned by RunSync when called on a run-loop thread (it would deadlock).
const base::Err& ErrRunSyncOnLoop();

template <class T>
T RunSync(const Ctx& ctx, Task<T> op) {
  if constexpr (!std::is_void_v<T>) {
    if (OnRunLoopThread()) return detail::ResultTraits<T>::make(ErrRunSyncOnLoop());
  }
  std::promise<T> done;
  auto fut = done.get_future();
  auto ex = NewStrand();
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(ex, Run(ctx, std::move(op)), [&done](std::exception_ptr) { done.set_value(); });
  } else {
    asio::co_spawn(ex, detail::Optional(Run(ctx, std::move(op))),
                   [&done](std::exception_ptr e, std::optional<T> v) {
                     if (e || !v) {
                       done.set_value(detail::ResultTraits<T>::make(detail::ExceptionError(e)));
                     } else {
                       done.set_value(std::move(*v));
                     }
                   });
  }
  return fut.get();
}

// Starts `op` on a new strand; its result is dropped.
template <class T>
void Spawn(const Ctx& ctx, Task<T> op) {
  asio::co_spawn(NewStrand(), Run(ctx, std::move(op)), asio::detached);
}

// Same, on a given executor (for example the strand of the spawning task).
template <class T>
void Spawn(const asio::any_io_executor& ex, const Ctx& ctx, Task<T> op) {
  asio::co_spawn(ex, Run(ctx, std::move(op)), asio::detached);
}

}  // namespace velkin::net
