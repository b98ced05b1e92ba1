#include "net/splice.h"

#include <cerrno>
#include <csignal>
#include <mutex>
#include <vector>

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#ifdef __linux__
#include <fcntl.h>
#include <unistd.h>
#endif

namespace velkin::net {

#ifdef __linux__

namespace {

// What one splice moves at most: the default pipe capacity. Larger pipes
// measured no faster over loopback, and over a link with 1500-byte segments
// a wake-up finds less than this queued.
constexpr size_t kChunk = 64 * 1024;

// A splice from the source that moved less than this (two or three segments)
// most likely emptied it: the direction waits at once instead of trying again
// only to find nothing, as a paced download, which wakes the relay for every
// segment or two, otherwise would every time. A longer short splice goes on:
// at high rates more has usually arrived by then, and the pipe's slots may
// have filled with small segments while more is queued.
constexpr size_t kDrained = 4096;

struct Pipe {
  int r = -1, w = -1;
  explicit operator bool() const { return r >= 0; }
  void close() {
    ::close(r);
    ::close(w);
    r = w = -1;
  }
};

// Empty pipes are kept for reuse: making one costs a system call and two
// descriptors. Beyond kKeep spare pipes, drained ones are closed.
class PipePool {
 public:
  Pipe take() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        Pipe p = free_.back();
        free_.pop_back();
        return p;
      }
    }
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return {};
    return {fds[0], fds[1]};
  }
  // Only empty pipes come back.
  void give(Pipe p) {
    {
      std::lock_guard lock(mu_);
      if (free_.size() < kKeep) {
        free_.push_back(p);
        return;
      }
    }
    p.close();
  }

 private:
  static constexpr size_t kKeep = 512;
  std::mutex mu_;
  std::vector<Pipe> free_;
};

PipePool& pool() {
  static auto* p = new PipePool;  // lives as long as the process
  return *p;
}

}  // namespace

bool CanSplice() { return true; }

template <class Socket>
Task<SpliceEnd> SplicePump(Socket& from, Socket& to, SpliceWatch watch) {
  auto here = co_await asio::this_coro::executor;
  std::error_code ec;
  SpliceEnd end;
  Pipe p;
  if (watch.early) p = pool().take();
  bool clean = true;  // the pipe is empty
  for (int chunk = 1;; ++chunk) {
    if (!p) {
      co_await from.async_wait(Socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      p = pool().take();
      if (!p) break;
    }
    // The descriptors are read afresh after every wait: a close on this strand
    // makes them -1, and splice then fails instead of touching a reused number.
    ssize_t n = ::splice(from.native_handle(), nullptr, p.w, nullptr, kChunk, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        // Drained: the pipe goes back while this direction waits.
        pool().give(p);
        p = {};
        continue;
      }
      // The pipe is empty here: every chunk read is written out before the next read.
      end.readErrno = errno;
      break;
    }
    if (n == 0) {
      end.finished = true;  // the sender finished
      break;
    }
    clean = false;
    size_t left = static_cast<size_t>(n);
    // Bounded: every round either moves bytes or waits, and a failed wait ends it.
    while (left > 0) {
      ssize_t m = ::splice(p.r, nullptr, to.native_handle(), nullptr, left, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (m > 0) {
        left -= static_cast<size_t>(m);
        continue;
      }
      if (m < 0 && errno == EINTR) continue;
      if (m < 0 && errno == EAGAIN) {
        co_await to.async_wait(Socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) continue;
      } else if (m < 0) {
        end.writeErrno = errno;
      }
      break;
    }
    if (left > 0) break;
    clean = true;
    if (watch.moved) watch.moved->fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
    if (watch.last) *watch.last = std::chrono::steady_clock::now();
    if (static_cast<size_t>(n) < kDrained) {
      // The wait re-arms the descriptor, which reports bytes that arrived
      // since this splice at once, so none are left waiting.
      pool().give(p);
      p = {};
      continue;
    }
    if (chunk % 16 == 0) co_await asio::post(here, asio::use_awaitable);
  }
  if (p) {
    // A pipe with bytes left in it is not reused.
    if (clean) pool().give(p);
    else p.close();
  }
  co_return end;
}

#else

bool CanSplice() { return false; }

template <class Socket>
Task<SpliceEnd> SplicePump(Socket&, Socket&, SpliceWatch) {
  co_return SpliceEnd{};
}

#endif

void BlockSigpipeOnThisThread() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

template Task<SpliceEnd> SplicePump(asio::ip::tcp::socket&, asio::ip::tcp::socket&, SpliceWatch);
template Task<SpliceEnd> SplicePump(asio::generic::stream_protocol::socket&, asio::generic::stream_protocol::socket&,
                                    SpliceWatch);

}  // namespace velkin::net
