// Running one Asio coroutine to its end on a caller's io_context, from a test.
// Header only; include it from tests that link velkin_net, which carries Asio's
// settings (standalone, no deprecated names).
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <exception>
#include <optional>

namespace velkin::testkit {

// Runs `io` until `task` and everything it started have finished; the task's
// value. An exception escaping the task is thrown again here.
template <class T>
T RunOn(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  auto store = [](asio::awaitable<T> t, std::optional<T>& o) -> asio::awaitable<void> { o.emplace(co_await std::move(t)); };
  std::exception_ptr failed;
  asio::co_spawn(io, store(std::move(task), out), [&failed](std::exception_ptr e) { failed = e; });
  io.restart();
  io.run();
  if (failed) std::rethrow_exception(failed);
  return std::move(*out);
}

}  // namespace velkin::testkit
