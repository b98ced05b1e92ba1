#include "proxy/relay.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "net/splice.h"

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
  net::SpliceEnd end = co_await net::SplicePump(from, to, net::SpliceWatch{count, &st.last, early});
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
  // Both sockets are non-blocking already (splice needs that): the inbounds
  // make accepted sockets so, outbounds their own, and local pairs are made
  // that way.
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
