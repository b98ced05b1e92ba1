/*
 * Turns one JSON configuration into a DNS client, sends that client's queries along the path the
 * routing rules choose, and serves DNS messages that arrive as proxied connections. Build makes
 * the router and the fake pool first, then the client, whose servers get a Routed upstream
 * pointing back weakly to the CoreDns. For a query, Routed asks routeOf for an outbound tag, then
 * picks HTTPS, a plain UDP socket or framed TCP. The attached instance is read from an atomic at
 * each query; while it is null, queries leave directly. Answerer hands incoming messages to the
 * same client, so both sides share its cache.
 */
#include "proxy/dns/core_dns.h"

#include <sys/socket.h>

#include "base/format.h"
#include "proxy/net_dial.h"

namespace velkin::proxy::dns {

using base::Errorf;

namespace {

// ReadSome may return fewer bytes than asked, so this loops until n are in. A stream that ends
// early is an error, not a short result; n of 0 succeeds without reading.
Task<base::Err> ReadExact(net::Stream& s, uint8_t* p, size_t n) {
  while (n > 0) {
    auto got = co_await s.ReadSome(asio::buffer(p, n));
    if (!got.ok()) co_return got.error();
    if (*got == 0) co_return base::New("dns: connection closed");
    p += *got;
    n -= *got;
  }
  co_return nullptr;
}

class Tcp : public Upstream {
 public:
  Tcp(std::string address, net::DialFunc dial) : address_(std::move(address)), dial_(std::move(dial)) {}
  Task<Result<Message>> exchange(Message query) override {
    auto wire = Encode(query);
    if (!wire.ok()) co_return wire.error();
    net::Ctx ctx = net::WithTimeout(net::Background(), std::chrono::seconds(8));
    auto stream = co_await dial_(ctx, "tcp", address_);
    if (!stream.ok()) co_return Errorf("dns: tcp %s: %w", address_, stream.error());
    net::Stream& s = **stream;
    std::string framed;
    // The length goes high byte first: a 300-byte message is preceded by 0x01 0x2c.
    framed.push_back(char(wire->size() >> 8));
    framed.push_back(char(wire->size()));
    framed += *wire;
    if (base::Err e = co_await s.Write(asio::buffer(framed))) co_return Errorf("dns: tcp %s: %w", address_, e);
    uint8_t len[2];
    if (base::Err e = co_await ReadExact(s, len, 2)) co_return Errorf("dns: tcp %s: %w", address_, e);
    std::vector<uint8_t> buf(size_t(len[0] << 8 | len[1]));
    if (base::Err e = co_await ReadExact(s, buf.data(), buf.size())) co_return Errorf("dns: tcp %s: %w", address_, e);
    s.Close();
    auto m = Parse(Bytes(buf.data(), buf.size()));
    if (!m.ok()) co_return Errorf("dns: tcp %s: %w", address_, m.error());
    // The 16-bit id could match by chance, so the question must match too, and a query echoed back
    // is refused.
    if (!m->response || m->id != query.id || m->questions != query.questions)
      co_return Errorf("dns: tcp %s: answer to another question", address_);
    co_return std::move(*m);
  }

 private:
  std::string address_;
  net::DialFunc dial_;
};

// A colon in the host means an IPv6 literal, which needs brackets to keep its port apart: ::1 with
// port 53 gives [::1]:53. The host must come without brackets of its own.
std::string HostPort(const std::string& host, uint16_t port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace

std::shared_ptr<Upstream> TcpUpstream(std::string address, net::DialFunc dial) {
  return std::make_shared<Tcp>(std::move(address), std::move(dial));
}

// Picks the path at each query: the instance may be attached after the client exists.
class CoreDns::Routed : public Upstream {
 public:
  Routed(std::weak_ptr<CoreDns> owner, ServerSettings s) : owner_(std::move(owner)), s_(std::move(s)) {}
  Task<Result<Message>> exchange(Message query) override {
    // Held until the exchange ends, since freedom points into the owner's cfg_.
    auto owner = owner_.lock();
    if (!owner) co_return base::New("dns: closed");
    Instance* inst = owner->inst_.load();
    std::string tag = owner->routeOf(s_);
    const OutboundConfig* freedom = nullptr;
    for (const auto& o : owner->cfg_.outbounds)
      if (o.tag == tag && o.protocol == "freedom") freedom = &o;
    std::shared_ptr<Upstream> up;
    if (s_.kind == ServerSettings::Https) {
      net::ClientOptions opts;
      if (inst) opts.dial = DialThrough(*inst, tag);
      up = HttpsUpstream(s_.url, opts);
    } else if ((freedom || !inst) && IpAddr::Parse(s_.host)) {
      // The original is kept for the TCP retry below, should the UDP answer come back truncated.
      Message copy = query;
      // The outbound's socket options apply to its plain socket as to its
      // connections: bound to the physical interface, a query to a resolver
      // that the TUN's routes cover does not loop back into the TUN.
      std::function<base::Err(int, int)> prepare;
      if (freedom && inst) {
        prepare = [hook = inst->socketHook(), iface = freedom->interface, mark = freedom->mark](int fd, int family) {
#ifdef SO_MARK
          if (mark != 0) ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
#endif
          return hook ? hook(fd, family, iface) : base::Err();
        };
      }
      auto r = co_await UdpUpstream(*IpAddr::Parse(s_.host), s_.port, prepare)->exchange(std::move(copy));
      // A failed UDP query is returned as it is; only a truncated answer is asked again over TCP.
      if (!r.ok() || !r->truncated) co_return r;
      // Truncated: the whole answer over TCP (RFC 1035 4.2.2), by the same way.
      up = TcpUpstream(HostPort(s_.host, s_.port), inst ? DialThrough(*inst, tag) : net::TcpDialer());
    } else if (inst) {
      up = TcpUpstream(HostPort(s_.host, s_.port), DialThrough(*inst, tag));
    } else {
      co_return Errorf("dns: %s: a UDP server needs an IP address", s_.address);
    }
    co_return co_await up->exchange(std::move(query));
  }

 private:
  // Weak because CoreDns owns the client, which owns this upstream; a strong pointer would close a
  // cycle and none of them would be freed.
  std::weak_ptr<CoreDns> owner_;
  ServerSettings s_;
};

std::string CoreDns::routeOf(const ServerSettings& server) const {
  // Rules see a server that is not HTTPS as UDP, even when its query then travels in TCP framing.
  Destination d = Destination::Make(server.host, server.port,
                                    server.kind == ServerSettings::Https ? Network::Tcp : Network::Udp);
  RouteQuery q;
  q.inboundTag = client_ ? std::string_view(client_->settings().tag) : std::string_view();
  q.dest = &d;
  const std::string* tag = router_->match(q);
  if (tag) return *tag;
  // No rule matched: the first outbound is the default, and with no outbounds the tag is empty.
  return cfg_.outbounds.empty() ? std::string() : cfg_.outbounds.front().tag;
}

Result<std::shared_ptr<CoreDns>> CoreDns::Build(std::string_view configJson, std::shared_ptr<const GeoData> geo) {
  auto cfg = ParseConfig(configJson);
  if (!cfg.ok()) return cfg.error();
  auto d = std::shared_ptr<CoreDns>(new CoreDns());
  d->cfg_ = std::move(*cfg);
  d->geo_ = std::move(geo);
  auto router = Router::Build(d->cfg_.routing, d->geo_.get());
  if (!router.ok()) return router.error();
  d->router_ = std::make_shared<Router>(std::move(*router));
  auto settings = ParseSettings(d->cfg_.dns);
  if (!settings.ok()) return settings.error();
  auto fakes = ParseFakeSettings(d->cfg_.fakedns);
  if (!fakes.ok()) return fakes.error();
  for (const FakeSettings& f : *fakes) {
    auto pool = FakePool::Create(f.ipPool, f.poolSize);
    if (!pool.ok()) return Errorf("fakedns: %w", pool.error());
    // Each pool is created, so a bad one fails the build, but only the first IPv4 pool is kept.
    if (!(*pool)->v6() && !d->fake_) d->fake_ = *pool;
  }
  std::weak_ptr<CoreDns> weak = d;
  auto client = Client::Create(*settings, d->geo_.get(), d->fake_,
                               [weak](const ServerSettings& s) -> Result<std::shared_ptr<Upstream>> {
                                 if (s.kind == ServerSettings::Udp && !IpAddr::Parse(s.host))
                                   return Errorf("UDP server %q must be an IP address", s.address);
                                 return std::shared_ptr<Upstream>(std::make_shared<Routed>(weak, s));
                               });
  if (!client.ok()) return client.error();
  d->client_ = *client;
  return d;
}

namespace {

class Answerer : public OutboundHandler {
 public:
  Answerer(std::string tag, std::shared_ptr<Client> client) : tag_(std::move(tag)), client_(std::move(client)) {}
  std::string tag() const override { return tag_; }
  void dispatch(ConnectionPtr c) override {
    // Taken before c is moved into serve: within one call the order of evaluating the arguments is
    // not fixed.
    auto ex = c->executor();
    asio::co_spawn(ex, serve(std::move(c), client_), asio::detached);
  }

 private:
  // Static, with the client passed by value, so a running connection does not depend on the
  // handler staying alive. A TCP connection is served for at most 10000 messages.
  static Task<void> serve(ConnectionPtr c, std::shared_ptr<Client> client) {
    co_await c->established(nullptr);
    if (c->network() == Network::Udp) {
      PacketSide* p = c->packets();
      if (!p) co_return;
      while (auto dg = co_await p->receive()) {
        std::string wire(dg->payload.begin(), dg->payload.end());
        auto a = co_await client->answer(std::move(wire));
        if (a.ok()) p->send(dg->peer, {reinterpret_cast<const uint8_t*>(a->data()), a->size()});
      }
      co_return;
    }
    Socket* s = c->stream();
    if (!s) co_return;
    std::string in = c->takePrefix();
    std::array<uint8_t, 4096> buf;
    // Framed queries, answered in order, until the client closes or sends garbage.
    for (int messages = 0; messages < 10000; ++messages) {
      // One read may bring part of a frame or several frames. The size check comes first so that
      // in[0] and in[1] exist when the length is computed.
      while (in.size() < 2 || in.size() < 2 + size_t(uint8_t(in[0]) << 8 | uint8_t(in[1]))) {
        asio::error_code ec;
        size_t n = co_await s->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        if (ec || n == 0) co_return;
        in.append(reinterpret_cast<const char*>(buf.data()), n);
      }
      size_t len = size_t(uint8_t(in[0]) << 8 | uint8_t(in[1]));
      std::string query = in.substr(2, len);
      // Bytes after this frame stay in the buffer: they start the next query.
      in.erase(0, 2 + len);
      auto a = co_await client->answer(std::move(query));
      if (!a.ok()) co_return;
      std::string out;
      out.push_back(char(a->size() >> 8));
      out.push_back(char(a->size()));
      out += *a;
      asio::error_code ec;
      co_await asio::async_write(*s, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
  }

  std::string tag_;
  std::shared_ptr<Client> client_;
};

}  // namespace

std::function<std::optional<std::string>(const IpAddr&)> CoreDns::fakeDomain() const {
  // An empty function when there is no IPv4 pool. Otherwise the function shares ownership of the
  // pool, so it may outlive this CoreDns.
  if (!fake_) return nullptr;
  return [pool = fake_](const IpAddr& ip) { return pool->domainOf(ip); };
}

std::shared_ptr<OutboundHandler> CoreDns::outbound(std::string tag) {
  return std::make_shared<Answerer>(std::move(tag), client_);
}

}  // namespace velkin::proxy::dns
