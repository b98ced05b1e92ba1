#include "proxy/relay.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <mutex>

namespace velkin::proxy {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

RelayLimits RelayLimits::From(const PolicyConfig& p) {
  RelayLimits l;
  l.idle = std::chrono::seconds(p.connIdleSec);
  l.uplinkOnly = std::chrono::seconds(p.uplinkOnlySec);
  l.downlinkOnly = std::chrono::seconds(p.downlinkOnlySec);
  return l;
}

namespace {

// Pipes are reused across connections: making one costs two descriptors and a
// system call, and an idle connection holds none.
// What one splice moves at most: the default pipe size. Larger pipes measured
// no faster over loopback.
constexpr int kPipeSize = 1 << 16;

struct Pipe {
  int r = -1, w = -1;
  explicit operator bool() const { return r >= 0; }
};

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
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return {};
    return {fds[0], fds[1]};
  }
  // Only empty pipes come back.
  void give(Pipe p) {
    std::lock_guard lock(mu_);
    if (free_.size() < 512) {
      free_.push_back(p);
      return;
    }
    ::close(p.r);
    ::close(p.w);
  }
  static void discard(Pipe p) {
    ::close(p.r);
    ::close(p.w);
  }

 private:
  std::mutex mu_;
  std::vector<Pipe> free_;
};

PipePool& pipes() {
  static auto* pool = new PipePool;  // lives as long as the process
  return *pool;
}

struct RelayState {
  Clock::time_point last = Clock::now();
  std::chrono::seconds limit;
  int open = 2;  // directions still running
  bool done = false;
  bool closed = false;  // both sockets shut down already
  Socket* sockets[2];
  bool aborting[2] = {false, false};  // reset instead of shut down (see passReset)
  asio::steady_timer* timer = nullptr;  // the watchdog's; poked when `limit` shrinks
};

void closeBoth(RelayState& st) {
  if (st.closed) return;
  st.closed = true;
  asio::error_code ec;
  for (int i = 0; i < 2; i++) {
    // A socket that passes a reset on must not send a FIN first: its close
    // then resets it (SO_LINGER 0).
    if (!st.aborting[i]) st.sockets[i]->shutdown(asio::socket_base::shutdown_both, ec);
    st.sockets[i]->cancel(ec);
  }
}

// One side reset the connection: reset the other side too, as a direct
// connection would end, when nothing of ours is still waiting to be sent
// there (that would be lost). Besides being faithful, it keeps the proxy out
// of TIME_WAIT: closing the other side with a FIN leaves one TIME_WAIT socket
// per connection on an ephemeral port, and tens of thousands of them slow
// down every later connect. Where unsent bytes remain, the side is closed
// normally so they still arrive.
void passReset(RelayState& st, Socket& to) {
  int unsent = 0;
  if (::ioctl(to.native_handle(), SIOCOUTQ, &unsent) != 0 || unsent != 0) return;
  linger l{1, 0};
  if (::setsockopt(to.native_handle(), SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0) return;
  st.aborting[&to == st.sockets[0] ? 0 : 1] = true;
}

// One direction; when it ends first, the other direction has `afterMe` of quiet left.
// `early`: bytes are likely waiting already, so try to move them before waiting.
Task<void> pump(Socket& from, Socket& to, RelayState& st, std::atomic<uint64_t>* count, std::chrono::seconds afterMe,
                bool early) {
  asio::error_code ec;
  int in = from.native_handle(), out = to.native_handle();
  Pipe p;
  if (early) p = pipes().take();
  bool failed = false;
  bool stuck = false;  // bytes left in the pipe
  constexpr size_t kChunk = kPipeSize;
  while (true) {
    if (!p) {
      // Wait for the first bytes before taking a pipe: idle connections hold none.
      co_await from.async_wait(Socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) { failed = true; break; }
      p = pipes().take();
      if (!p) { failed = true; break; }
    }
    ssize_t n = splice(in, nullptr, p.w, nullptr, kChunk, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        // Drained: the pipe goes back to the pool while this side waits.
        pipes().give(p);
        p = {};
        continue;
      }
      // The pipe is empty here: every chunk read is written out before the next read.
      if (errno == ECONNRESET) passReset(st, to);
      failed = true;
      break;
    }
    if (n == 0) break;  // the sender finished
    size_t left = size_t(n);
    while (left > 0) {
      ssize_t m = splice(p.r, nullptr, out, nullptr, left, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (m < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          co_await to.async_wait(Socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
          if (ec) break;
          continue;
        }
        if (errno == ECONNRESET || errno == EPIPE) passReset(st, from);
        break;
      }
      left -= size_t(m);
    }
    if (left > 0) { failed = stuck = true; break; }
    if (count) count->fetch_add(uint64_t(n), std::memory_order_relaxed);
    st.last = Clock::now();
  }
  if (p) {
    // A pipe with bytes left in it is not reused.
    if (stuck) PipePool::discard(p);
    else pipes().give(p);
  }
  st.open--;
  if (failed || st.done) {
    closeBoth(st);
  } else if (st.open > 0) {
    // Pass the end on and give the other direction its own, shorter limit.
    to.shutdown(asio::socket_base::shutdown_send, ec);
    st.limit = afterMe;
    st.last = Clock::now();
    if (st.timer) st.timer->cancel();  // the watchdog re-arms with the new limit
  }
}

Task<void> watchdog(std::shared_ptr<RelayState> state, std::shared_ptr<asio::steady_timer> timer) {
  RelayState& st = *state;
  asio::error_code ec;
  while (!st.done) {
    timer->expires_at(st.last + st.limit);
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (st.done) break;
    if (Clock::now() - st.last >= st.limit) {
      closeBoth(st);
      break;
    }
  }
}

}  // namespace

Task<void> Relay(Socket& client, Socket& server, RelayLimits limits, std::shared_ptr<TrafficCounter> counter,
                 std::string prefix) {
  asio::error_code ec;
  if (!prefix.empty()) {
    co_await asio::async_write(server, asio::buffer(prefix), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    if (counter) counter->uplink.fetch_add(prefix.size(), std::memory_order_relaxed);
  }
  // Both sockets are non-blocking already: Asio made them so for their first
  // asynchronous operation, and local pairs are made that way.
  auto state = std::make_shared<RelayState>();
  RelayState& st = *state;
  st.limit = limits.idle;
  st.sockets[0] = &client;
  st.sockets[1] = &server;
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex);
  st.timer = timer.get();
  // The watchdog runs beside the two directions and is cancelled when they end.
  asio::co_spawn(ex, watchdog(state, timer), asio::detached);
  // When the client has finished, the answer has downlinkOnly; when the server has, the client uplinkOnly.
  // The client usually sent its first bytes while the server was being reached.
  co_await (pump(client, server, st, counter ? &counter->uplink : nullptr, limits.downlinkOnly, true) &&
            pump(server, client, st, counter ? &counter->downlink : nullptr, limits.uplinkOnly, false));
  st.done = true;
  timer->cancel();
}

}  // namespace velkin::proxy
