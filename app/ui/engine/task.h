// Task<T>: the result of an asynchronous step on the UI thread, usable as a C++20
// coroutine return type and awaitable from other coroutines.
//
// A coroutine returning Task<T> starts at once and runs until its first co_await.
// Completion (a value or an exception) resumes every awaiting coroutine right
// away on the completing thread; in this app that is always the UI thread, since
// engine replies are handed back there before a task completes. A task that nobody
// awaits keeps its failure to itself ("start without waiting").
#pragma once

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace velkin::app {

template <class T = void>
class Task;

namespace detail {

template <class T>
struct Stored {
  using type = T;
};
template <>
struct Stored<void> {
  using type = std::monostate;
};

template <class T>
struct TaskState {
  std::optional<typename Stored<T>::type> value;
  std::exception_ptr error;
  std::vector<std::function<void()>> waiters;

  bool done() const { return value.has_value() || error != nullptr; }
  void finish() {
    auto w = std::move(waiters);
    waiters.clear();
    for (auto& f : w) f();
  }
};

template <class T>
struct PromiseBase {
  std::shared_ptr<TaskState<T>> st = std::make_shared<TaskState<T>>();
  void return_value(T v) { st->value.emplace(std::move(v)); }
};
template <>
struct PromiseBase<void> {
  std::shared_ptr<TaskState<void>> st = std::make_shared<TaskState<void>>();
  void return_void() { st->value.emplace(); }
};

}  // namespace detail

// The completing side of a Task that is not a coroutine (an engine reply).
template <class T = void>
class TaskSource {
 public:
  TaskSource() : st_(std::make_shared<detail::TaskState<T>>()) {}
  Task<T> task() const { return Task<T>(st_); }
  template <class... A>
  void setValue(A&&... v) {
    if (st_->done()) return;
    st_->value.emplace(std::forward<A>(v)...);
    st_->finish();
  }
  void setError(std::exception_ptr e) {
    if (st_->done()) return;
    st_->error = std::move(e);
    st_->finish();
  }

 private:
  std::shared_ptr<detail::TaskState<T>> st_;
};

template <class T>
class Task {
 public:
  using State = detail::TaskState<T>;

  struct promise_type;

  // Waiters are resumed only after this coroutine's frame is gone: a waiter may
  // destroy what the finished coroutine ran in (the closure of a lambda coroutine).
  struct FinalAwaiter {
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<promise_type> h) const noexcept {
      std::shared_ptr<State> st = h.promise().st;
      h.destroy();
      st->finish();
    }
    void await_resume() const noexcept {}
  };

  struct promise_type : detail::PromiseBase<T> {
    Task get_return_object() { return Task(this->st); }
    std::suspend_never initial_suspend() noexcept { return {}; }
    FinalAwaiter final_suspend() noexcept { return {}; }
    void unhandled_exception() { this->st->error = std::current_exception(); }
  };

  explicit Task(std::shared_ptr<State> st) : st_(std::move(st)) {}

  // An already completed task.
  template <class... A>
  static Task ready(A&&... v) {
    TaskSource<T> src;
    src.setValue(std::forward<A>(v)...);
    return src.task();
  }
  static Task failed(std::exception_ptr e) {
    TaskSource<T> src;
    src.setError(std::move(e));
    return src.task();
  }

  bool done() const { return st_->done(); }
  bool hasError() const { return st_->error != nullptr; }
  std::exception_ptr error() const { return st_->error; }

  // The value of a completed task; rethrows its failure.
  decltype(auto) get() const {
    if (st_->error) std::rethrow_exception(st_->error);
    if constexpr (!std::is_void_v<T>) return static_cast<const T&>(*st_->value);
  }

  // Runs f once the task has completed (at once when it already has).
  void onDone(std::function<void()> f) const {
    if (st_->done()) {
      f();
    } else {
      st_->waiters.push_back(std::move(f));
    }
  }

  bool await_ready() const noexcept { return st_->done(); }
  void await_suspend(std::coroutine_handle<> h) const {
    st_->waiters.push_back([h] { h.resume(); });
  }
  T await_resume() const {
    if (st_->error) std::rethrow_exception(st_->error);
    if constexpr (!std::is_void_v<T>) return *st_->value;
  }

 private:
  std::shared_ptr<State> st_;
};

}  // namespace velkin::app
