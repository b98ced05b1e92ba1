/*
 * Makes the outbounds and the TCP connections they use. MakeOutbound() picks a handler by
 * protocol, and its dispatch() starts a detached coroutine on the connection's executor, or hands
 * the connection to the DNS service. For TCP that coroutine reaches the target with DialTcp(), or
 * asks a SOCKS5 server for it through SocksHandshake(), reports the outcome with established() and
 * then relays until the end. Failures travel as DialError codes such as "refused" or "timeout",
 * which SocksReplyFor() turns into SOCKS5 replies for clients.
 */
#include "proxy/outbound.h"

#include <netinet/tcp.h>
#include <sys/socket.h>

#include "base/format.h"
#include "net/tcp.h"
#include "proxy/relay.h"
#include "proxy/socks5_address.h"
#include "proxy/udp.h"
#include "proxy/vless/outbound.h"

namespace velkin::proxy {

using base::Errorf;

Err NewDialError(std::string code, std::string message) {
  return std::make_shared<DialError>(std::move(code), std::move(message));
}

// An error that is no DialError, or one with a code not listed here such as "failed" or
// "rejected", becomes a general failure. SocksHandshake() maps the other way, from a server's
// reply to a code.
uint8_t SocksReplyFor(const Err& err) {
  const DialError* d = base::As<DialError>(err);
  if (!d) return socks5::kGeneralFailure;
  const std::string& c = d->code();
  if (c == "blocked") return socks5::kNotAllowed;
  if (c == "refused") return socks5::kConnectionRefused;
  if (c == "unreachable") return socks5::kNetworkUnreachable;
  if (c == "dns") return socks5::kHostUnreachable;
  if (c == "timeout") return socks5::kTtlExpired;
  return socks5::kGeneralFailure;
}

namespace {

class SystemResolverImpl : public Resolver {
 public:
  // family is 4, 6 or 0 for both. The addresses keep the resolver's order, which is the order
  // DialTcp() tries them in.
  Task<Result<std::vector<IpAddr>>> resolve(std::string domain, int family) override {
    asio::ip::tcp::resolver r(co_await asio::this_coro::executor);
    asio::error_code ec;
    auto proto = family == 4 ? asio::ip::tcp::v4() : asio::ip::tcp::v6();
    asio::ip::tcp::resolver::results_type res;
    if (family == 0) {
      res = co_await r.async_resolve(domain, "", asio::redirect_error(asio::use_awaitable, ec));
    } else {
      res = co_await r.async_resolve(proto, domain, "", asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) co_return NewDialError("dns", base::Sprintf("resolve %s: %s", domain, ec.message()));
    std::vector<IpAddr> out;
    for (const auto& e : res) {
      auto a = IpAddr::Parse(e.endpoint().address().to_string());
      if (!a) continue;
      IpAddr ip = a->unmapped();
      if ((family == 4 && ip.v6) || (family == 6 && !ip.v6)) continue;
      // The same address may come up more than once, and a repeat would only make DialTcp() try it
      // twice.
      if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
    }
    if (out.empty()) co_return NewDialError("dns", base::Sprintf("resolve %s: no addresses", domain));
    co_return out;
  }
};

asio::ip::tcp::endpoint endpointOf(const IpAddr& ip, uint16_t port) {
  if (ip.v6) {
    asio::ip::address_v6::bytes_type b;
    std::copy(ip.bytes.begin(), ip.bytes.end(), b.begin());
    return {asio::ip::address_v6(b), port};
  }
  return {asio::ip::address_v4(ip.v4Value()), port};
}

// operation_aborted counts as a timeout because DialTcp() enforces its limit by closing the
// socket, which aborts the pending wait.
Err classify(const asio::error_code& ec, const std::string& what) {
  std::string msg = base::Sprintf("%s: %s", what, ec.message());
  if (ec == asio::error::connection_refused) return NewDialError("refused", msg);
  if (ec == asio::error::network_unreachable || ec == asio::error::host_unreachable)
    return NewDialError("unreachable", msg);
  if (ec == asio::error::operation_aborted || ec == asio::error::timed_out) return NewDialError("timeout", msg);
  return NewDialError("failed", msg);
}

}  // namespace

std::shared_ptr<Resolver> SystemResolver() { return std::make_shared<SystemResolverImpl>(); }

Task<Result<std::vector<IpAddr>>> ResolveFor(Runtime& rt, const Destination& dest, DomainStrategy strategy) {
  // A literal address is used as it is, whatever family the strategy asks for.
  if (dest.ip) co_return std::vector<IpAddr>{*dest.ip};
  if (!rt.resolver) co_return NewDialError("dns", "no resolver");
  int family = strategy == DomainStrategy::UseIPv4 ? 4 : strategy == DomainStrategy::UseIPv6 ? 6 : 0;
  co_return co_await rt.resolver->resolve(dest.domain, family);
}

// Tries the addresses one after another and returns the first socket that connects. Each attempt
// has its own kConnectTimeout, so three silent addresses can take three times that. When all of
// them fail, the caller gets the last error.
Task<Result<std::unique_ptr<Socket>>> DialTcp(Runtime& rt, const Destination& dest, DomainStrategy strategy,
                                              const std::string& interface, uint32_t mark) {
  auto ex = co_await asio::this_coro::executor;
  auto addrs = co_await ResolveFor(rt, dest, strategy);
  if (!addrs) co_return addrs.error();
  Err last;
  for (const IpAddr& ip : *addrs) {
    auto ep = endpointOf(ip, dest.port);
    int family = ip.v6 ? AF_INET6 : AF_INET;
    auto sock = std::make_shared<Socket>(ex);
    asio::error_code ec;
    sock->open(asio::generic::stream_protocol(family, IPPROTO_TCP), ec);
    if (ec) {
      last = classify(ec, "socket");
      continue;
    }
    // A failing hook ends the whole dial; the remaining addresses are not tried.
    if (Err e = (rt.socketHook ? rt.socketHook : DefaultSocketHook)(sock->native_handle(), ip.v6 ? 6 : 4, interface)) {
      co_return NewDialError("failed", base::Text(e));
    }
    // Set before connecting, so that the first packet already carries the mark; 0 means no mark.
    if (mark != 0) setsockopt(sock->native_handle(), SOL_SOCKET, SO_MARK, &mark, sizeof mark);
    sock->set_option(asio::ip::tcp::no_delay(true), ec);
    // Must come before the connect, which would otherwise block the whole loop. It also overwrites
    // ec, so a failure to set no_delay is not held against the address.
    sock->non_blocking(true, ec);
    if (ec) {
      last = classify(ec, "socket");
      continue;
    }
    auto target = asio::generic::stream_protocol::endpoint(ep);
    int err = net::StartConnect(sock->native_handle(), target.data(), target.size());
    // The connect goes on in the background. Any other value is final: 0 means connected already,
    // and the rest are errors handled below.
    if (err == EINPROGRESS) {
      asio::steady_timer timer(ex);
      timer.expires_after(kConnectTimeout);
      // The handler shares ownership of the socket, because it may still be queued when this
      // attempt is over.
      timer.async_wait([sock](asio::error_code tec) {
        asio::error_code ignored;
        if (!tec) sock->close(ignored);
      });
      co_await sock->async_wait(Socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
      timer.cancel();
      // A socket turns writable when a connect fails as well as when it succeeds, so the real
      // outcome is read from the socket. If the wait itself failed, ec already holds the reason.
      err = ec ? 0 : net::SocketError(sock->native_handle());
    }
    if (!ec && err != 0) ec = asio::error_code(err, asio::system_category());
    if (ec) {
      last = classify(ec, "connect " + Destination{"", ip, dest.port}.String());
      continue;
    }
    co_return std::make_unique<Socket>(std::move(*sock));
  }
  co_return last ? last : NewDialError("failed", "no address to connect to");
}

namespace {

// Drops a connection after telling its client why.
Task<void> refuse(ConnectionPtr c, Err why) {
  co_await c->established(std::move(why));
  c->drop();
}

class FreedomOutbound : public OutboundHandler, public std::enable_shared_from_this<FreedomOutbound> {
 public:
  explicit FreedomOutbound(OutboundConfig cfg) : cfg_(std::move(cfg)) {}
  std::string tag() const override { return cfg_.tag; }
  void dispatch(ConnectionPtr c) override {
    // Fetched before the connection is moved into the coroutine's arguments.
    auto ex = c->executor();
    bool tcp = c->network() == Network::Tcp;
    if ((tcp && cfg_.blockTcp) || (!tcp && cfg_.blockUdp)) {
      c->runtime().log.debug("outbound %q blocks %s", cfg_.tag, c->destination().String());
      asio::co_spawn(ex, refuse(std::move(c), NewDialError("blocked", "blocked by outbound " + cfg_.tag)),
                     asio::detached);
      return;
    }
    if (tcp) {
      asio::co_spawn(ex, runTcp(shared_from_this(), std::move(c)), asio::detached);
    } else {
      asio::co_spawn(ex, RelayUdpDirect(std::move(c), cfg_.tag, cfg_.domainStrategy, cfg_.interface, cfg_.mark),
                     asio::detached);
    }
  }

 private:
  // `self` keeps the handler and its configuration alive while connections run, even after the
  // outbound has been removed by its tag.
  static Task<void> runTcp(std::shared_ptr<FreedomOutbound> self, ConnectionPtr c) {
    Runtime& rt = c->runtime();
    // The last record's target takes precedence over the destination that the client asked for.
    const Destination target = c->records().empty() ? c->destination() : c->records().back().target;
    // Here the client gets its success reply before the dial starts, so it doesn't wait for the
    // destination.
    if (c->earlyReply()) co_await c->established(nullptr);
    auto up = co_await DialTcp(rt, target, self->cfg_.domainStrategy, self->cfg_.interface, self->cfg_.mark);
    if (!up) {
      rt.log.info("outbound %q: %v", self->cfg_.tag, up.error());
      co_await refuse(std::move(c), up.error());
      co_return;
    }
    co_await c->established(nullptr);
    // The client may have gone while the reply was being sent, and Relay() needs an open stream.
    if (!c->stream() || !c->stream()->is_open()) co_return;
    co_await Relay(*c->stream(), **up, RelayLimits::From(rt.policy), rt.counterFor(self->cfg_.tag), c->takePrefix());
  }
  OutboundConfig cfg_;
};

class BlackholeOutbound : public OutboundHandler {
 public:
  explicit BlackholeOutbound(std::string tag) : tag_(std::move(tag)) {}
  std::string tag() const override { return tag_; }
  // The "blocked" code reaches a SOCKS5 client as "not allowed", not as a general failure.
  void dispatch(ConnectionPtr c) override {
    auto ex = c->executor();
    asio::co_spawn(ex, refuse(std::move(c), NewDialError("blocked", "blocked by outbound " + tag_)), asio::detached);
  }

 private:
  std::string tag_;
};

// "dns": hands connections to the core's DNS. Until one is installed
// (Runtime::dns), DNS traffic routed here is dropped.
class DnsOutbound : public OutboundHandler {
 public:
  explicit DnsOutbound(std::string tag) : tag_(std::move(tag)) {}
  std::string tag() const override { return tag_; }
  void dispatch(ConnectionPtr c) override {
    // Looked up for each connection, so a service installed later is used from the next one on.
    if (auto dns = c->runtime().dns) {
      dns->dispatch(std::move(c));
      return;
    }
    c->runtime().log.debug("outbound %q: no DNS service; dropping %s", tag_, c->destination().String());
    auto ex = c->executor();
    asio::co_spawn(ex, refuse(std::move(c), NewDialError("failed", "no DNS service")), asio::detached);
  }

 private:
  std::string tag_;
};

// Reads exactly `n` bytes.
Task<asio::error_code> readExact(Socket& s, uint8_t* p, size_t n) {
  asio::error_code ec;
  co_await asio::async_read(s, asio::buffer(p, n), asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

Task<asio::error_code> writeAll(Socket& s, const std::string& b) {
  asio::error_code ec;
  co_await asio::async_write(s, asio::buffer(b), asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

}  // namespace

// Connects to the SOCKS5 server of a "socks" outbound and negotiates `cmd` for
// `target`. On success the socket is ready (CONNECT: relaying; UDP ASSOCIATE:
// `bound` is where datagrams go).
Task<Result<std::unique_ptr<Socket>>> SocksHandshake(Runtime& rt, const OutboundConfig& cfg, uint8_t cmd,
                                                     const Destination& target, Destination* bound) {
  // The deadline below starts after DialTcp() has returned, so it covers only the SOCKS5 exchange;
  // the connect has its own limit.
  auto ex = co_await asio::this_coro::executor;
  auto dialed = co_await DialTcp(rt, Destination::Make(cfg.address, cfg.port), DomainStrategy::AsIs, cfg.interface,
                                 cfg.mark);
  if (!dialed) co_return dialed.error();
  // Shared, as the deadline's handler needs the socket as well.
  std::shared_ptr<Socket> s(std::move(*dialed));
  asio::steady_timer deadline(ex);
  // A configured limit of 0 still gives the server one second.
  deadline.expires_after(std::chrono::seconds(std::max<uint32_t>(rt.policy.handshakeSec, 1)));
  // Closing the socket makes the pending read or write fail, which ends the handshake.
  deadline.async_wait([s](asio::error_code ec) {
    if (!ec) s->close(ec);
  });
  auto fail = [&](std::string code, std::string msg) -> Err {
    return NewDialError(std::move(code), base::Sprintf("socks server %s:%d: %s", cfg.address, cfg.port, msg));
  };
  bool withPass = !cfg.user.empty();
  // Room for the longest reply: 3 bytes of header, then the type, a length byte, a name of 255
  // bytes and 2 bytes of port, which makes 262.
  std::array<uint8_t, 262> arr{};
  uint8_t* b = arr.data();
  if (auto ec = co_await writeAll(*s, socks5::Greeting(withPass))) co_return fail("failed", ec.message());
  if (auto ec = co_await readExact(*s, b, 2)) co_return fail("failed", ec.message());
  if (b[0] != socks5::kVersion) co_return fail("failed", "not a SOCKS5 server");
  // The password method is accepted only if it was offered; a server that picks it without a
  // configured user is turned down below.
  if (b[1] == socks5::kMethodPassword && withPass) {
    if (auto ec = co_await writeAll(*s, socks5::PasswordRequest(cfg.user, cfg.pass))) co_return fail("failed", ec.message());
    if (auto ec = co_await readExact(*s, b, 2)) co_return fail("failed", ec.message());
    if (b[1] != 0) co_return fail("rejected", "username/password refused");
  } else if (b[1] != socks5::kMethodNone) {
    co_return fail("rejected", "no acceptable authentication method");
  }
  // The target goes to the server as it stands, without a lookup here, so a domain is left for the
  // server to resolve.
  if (auto ec = co_await writeAll(*s, socks5::Request(cmd, SocksAddressOf(target)))) co_return fail("failed", ec.message());
  if (auto ec = co_await readExact(*s, b, 5)) co_return fail("failed", ec.message());
  if (b[0] != socks5::kVersion) co_return fail("failed", "bad reply");
  if (b[1] != socks5::kSucceeded) {
    // Indexed by the server's reply code: 5 gives "refused" and 6 gives "timeout", while codes
    // from 9 up fall back to "failed".
    static const char* kCodes[] = {"failed", "failed", "blocked", "unreachable", "unreachable", "refused",
                                   "timeout", "failed", "failed"};
    co_return fail(b[1] < 9 ? kCodes[b[1]] : "failed", base::Sprintf("request failed with reply %d", b[1]));
  }
  // b[3] is ATYP, b[4] the first byte of the address.
  auto need = socks5::ParseAddress(std::span<const uint8_t>(b + 3, 2));
  size_t total = need.status == socks5::Parse::Incomplete ? need.size : 0;
  // Keeps the next read inside the buffer, as the address starts at offset 3.
  if (total == 0 || total > arr.size() - 3) co_return fail("failed", "bad reply address");
  // Two bytes of the address have been read already. An IPv4 address takes 7 bytes (type, 4 of
  // address, 2 of port), so 5 more are read to b[5] onwards, which ends a reply of 10 bytes.
  if (auto ec = co_await readExact(*s, b + 5, total - 2)) co_return fail("failed", ec.message());
  auto addr = socks5::ParseAddress(std::span<const uint8_t>(b + 3, total));
  auto dest = addr.status == socks5::Parse::Ok ? DestinationOf(addr.addr) : std::nullopt;
  if (!dest) co_return fail("failed", "bad reply address");
  // Null for CONNECT, where the bound address is not needed.
  if (bound) *bound = *dest;
  deadline.cancel();
  // The deadline may have closed the socket just as the last read finished, and then there is
  // nothing left to hand out.
  if (!s->is_open()) co_return fail("timeout", "handshake timed out");
  co_return std::make_unique<Socket>(std::move(*s));
}

namespace {

class SocksOutbound : public OutboundHandler, public std::enable_shared_from_this<SocksOutbound> {
 public:
  explicit SocksOutbound(OutboundConfig cfg) : cfg_(std::move(cfg)) {}
  std::string tag() const override { return cfg_.tag; }
  void dispatch(ConnectionPtr c) override {
    auto ex = c->executor();
    if (c->network() == Network::Tcp) {
      asio::co_spawn(ex, runTcp(shared_from_this(), std::move(c)), asio::detached);
    } else {
      // UDP has its own path and does not use runTcp().
      asio::co_spawn(ex, RelayUdpSocks(std::move(c), cfg_), asio::detached);
    }
  }

 private:
  static Task<void> runTcp(std::shared_ptr<SocksOutbound> self, ConnectionPtr c) {
    Runtime& rt = c->runtime();
    const Destination target = c->records().empty() ? c->destination() : c->records().back().target;
    if (c->earlyReply()) co_await c->established(nullptr);
    // The target is passed on to the SOCKS5 server; only the server's own address is dialled from
    // here.
    auto up = co_await SocksHandshake(rt, self->cfg_, socks5::kCmdConnect, target, nullptr);
    if (!up) {
      rt.log.info("outbound %q: %v", self->cfg_.tag, up.error());
      co_await refuse(std::move(c), up.error());
      co_return;
    }
    co_await c->established(nullptr);
    if (!c->stream() || !c->stream()->is_open()) co_return;
    co_await Relay(*c->stream(), **up, RelayLimits::From(rt.policy), rt.counterFor(self->cfg_.tag), c->takePrefix());
  }
  OutboundConfig cfg_;
};

}  // namespace

// Protocol names must match exactly. An unknown one is an error, which Create() prefixes with the
// outbound's index and addOutboundObject() returns as it is.
Result<std::shared_ptr<OutboundHandler>> MakeOutbound(const OutboundConfig& cfg) {
  if (cfg.protocol == "freedom") return std::shared_ptr<OutboundHandler>(std::make_shared<FreedomOutbound>(cfg));
  if (cfg.protocol == "blackhole") return std::shared_ptr<OutboundHandler>(std::make_shared<BlackholeOutbound>(cfg.tag));
  if (cfg.protocol == "socks") return std::shared_ptr<OutboundHandler>(std::make_shared<SocksOutbound>(cfg));
  if (cfg.protocol == "dns") return std::shared_ptr<OutboundHandler>(std::make_shared<DnsOutbound>(cfg.tag));
  if (cfg.protocol == "vless") return vless::MakeOutbound(cfg);
  return Errorf("unsupported protocol %q", cfg.protocol);
}

}  // namespace velkin::proxy
