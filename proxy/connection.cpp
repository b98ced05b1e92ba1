#include "proxy/connection.h"

#include <algorithm>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <sys/socket.h>

#include "base/format.h"
#include "proxy/sniff/sniff.h"

namespace velkin::proxy {

Connection::Connection(std::shared_ptr<Runtime> rt, Executor ex, std::string inboundTag, Destination dest)
    : rt_(std::move(rt)), ex_(std::move(ex)), inboundTag_(std::move(inboundTag)), dest_(std::move(dest)) {
  rt_->live.fetch_add(1, std::memory_order_relaxed);
}

Connection::~Connection() {
  if (!reported_ && abandoned_) abandoned_();
  rt_->live.fetch_sub(1, std::memory_order_relaxed);
}

void Connection::drop() {
  asio::error_code ec;
  if (stream_) {
    stream_->shutdown(asio::socket_base::shutdown_both, ec);
    stream_->close(ec);
  }
  if (packets_) packets_->close();
}

Task<void> Connection::established(Err err) {
  if (reported_) co_return;
  reported_ = true;
  if (established_) {
    auto fn = std::move(established_);
    co_await fn(*this, std::move(err));
  }
}

std::shared_ptr<OutboundHandler> OutboundManager::find(std::string_view tag) const {
  std::shared_lock lock(mu_);
  auto it = byTag_.find(std::string(tag));
  return it == byTag_.end() ? nullptr : it->second;
}

void OutboundManager::put(std::shared_ptr<OutboundHandler> h) {
  std::string tag = h->tag();
  std::unique_lock lock(mu_);
  byTag_[tag] = std::move(h);
}

bool OutboundManager::remove(std::string_view tag) {
  std::shared_ptr<OutboundHandler> gone;  // released outside the lock
  std::unique_lock lock(mu_);
  auto it = byTag_.find(std::string(tag));
  if (it == byTag_.end()) return false;
  gone = std::move(it->second);
  byTag_.erase(it);
  return true;
}

std::vector<std::string> OutboundManager::tags() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [k, v] : byTag_) out.push_back(k);
  return out;
}

Destination EndpointOf(const asio::generic::stream_protocol::endpoint& ep) {
  Destination d;
  const sockaddr* sa = ep.data();
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    d.ip = IpAddr::V4(ntohl(in->sin_addr.s_addr));
    d.port = ntohs(in->sin_port);
  } else if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    IpAddr a;
    a.v6 = true;
    std::memcpy(a.bytes.data(), &in6->sin6_addr, 16);
    d.ip = a.unmapped();
    d.port = ntohs(in6->sin6_port);
  }
  return d;
}

Err DefaultSocketHook(int fd, int /*family*/, const std::string& interface) {
  if (interface.empty()) return nullptr;
  if (interface.size() >= IFNAMSIZ) return base::Errorf("interface name %q too long", interface);
  if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, interface.c_str(), socklen_t(interface.size())) != 0)
    return base::Errorf("bind to interface %q: %s", interface, std::strerror(errno));
  return nullptr;
}

std::shared_ptr<TrafficCounter> Runtime::counterFor(const std::string& tag) {
  if (!countUplink && !countDownlink) return nullptr;
  return stats.outbound(tag);
}

namespace {

bool Wants(const InboundConfig::Sniffing& sn, std::string_view what) {
  return std::find(sn.destOverride.begin(), sn.destOverride.end(), what) != sn.destOverride.end();
}

// The first bytes of a TCP client, read until a sniffer decides (at most
// 300 ms and 16 KiB); they stay in the connection's prefix for the outbound.
// The client hears "connected" first, since it sends nothing before that.
Task<std::optional<std::string>> SniffStream(Connection& c, const InboundConfig::Sniffing& sn) {
  Socket* s = c.stream();
  if (!s || !c.earlyReply()) co_return std::nullopt;
  co_await c.established(nullptr);
  if (!c.stream()) co_return std::nullopt;
  std::string seen = c.takePrefix();
  auto ex = c.executor();
  asio::steady_timer timer(ex, std::chrono::milliseconds(300));
  bool expired = false;
  timer.async_wait([&expired, s](asio::error_code ec) {
    if (!ec) {
      expired = true;
      s->cancel();
    }
  });
  std::optional<std::string> domain;
  for (int reads = 0; reads < 64 && seen.size() < 16384; ++reads) {
    auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(seen.data()), seen.size());
    bool more = false;
    if (!seen.empty()) {
      for (auto fn : {Wants(sn, "http") ? &sniff::Http : nullptr, Wants(sn, "tls") ? &sniff::Tls : nullptr}) {
        if (!fn) continue;
        sniff::Result r = fn(bytes);
        if (r.status == sniff::Status::Found) domain = r.domain;
        more |= r.status == sniff::Status::NeedMore;
      }
      if (domain || !more) break;
    }
    char buf[4096];
    asio::error_code ec;
    size_t n = co_await s->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n == 0) break;
    seen.append(buf, n);
  }
  if (!expired) timer.cancel();
  c.setPrefix(std::move(seen));
  co_return domain;
}

}  // namespace

Task<void> Runtime::route(ConnectionPtr c) {
  // Sniffing: a name found in the first bytes, or the domain a fake DNS
  // address stands for, replaces an address destination — for routing only
  // ("routeOnly") or as the destination itself.
  Destination sniffed;
  bool useSniffed = false;
  auto sn = sniffing.find(c->inboundTag());
  if (sn != sniffing.end() && c->destination().ip) {
    std::optional<std::string> domain;
    if (fakeDomain && Wants(sn->second, "fakedns")) domain = fakeDomain(*c->destination().ip);
    if (!domain && c->network() == Network::Tcp && (Wants(sn->second, "http") || Wants(sn->second, "tls")))
      domain = co_await SniffStream(*c, sn->second);
    if (!domain && c->network() == Network::Udp && Wants(sn->second, "quic") && !c->firstDatagram.empty()) {
      sniff::Result r = sniff::Quic({c->firstDatagram.data(), c->firstDatagram.size()});
      if (r.status == sniff::Status::Found) domain = r.domain;
    }
    if (domain) {
      sniffed = c->destination();
      sniffed.domain = *domain;
      sniffed.ip.reset();
      if (sn->second.routeOnly) {
        useSniffed = true;
      } else {
        c->setDestination(sniffed);
      }
    }
  }
  c->firstDatagram = {};
  const Destination& dest = useSniffed ? sniffed : c->destination();
  RouteQuery q;
  q.inboundTag = c->inboundTag();
  q.dest = &dest;
  q.sourceIp = c->sourceIp;
  q.sourcePort = c->sourcePort;
  std::optional<ProcessInfo> proc;
  bool looked = false;
  if (router->usesProcess() && processOf) {
    q.process = [&]() -> const ProcessInfo* {
      if (!looked) proc = processOf(*c), looked = true;
      return proc ? &*proc : nullptr;
    };
  }
  std::vector<IpAddr> resolved;
  bool resolveFirst = router->strategy() == RouteStrategy::IPOnDemand;
  const std::string* tag = resolveFirst ? nullptr : router->match(q);
  if (!tag && router->strategy() != RouteStrategy::AsIs && dest.isDomain() && router->hasIpRules() && resolver) {
    auto r = co_await resolver->resolve(dest.domain, 0);
    if (r.ok()) {
      resolved = std::move(*r);
      q.resolved = resolved;
    } else {
      log.debug("routing: resolving %s: %v", dest.domain, r.error());
    }
    tag = router->match(q);
  }
  std::string chosen = tag ? *tag : defaultOutbound;
  c->records().push_back({chosen, c->destination()});
  auto h = outbounds.find(chosen);
  const char* net = dest.network == Network::Tcp ? "tcp" : "udp";
  if (!h) {
    log.warning("no outbound %q for %s:%s", chosen, net, dest.String());
    co_await c->established(base::Errorf("no outbound %q", chosen));
    c->drop();
    co_return;
  }
  log.access("from %s accepted %s:%s [%s -> %s]", c->sourceIp ? c->sourceIp->String() : std::string("local"), net,
             dest.String(), c->inboundTag(), chosen);
  h->dispatch(std::move(c));
}

}  // namespace velkin::proxy
