#include "proxy/inbound.h"

#include <netinet/tcp.h>
#include <unistd.h>

#include <map>

#include "base/format.h"
#include "net/errors.h"
#include "net/tcp.h"
#include "proxy/loop_timer.h"

namespace velkin::proxy {

// The handshake deadlines of one loop under the loop's one timer. Deadlines
// of one length are added in the order they end, so each length keeps a queue
// whose front ends first; the timer is asked for the earliest front, which
// moves it only when a new deadline ends before it (a new length), never for a
// deadline added behind others of its length.
class DeadlineWatch : public asio::execution_context::service {
 public:
  using Clock = std::chrono::steady_clock;
  static inline asio::execution_context::id id;
  explicit DeadlineWatch(asio::execution_context& ctx) : service(ctx), timer_([this] { fire(); }) {}

  void add(HandshakeDeadline* d, const Executor& ex) {
    if (down_) return;
    auto& queue = byLimit_[d->limit_];
    d->at_ = queue.insert(queue.end(), d);
    d->armed_ = true;
    ex_ = ex;
    timer_.due(ex, d->end_);
  }
  void remove(HandshakeDeadline* d) {
    if (down_) return;
    byLimit_[d->limit_].erase(d->at_);
  }

 private:
  void fire() {
    auto now = Clock::now();
    auto next = Clock::time_point::max();
    for (auto& [limit, queue] : byLimit_) {
      while (!queue.empty() && queue.front()->end_ <= now) {
        HandshakeDeadline* d = queue.front();
        queue.pop_front();
        d->armed_ = false;
        d->fired_ = true;
        asio::error_code ignored;
        d->socket_->close(ignored);
      }
      if (!queue.empty()) next = std::min(next, queue.front()->end_);
    }
    if (next != Clock::time_point::max()) timer_.due(ex_, next);
  }
  void shutdown() override {
    down_ = true;
    byLimit_.clear();
    timer_.stop();
  }

  // A handful of lengths at most (the handshake limit, the idle limit between
  // requests), so their queues are kept when empty.
  std::map<std::chrono::seconds, std::list<HandshakeDeadline*>> byLimit_;
  LoopTimer timer_;
  Executor ex_;
  bool down_ = false;
};

HandshakeDeadline::HandshakeDeadline(Executor ex, Socket* s, std::chrono::seconds limit)
    : socket_(s),
      end_(std::chrono::steady_clock::now() + limit),
      limit_(limit),
      watch_(&asio::use_service<DeadlineWatch>(asio::query(ex, asio::execution::context))) {
  watch_->add(this, ex);
}

void HandshakeDeadline::disarm() {
  if (!armed_) return;
  armed_ = false;
  watch_->remove(this);
}

bool AccountMatches(const std::vector<Account>& accounts, std::string_view user, std::string_view pass) {
  auto same = [](std::string_view a, std::string_view b) {
    unsigned diff = a.size() != b.size();
    for (size_t i = 0; i < a.size(); i++) diff |= unsigned(uint8_t(a[i]) ^ uint8_t(i < b.size() ? b[i] : 0));
    return diff == 0;
  };
  bool ok = false;
  for (const auto& a : accounts) ok |= same(a.user, user) & same(a.pass, pass);
  return ok;
}

namespace {

using Acceptor = asio::basic_socket_acceptor<asio::generic::stream_protocol>;

// Every loop accepts from a listening socket of its own on the inbound's port
// (net::ListenSockets: SO_REUSEPORT sockets, among which the kernel spreads
// the connections, or duplicates of one socket where that is not available),
// so a connection is served on the thread that took it and is never handed to
// another thread, and a new connection wakes one loop, not all of them.
class TcpInbound : public Inbound, public std::enable_shared_from_this<TcpInbound> {
 public:
  TcpInbound(InboundConfig cfg, std::shared_ptr<Runtime> rt)
      : ctx_(std::make_shared<InboundContext>(InboundContext{std::move(rt), std::move(cfg)})) {
    for (auto* loop : ctx_->rt->loops) acceptors_.push_back(std::make_unique<Acceptor>(*loop));
  }

  Err listen() override {
    const auto& cfg = ctx_->cfg;
    asio::error_code ec;
    auto addr = asio::ip::make_address(cfg.listen.empty() ? "127.0.0.1" : cfg.listen, ec);
    if (ec) return base::Errorf("listen %s: %s", cfg.listen, ec.message());
    asio::ip::tcp::endpoint ep(addr, cfg.port);
    std::string where = base::Sprintf("listen tcp %s:%d", addr.is_v6() ? "[" + cfg.listen + "]" : cfg.listen, cfg.port);
    auto proto = asio::generic::stream_protocol(addr.is_v6() ? AF_INET6 : AF_INET, IPPROTO_TCP);
    net::ListenOptions opts;
    opts.backlog = 4096;
    auto fds = net::ListenSockets(ep, acceptors_.size(), opts);
    if (!fds) {
      auto* ne = base::As<net::NetError>(fds.error());
      if (ne && ne->code() == std::errc::address_in_use) return base::Errorf("%s: address already in use", where);
      return base::Errorf("%s: %s", where, ne ? ne->code().message() : base::Text(fds.error()));
    }
    for (size_t i = 0; i < fds->size(); i++) {
      acceptors_[i]->assign(proto, (*fds)[i], ec);
      if (ec) {
        for (size_t j = i; j < fds->size(); j++) ::close((*fds)[j]);
        for (auto& a : acceptors_) a->close(ec);
        return base::Errorf("%s: %s", where, ec.message());
      }
    }
    port_ = EndpointOf(acceptors_.front()->local_endpoint()).port;
    if (!addr.is_unspecified()) ctx_->local = Destination{"", IpAddr::Parse(addr.to_string()), port_, Network::Tcp};
#ifdef __linux__
    // Accepted sockets inherit TCP_NODELAY from the listening socket here,
    // which saves a system call per connection.
    int one = 1;
    for (int fd : *fds) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
#endif
    ctx_->rt->log.info("%s inbound %q listening on %s:%d", cfg.protocol, cfg.tag, cfg.listen, port_);
    return nullptr;
  }
  void serve() override {
    running_ = true;
    for (auto& a : acceptors_) {
      if (a->is_open()) asio::co_spawn(a->get_executor(), acceptLoop(shared_from_this(), a.get()), asio::detached);
    }
  }
  void shutdown() override {
    running_ = false;
    acceptors_.clear();
  }
  uint16_t port() const override { return port_; }
  void close() override {
    running_ = false;
    for (auto& a : acceptors_) {
      asio::post(a->get_executor(), [self = shared_from_this(), acc = a.get()] {
        asio::error_code ec;
        acc->close(ec);
      });
    }
  }

 private:
  static Task<void> acceptLoop(std::shared_ptr<TcpInbound> self, Acceptor* acceptor) {
    auto loop = acceptor->get_executor();
    while (self->running_) {
      asio::error_code ec;
      // The peer's address comes with the accept; no separate lookup.
      asio::generic::stream_protocol::endpoint peer;
      Socket s = co_await acceptor->async_accept(loop, peer, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (!self->running_ || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
        // Out of descriptors or memory: back off instead of spinning.
        self->ctx_->rt->log.warning("inbound %q: accept: %s", self->ctx_->cfg.tag, ec.message());
        asio::steady_timer t(loop);
        t.expires_after(std::chrono::milliseconds(100));
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
#ifndef __linux__
      s.set_option(asio::ip::tcp::no_delay(true), ec);
#endif
      // Handshakes read and write directly when they can, and the relay
      // splices: all of it needs a non-blocking socket from the start.
      s.non_blocking(true, ec);
      Destination remote = EndpointOf(peer);
      if (!remote.ip) continue;
      auto sock = std::make_unique<Socket>(std::move(s));
      if (self->ctx_->cfg.protocol == "socks") {
        asio::co_spawn(loop, ServeSocks(self->ctx_, std::move(sock), *remote.ip, remote.port), asio::detached);
      } else {
        asio::co_spawn(loop, ServeHttp(self->ctx_, std::move(sock), *remote.ip, remote.port), asio::detached);
      }
    }
  }

  std::shared_ptr<InboundContext> ctx_;
  std::vector<std::unique_ptr<Acceptor>> acceptors_;
  uint16_t port_ = 0;
  std::atomic<bool> running_{false};
};

}  // namespace

Result<std::unique_ptr<Inbound>> MakeInbound(const InboundConfig& cfg, std::shared_ptr<Runtime> rt) {
  if (cfg.protocol != "socks" && cfg.protocol != "http") return base::Errorf("unsupported protocol %q", cfg.protocol);
  // The inbound lives in a shared_ptr of its own (its accept loop holds it);
  // this handle forwards to it.
  struct Handle : Inbound {
    std::shared_ptr<TcpInbound> in;
    Err listen() override { return in->listen(); }
    void serve() override { in->serve(); }
    void shutdown() override { in->shutdown(); }
    uint16_t port() const override { return in->port(); }
    void close() override { in->close(); }
  };
  auto h = std::make_unique<Handle>();
  h->in = std::make_shared<TcpInbound>(cfg, std::move(rt));
  return std::unique_ptr<Inbound>(std::move(h));
}

}  // namespace velkin::proxy
