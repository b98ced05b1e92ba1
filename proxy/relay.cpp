#include "proxy/relay.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <asio/experimental/awaitable_operators.hpp>

#include <list>

#include "net/splice.h"
#include "proxy/loop_timer.h"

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

class IdleWatch;

struct RelayState {
  Clock::time_point last = Clock::now();
  std::chrono::seconds limit;
  int open = 2;  // directions still running
  bool done = false;
  bool closed = false;  // both sockets shut down already
  Socket* sockets[2];
  bool aborting[2] = {false, false};  // reset instead of shut down (see passReset)
  IdleWatch* watch = nullptr;
};

void closeBoth(RelayState& st);

// The idle limits of every relay on one loop, checked by the loop's one timer
// instead of a timer and a task per connection. When it fires, relays that
// have moved bytes since get their new limit and idle ones are closed. Sweeps
// are at least kMinGap apart, so busy relays never make it spin.
class IdleWatch : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit IdleWatch(asio::execution_context& ctx) : service(ctx), timer_([this] { sweep(); }) {}

  static IdleWatch& Of(const Executor& ex) {
    return asio::use_service<IdleWatch>(asio::query(ex, asio::execution::context));
  }

  // Registers a relay of this loop; the returned position removes it again.
  std::list<RelayState*>::iterator add(RelayState* st, const Executor& ex) {
    ex_ = ex;
    relays_.push_front(st);
    due(st->last + st->limit);
    return relays_.begin();
  }
  void remove(std::list<RelayState*>::iterator it) {
    if (!down_) relays_.erase(it);
  }
  // Some relay's limit ends at `t`: make sure the timer fires by then.
  void due(Clock::time_point t) {
    if (!down_) timer_.due(ex_, t);
  }

 private:
  static constexpr std::chrono::milliseconds kMinGap{250};

  void sweep() {
    auto now = Clock::now();
    auto next = Clock::time_point::max();
    for (RelayState* st : relays_) {
      if (st->closed) continue;
      auto end = st->last + st->limit;
      if (now >= end) {
        closeBoth(*st);  // its directions end soon after; the relay then removes itself
      } else {
        next = std::min(next, end);
      }
    }
    if (next != Clock::time_point::max()) due(std::max(next, now + kMinGap));
  }
  void shutdown() override {
    down_ = true;
    relays_.clear();
    timer_.stop();
  }

  std::list<RelayState*> relays_;
  LoopTimer timer_;
  Executor ex_;
  bool down_ = false;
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
// `mover` null: a plain splice from `from` to `to`.
Task<void> pump(Socket& from, Socket& to, RelayState& st, std::atomic<uint64_t>* count, std::chrono::seconds afterMe,
                bool early, const Mover* mover) {
  net::SpliceWatch watch{count, &st.last, early};
  net::SpliceEnd end = mover ? co_await (*mover)(watch) : co_await net::SplicePump(from, to, watch);
  if (end.readErrno == ECONNRESET) passReset(st, to);
  if (end.writeErrno == ECONNRESET || end.writeErrno == EPIPE) passReset(st, from);
  st.open--;
  if (!end.finished || st.done) {
    closeBoth(st);
  } else if (st.open > 0) {
    // Pass the end on and give the other direction its own, shorter limit.
    asio::error_code ec;
    to.shutdown(asio::socket_base::shutdown_send, ec);
    st.limit = afterMe;
    st.last = Clock::now();
    st.watch->due(st.last + st.limit);
  }
}

}  // namespace

namespace {

Task<void> relayBoth(Socket& client, Socket& server, const Mover* up, const Mover* down, RelayLimits limits,
                     std::shared_ptr<TrafficCounter> counter) {
  // Both sockets are non-blocking already (splice needs that): the inbounds
  // make accepted sockets so, outbounds their own, and local pairs are made
  // that way.
  auto ex = co_await asio::this_coro::executor;
  RelayState st;
  st.limit = limits.idle;
  st.sockets[0] = &client;
  st.sockets[1] = &server;
  st.watch = &IdleWatch::Of(ex);
  // Leaves the watch however the relay ends (the loop's end destroys it unfinished).
  struct Registration {
    IdleWatch* watch;
    std::list<RelayState*>::iterator at;
    ~Registration() { watch->remove(at); }
  } registered{st.watch, st.watch->add(&st, ex)};
  // When the client has finished, the answer has downlinkOnly; when the server has, the client uplinkOnly.
  // The client usually sent its first bytes while the server was being reached.
  co_await (pump(client, server, st, counter ? &counter->uplink : nullptr, limits.downlinkOnly, true, up) &&
            pump(server, client, st, counter ? &counter->downlink : nullptr, limits.uplinkOnly, false, down));
  st.done = true;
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
  co_await relayBoth(client, server, nullptr, nullptr, limits, std::move(counter));
}

Task<void> RelayVia(Socket& client, Socket& server, Mover up, Mover down, RelayLimits limits,
                    std::shared_ptr<TrafficCounter> counter) {
  co_await relayBoth(client, server, &up, &down, limits, std::move(counter));
}

}  // namespace velkin::proxy
