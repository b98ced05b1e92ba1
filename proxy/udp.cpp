/*
 * Carries UDP flows between a connection's PacketSide and a network socket, straight to the target
 * or through a SOCKS5 server's relay, and serves SOCKS5 associations of its own clients. A relay
 * runs its directions as coroutines that share the enclosing function's locals, and whichever ends
 * first closes what the others wait on, so that all of them finish. A detached watchdog closes the
 * flow when the FlowClock they update has been quiet too long. ServeSocksUdp sorts datagrams by
 * destination into AssocFlows, which act as the PacketSide of the connections it hands to the
 * router.
 */
#include "proxy/udp.h"

#include <sys/socket.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/channel.hpp>
#include <chrono>
#include <map>

#include "base/format.h"
#include "proxy/outbound.h"
#include "proxy/socks5_address.h"

namespace velkin::proxy {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

// The UDP length field is 16 bits, so a buffer of this size never truncates a datagram.
constexpr size_t kMaxDatagram = 65535;
constexpr size_t kQueue = 64;  // datagrams waiting per flow; more are dropped

asio::ip::udp::endpoint udpEndpoint(const IpAddr& ip, uint16_t port) {
  if (ip.v6) {
    asio::ip::address_v6::bytes_type b;
    std::copy(ip.bytes.begin(), ip.bytes.end(), b.begin());
    return {asio::ip::address_v6(b), port};
  }
  return {asio::ip::address_v4(ip.v4Value()), port};
}

IpAddr ipOf(const asio::ip::address& a) { return IpAddr::Parse(a.to_string())->unmapped(); }

// The SOCKS5 UDP header naming `d`, for the payload to follow.
std::string udpHeader(const Destination& d) {
  std::string h;
  socks5::AppendUdpHeader(h, SocksAddressOf(d));
  return h;
}

struct ParsedDatagram {
  Destination peer;
  size_t payloadAt = 0;
};

// A datagram of a SOCKS5 UDP relay; none for one to drop (fragmented, a bad
// header, a name that is not a host name).
std::optional<ParsedDatagram> parseDatagram(std::span<const uint8_t> in) {
  auto h = socks5::ParseUdpHeader(in);
  if (h.status != socks5::Parse::Ok) return std::nullopt;
  auto peer = DestinationOf(h.addr);
  if (!peer) return std::nullopt;
  return ParsedDatagram{std::move(*peer), h.size};
}

}  // namespace

Task<void> UdpWatchdog(std::shared_ptr<FlowClock> fc, std::chrono::seconds limit, std::function<void()> onIdle) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex);
  fc->timer = &t;
  asio::error_code ec;
  while (!fc->done) {
    // Datagrams move fc->last without touching the timer, so a wake-up may be early. With a limit
    // of 60 s and a datagram at second 50, it wakes at 60, finds 10 s of quiet and sleeps on until
    // 110.
    t.expires_at(fc->last + limit);
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // The flow may have finished during the wait; onIdle must not run then.
    if (fc->done) break;
    if (Clock::now() - fc->last >= limit) {
      onIdle();
      break;
    }
  }
  // The timer is a local of this coroutine, so the pointer must not outlive it.
  fc->timer = nullptr;
}

// A setting of 300 gives 60 and one of 0 gives 1, as a limit of 0 would end the flow at the
// watchdog's first check.
std::chrono::seconds UdpIdle(const PolicyConfig& p) {
  // UDP has no end of its own; a quiet flow is over sooner than a TCP connection.
  return std::chrono::seconds(std::clamp<uint32_t>(p.connIdleSec, 1, 60));
}

Task<void> RelayUdpDirect(ConnectionPtr c, std::string tag, DomainStrategy strategy, std::string interface,
                          uint32_t mark) {
  Runtime& rt = c->runtime();
  auto ex = co_await asio::this_coro::executor;
  const Destination target = c->records().empty() ? c->destination() : c->records().back().target;
  auto addrs = co_await ResolveFor(rt, target, strategy);
  if (!addrs) {
    rt.log.info("outbound %q: %v", tag, addrs.error());
    c->drop();
    co_return;
  }
  IpAddr ip = addrs->front();
  auto sock = std::make_shared<asio::ip::udp::socket>(ex);
  asio::error_code ec;
  auto ep = udpEndpoint(ip, target.port);
  sock->open(ep.protocol(), ec);
  if (!ec) {
    // The hook needs the open handle and has to run before connect, which picks the route. If it
    // fails the flow is dropped instead of going out by some other interface.
    if (Err e = (rt.socketHook ? rt.socketHook : DefaultSocketHook)(sock->native_handle(), ip.v6 ? 6 : 4, interface)) {
      rt.log.info("outbound %q: %v", tag, e);
      c->drop();
      co_return;
    }
    if (mark != 0) setsockopt(sock->native_handle(), SOL_SOCKET, SO_MARK, &mark, sizeof mark);
    // Connecting a UDP socket sends nothing; it fixes the peer, so datagrams from other endpoints
    // are not delivered, and lets ICMP errors come back as connection_refused.
    sock->connect(ep, ec);
  }
  if (ec) {
    rt.log.info("outbound %q: udp %s: %s", tag, target.String(), ec.message());
    c->drop();
    co_return;
  }
  auto counter = rt.counterFor(tag);
  auto fc = std::make_shared<FlowClock>();
  PacketSide* side = c->packets();
  // Holds sock and c by value, since the detached watchdog does not end together with this
  // coroutine.
  asio::co_spawn(ex, UdpWatchdog(fc, UdpIdle(rt.policy), [sock, c] {
                   asio::error_code e;
                   sock->close(e);
                   c->drop();
                 }),
                 asio::detached);
  auto up = [&]() -> Task<void> {
    while (auto d = co_await side->receive()) {
      asio::error_code e;
      sock->send(asio::buffer(d->payload), 0, e);
      // A full buffer or a refusal of an earlier datagram costs at most this one; other errors end
      // the flow.
      if (e && e != asio::error::would_block && e != asio::error::connection_refused) break;
      if (counter) counter->uplink.fetch_add(d->payload.size(), std::memory_order_relaxed);
      fc->last = Clock::now();
    }
    asio::error_code e;
    // Makes the pending receive in down fail, so that loop ends too.
    sock->close(e);
  };
  auto down = [&]() -> Task<void> {
    std::vector<uint8_t> buf(kMaxDatagram);
    Destination from{"", ip, target.port, Network::Udp};
    while (true) {
      asio::error_code e;
      size_t n = co_await sock->async_receive(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, e));
      if (e == asio::error::connection_refused) continue;  // an ICMP answer to an earlier datagram
      if (e) break;
      if (counter) counter->downlink.fetch_add(n, std::memory_order_relaxed);
      // For a target given by name the answer carries that name, not the resolved address, so the
      // peer matches the one addressed.
      side->send(target.ip ? from : target, std::span<const uint8_t>(buf.data(), n));
      fc->last = Clock::now();
    }
    side->close();
  };
  co_await (up() && down());
  fc->finish();
}

Task<void> RelayUdpSocks(ConnectionPtr c, OutboundConfig cfg) {
  Runtime& rt = c->runtime();
  auto ex = co_await asio::this_coro::executor;
  const Destination target = c->records().empty() ? c->destination() : c->records().back().target;
  Destination bound;
  auto control = co_await SocksHandshake(rt, cfg, socks5::kCmdUdpAssociate, Destination::Make("0.0.0.0", 0), &bound);
  if (!control) {
    rt.log.info("outbound %q: %v", cfg.tag, control.error());
    c->drop();
    co_return;
  }
  // A server that answers with an unspecified address means its own.
  if (!bound.ip || (bound.ip->v6 ? bound.ip->bytes == std::array<uint8_t, 16>{} : bound.ip->v4Value() == 0)) {
    auto server = co_await ResolveFor(rt, Destination::Make(cfg.address, cfg.port), DomainStrategy::AsIs);
    if (!server) {
      c->drop();
      co_return;
    }
    // Just the address is replaced; the port stays the one the server named.
    bound.ip = server->front();
  }
  auto sock = std::make_shared<asio::ip::udp::socket>(ex);
  asio::error_code ec;
  auto ep = udpEndpoint(*bound.ip, bound.port);
  sock->open(ep.protocol(), ec);
  if (!ec) {
    (void)(rt.socketHook ? rt.socketHook : DefaultSocketHook)(sock->native_handle(), bound.ip->v6 ? 6 : 4,
                                                               cfg.interface);
    sock->connect(ep, ec);
  }
  if (ec) {
    rt.log.info("outbound %q: udp relay %s: %s", cfg.tag, bound.String(), ec.message());
    c->drop();
    co_return;
  }
  // Kept open for as long as the relay runs, since a SOCKS5 association ends with its TCP
  // connection.
  std::shared_ptr<Socket> ctl(std::move(*control));
  auto counter = rt.counterFor(cfg.tag);
  auto fc = std::make_shared<FlowClock>();
  PacketSide* side = c->packets();
  // The three loops and the watchdog can each call this, so it has to bear being repeated; errors
  // from closing a closed socket are dropped.
  auto endAll = [sock, ctl, c] {
    asio::error_code e;
    sock->close(e);
    ctl->close(e);
    c->drop();
  };
  asio::co_spawn(ex, UdpWatchdog(fc, UdpIdle(rt.policy), endAll), asio::detached);
  // The flow has one target, so its header is built once and put before the payload of each
  // datagram.
  const std::string header = udpHeader(target);
  auto up = [&]() -> Task<void> {
    std::string out;
    while (auto d = co_await side->receive()) {
      out.assign(header);
      out.append(reinterpret_cast<const char*>(d->payload.data()), d->payload.size());
      asio::error_code e;
      sock->send(asio::buffer(out), 0, e);
      if (e && e != asio::error::would_block && e != asio::error::connection_refused) break;
      if (counter) counter->uplink.fetch_add(d->payload.size(), std::memory_order_relaxed);
      fc->last = Clock::now();
    }
    endAll();
  };
  auto down = [&]() -> Task<void> {
    std::vector<uint8_t> buf(kMaxDatagram);
    while (true) {
      asio::error_code e;
      size_t n = co_await sock->async_receive(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, e));
      if (e == asio::error::connection_refused) continue;
      if (e) break;
      auto h = parseDatagram(std::span<const uint8_t>(buf.data(), n));
      if (!h) continue;
      // Only payload counts: an IPv4 peer's header takes 10 bytes, so a datagram of 110 adds 100.
      if (counter) counter->downlink.fetch_add(n - h->payloadAt, std::memory_order_relaxed);
      side->send(h->peer, std::span<const uint8_t>(buf.data() + h->payloadAt, n - h->payloadAt));
      fc->last = Clock::now();
    }
    endAll();
  };
  // The server ends the association by closing the control connection.
  auto watchControl = [&]() -> Task<void> {
    std::array<uint8_t, 64> b{};
    asio::error_code e;
    while (!e) co_await ctl->async_read_some(asio::buffer(b), asio::redirect_error(asio::use_awaitable, e));
    endAll();
  };
  co_await (up() && down() && watchControl());
  fc->finish();
}

namespace {

using Queue = asio::experimental::channel<void(asio::error_code, std::unique_ptr<Datagram>)>;

// One destination of an association.
class AssocFlow : public PacketSide {
 public:
  AssocFlow(Executor ex, std::shared_ptr<asio::ip::udp::socket> sock, std::shared_ptr<asio::ip::udp::endpoint> client)
      : queue_(ex, kQueue), sock_(std::move(sock)), client_(std::move(client)) {}
  // Null tells the relay's up loop that the flow is over.
  Task<std::unique_ptr<Datagram>> receive() override {
    asio::error_code ec;
    auto d = co_await queue_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return nullptr;
    co_return std::move(d);
  }
  void send(const Destination& from, std::span<const uint8_t> payload) override {
    if (closed_) return;
    std::string out = udpHeader(from);
    out.append(reinterpret_cast<const char*>(payload.data()), payload.size());
    asio::error_code ec;
    sock_->send_to(asio::buffer(out), *client_, 0, ec);  // a full buffer drops the datagram, as UDP may
  }
  void close() override {
    closed_ = true;
    queue_.close();
  }
  // Never waits: with kQueue datagrams pending the new one is dropped, so a slow flow does not
  // hold up the shared receive loop.
  bool push(std::unique_ptr<Datagram> d) { return !closed_ && queue_.try_send(asio::error_code{}, std::move(d)); }
  bool closed() const { return closed_; }

 private:
  Queue queue_;
  std::shared_ptr<asio::ip::udp::socket> sock_;
  // Shared with ServeSocksUdp, which overwrites it with the sender of each accepted datagram, so
  // answers go to the client's latest port.
  std::shared_ptr<asio::ip::udp::endpoint> client_;
  bool closed_ = false;
};

constexpr size_t kMaxFlows = 256;  // destinations per association

}  // namespace

Task<void> ServeSocksUdp(std::shared_ptr<Runtime> rt, std::string inboundTag, std::unique_ptr<Socket> control,
                         std::unique_ptr<asio::ip::udp::socket> udpIn, IpAddr clientIp) {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<asio::ip::udp::socket> udp(std::move(udpIn));
  auto client = std::make_shared<asio::ip::udp::endpoint>();
  std::map<std::string, std::weak_ptr<Connection>> flows;
  // Plain pointers to objects that the connections own; one may be used only while its flows entry
  // has not expired.
  std::map<std::string, AssocFlow*> sides;
  bool ended = false;
  auto receiveLoop = [&]() -> Task<void> {
    std::vector<uint8_t> buf(kMaxDatagram);
    asio::ip::udp::endpoint from;
    while (true) {
      asio::error_code e;
      size_t n = co_await udp->async_receive_from(asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, e));
      if (e) break;
      // Only the client that asked for the association may use it.
      if (ipOf(from.address()) != clientIp) continue;
      *client = from;
      auto h = parseDatagram(std::span<const uint8_t>(buf.data(), n));
      if (!h) continue;
      h->peer.network = Network::Udp;
      std::string key = h->peer.String();
      auto d = std::make_unique<Datagram>();
      d->peer = h->peer;
      d->payload.assign(buf.begin() + long(h->payloadAt), buf.begin() + long(n));
      auto it = sides.find(key);
      // The expiry check must come before closed(), which would otherwise touch a freed AssocFlow.
      if (it != sides.end() && !flows[key].expired() && !it->second->closed()) {
        it->second->push(std::move(d));
        continue;
      }
      // Forget flows that ended before taking a new one.
      for (auto f = flows.begin(); f != flows.end();) {
        if (f->second.expired()) {
          // Goes first, as erasing the flow frees the key used here.
          sides.erase(f->first);
          f = flows.erase(f);
        } else {
          ++f;
        }
      }
      // At the limit a datagram for a new destination is dropped; known flows go on.
      if (flows.size() >= kMaxFlows) continue;
      auto side = std::make_unique<AssocFlow>(ex, udp, client);
      AssocFlow* raw = side.get();
      // Queued before the connection is routed, so the first receive finds it.
      raw->push(std::move(d));
      auto conn = std::make_shared<Connection>(rt, ex, inboundTag, h->peer);
      conn->sourceIp = clientIp;
      if (rt->sniffing.count(inboundTag))
        conn->firstDatagram.assign(buf.begin() + long(h->payloadAt), buf.begin() + long(n));
      conn->setPackets(std::move(side));
      flows[key] = conn;
      sides[key] = raw;
      // Moving conn leaves no strong reference here, so the flows entry expires once the route
      // lets go of it.
      asio::co_spawn(ex, rt->route(std::move(conn)), asio::detached);
    }
  };
  auto watchControl = [&]() -> Task<void> {
    std::array<uint8_t, 64> b{};
    asio::error_code e;
    while (!e) co_await control->async_read_some(asio::buffer(b), asio::redirect_error(asio::use_awaitable, e));
    ended = true;
    udp->close(e);
  };
  co_await (receiveLoop() && watchControl());
  (void)ended;
  for (auto& [k, w] : flows) {
    // Routed flows live on in coroutines of their own and have to be told that the association is
    // over.
    if (auto c = w.lock()) c->drop();
  }
}

}  // namespace velkin::proxy
