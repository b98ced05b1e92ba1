// The process-wide run loop: a small pool of threads, each running its own
// asio::io_context.
//
// Every task runs on a strand (NewStrand()) of one of those contexts, picked in
// turn, so the handlers of one task never run at the same time, stay on one
// thread, and cancellation can be delivered on the task's own strand. Blocking
// callers never run on these threads (see RunSync).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

namespace velkin::net {

template <class T = void>
using Task = asio::awaitable<T>;

// One of the loop's contexts (in turn); the threads start on first use and stop
// at process exit.
asio::io_context& IoContext();

// A new strand of the shared context: give each independent task its own.
asio::any_io_executor NewStrand();

// The loop's contexts one by one, for work spread over every thread (an accept
// loop per thread): LoopCount() of them, each run by one thread.
size_t LoopCount();
asio::io_context& IoContextAt(size_t i);

// Whether the calling thread is one of the run loop's threads.
bool OnRunLoopThread();

}  // namespace velkin::net
