#include "net/runtime.h"

#include <algorithm>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>

namespace velkin::net {
namespace {

thread_local bool on_loop_thread = false;

class Runtime {
 public:
  Runtime() : work_(asio::make_work_guard(io_)) {
    unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
    for (unsigned i = 0; i < n; ++i) {
      threads_.emplace_back([this] {
        on_loop_thread = true;
        io_.run();
      });
    }
  }
  ~Runtime() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace

asio::io_context& IoContext() {
  static Runtime runtime;
  return runtime.io();
}

asio::any_io_executor NewStrand() { return asio::make_strand(IoContext()); }

bool OnRunLoopThread() { return on_loop_thread; }

}  // namespace velkin::net
