#include "proxy/vless/outbound.h"

#include <sys/socket.h>

#include <asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <ctime>

#include "base/format.h"
#include "net/browsertls/mldsa.h"
#include "net/errors.h"
#include "proxy/outbound.h"
#include "proxy/relay.h"
#include "proxy/udp.h"
#include "proxy/vless/reality.h"
#include "proxy/vless/tls_link.h"
#include "proxy/vless/vision.h"
#include "proxy/vless/wire.h"

namespace velkin::proxy::vless {

using namespace asio::experimental::awaitable_operators;
namespace tls = net::browsertls;
using Clock = std::chrono::steady_clock;

namespace {

// The client version a REALITY session id carries (servers may restrict it).
constexpr std::array<uint8_t, 3> kRealityClientVersion = {1, 8, 0};
// How long Vision waits for the application's first bytes to go with the
// request header before it sends an empty padded frame instead.
constexpr std::chrono::milliseconds kFirstDataWait{50};
constexpr size_t kChunk = 64 * 1024;

enum class Security { None, Tls, Reality };

// What every connection of the outbound uses, decoded once.
struct Setup {
  Uuid id{};
  bool vision = false;
  bool visionUdp443 = false;
  Security security = Security::None;
  std::string serverName;
  reality::ClientKeys keys;
  tls::Fingerprint fingerprint = tls::Fingerprint::Chrome;
  std::string fallbackFingerprint;  // a "fingerprint" that is not known (the hello is Chrome's)
  Err error;  // set: every connection fails with it
};

Setup decode(const OutboundConfig& cfg) {
  Setup s;
  const auto& v = cfg.vless;
  auto fail = [&](Err e) {
    s.error = base::Errorf("vless server %s:%d: %w", cfg.address, cfg.port, e);
    return s;
  };
  auto id = ParseUuid(v.id);
  if (!id) return fail(base::Errorf("id: %w", id.error()));
  s.id = *id;
  if (v.encryption != "none")
    return fail(base::Errorf("encryption: %q is not supported (only \"none\")", v.encryption));
  s.security = v.security == "tls" ? Security::Tls : v.security == "reality" ? Security::Reality : Security::None;
  if (v.flow == kFlowVision || v.flow == kFlowVisionUdp443) {
    s.vision = true;
    s.visionUdp443 = v.flow == kFlowVisionUdp443;
    if (s.security == Security::None) return fail(base::Errorf("flow: %q needs security \"tls\" or \"reality\"", v.flow));
  } else if (!v.flow.empty()) {
    return fail(base::Errorf("flow: %q is not supported", v.flow));
  }
  s.serverName = v.serverName.empty() ? cfg.address : v.serverName;
  bool fellBack = false;
  s.fingerprint = tls::FingerprintFromName(v.fingerprint, &fellBack);
  if (fellBack && !v.fingerprint.empty() && s.security != Security::None) s.fallbackFingerprint = v.fingerprint;
  if (s.security == Security::Reality) {
    auto keys = reality::DecodeClientKeys(v.publicKey, v.shortId, v.mldsa65Verify);
    if (!keys) return fail(keys.error());
    s.keys = std::move(*keys);
  }
  return s;
}

int errnoOf(const Err& e) {
  if (const auto* n = base::As<net::NetError>(e); n && n->code()) return n->code().value();
  return EIO;
}

// What the REALITY hooks of one handshake share.
struct RealityState {
  reality::Key32 authKey{};
  bool keyed = false;
  const tls::Client* client = nullptr;
};

tls::Config tlsConfig(const Setup& s, Runtime& rt, std::shared_ptr<RealityState> st) {
  tls::Config cfg;
  cfg.serverName = s.serverName;
  cfg.fingerprint = s.fingerprint;
  cfg.roots = rt.tlsRoots;
  if (s.security != Security::Reality) return cfg;
  cfg.acceptEd25519WithoutOffer = true;
  const reality::ClientKeys& keys = s.keys;
  cfg.hooks.sessionId = [st, keys](tls::ByteView hello, const tls::SessionKeys& k)
      -> std::optional<std::array<uint8_t, 32>> {
    auto shared = reality::X25519(k.x25519, keys.publicKey);
    if (!shared || hello.size() < reality::kSessionIdOffset + 32) return std::nullopt;
    st->authKey = reality::AuthKey(*shared, hello.subspan(6, 32));
    st->keyed = true;
    auto plain = reality::SessionPlaintext(kRealityClientVersion, uint32_t(std::time(nullptr)), keys.shortId);
    return reality::SealSessionId(st->authKey, hello, plain);
  };
  cfg.hooks.verifyCertificate = [st, keys](const std::vector<tls::Bytes>& chain, const std::string&) -> Err {
    auto notGenuine = [](std::string why) {
      return base::Errorf("not a genuine REALITY server (%s); nothing was sent to it", why);
    };
    if (chain.empty() || !st->keyed) return notGenuine("no certificate");
    auto leaf = reality::ReadLeaf(chain[0]);
    if (!leaf) return notGenuine(base::Text(leaf.error()));
    if (leaf->signature != reality::CertificateSignature(st->authKey, leaf->ed25519Public))
      return notGenuine("the certificate is not signed with the shared key");
    if (keys.mldsa65Verify.empty()) return nullptr;
    if (!st->client || leaf->firstExtension.size() != tls::kMlDsa65SignatureSize)
      return notGenuine("mldsa65Verify: the certificate carries no ML-DSA-65 signature");
    auto msg = reality::MldsaMessage(st->authKey, leaf->ed25519Public, st->client->clientHello(), st->client->serverHello());
    if (!tls::VerifyMlDsa65(keys.mldsa65Verify, msg, leaf->firstExtension))
      return notGenuine("mldsa65Verify: the ML-DSA-65 signature does not verify");
    return nullptr;
  };
  return cfg;
}

class VlessOutbound : public OutboundHandler, public std::enable_shared_from_this<VlessOutbound> {
 public:
  explicit VlessOutbound(OutboundConfig cfg) : cfg_(std::move(cfg)), setup_(decode(cfg_)) {}
  std::string tag() const override { return cfg_.tag; }

  void dispatch(ConnectionPtr c) override {
    auto ex = c->executor();
    if (setup_.error) {
      if (!logged_.exchange(true)) c->runtime().log.error("outbound %q: %v", cfg_.tag, setup_.error);
      asio::co_spawn(ex, refuse(std::move(c), NewDialError("failed", base::Text(setup_.error))), asio::detached);
      return;
    }
    if (!setup_.fallbackFingerprint.empty() && !notedFingerprint_.exchange(true))
      c->runtime().log.debug("outbound %q: fingerprint %q is not known; using \"chrome\"", cfg_.tag,
                             setup_.fallbackFingerprint);
    if (c->network() == Network::Tcp) {
      asio::co_spawn(ex, runTcp(shared_from_this(), std::move(c)), asio::detached);
      return;
    }
    if (setup_.vision && !setup_.visionUdp443 && targetOf(*c).port == 443) {
      c->runtime().log.debug("outbound %q: UDP to port 443 is not carried under the Vision flow", cfg_.tag);
      c->drop();
      return;
    }
    asio::co_spawn(ex, runUdp(shared_from_this(), std::move(c)), asio::detached);
  }

 private:
  static Destination targetOf(Connection& c) { return c.records().empty() ? c.destination() : c.records().back().target; }

  static Task<void> refuse(ConnectionPtr c, Err why) {
    co_await c->established(std::move(why));
    c->drop();
  }

  // A connection to the server with its security set up, within the handshake limit.
  struct Link {
    std::unique_ptr<Socket> socket;
    std::unique_ptr<TlsLink> tls;
  };
  Task<Result<Link>> connect(Runtime& rt) {
    auto ex = co_await asio::this_coro::executor;
    Link link;
    Err err;
    auto work = [&]() -> Task<void> {
      auto s = co_await DialTcp(rt, Destination::Make(cfg_.address, cfg_.port), DomainStrategy::AsIs, cfg_.interface,
                                cfg_.mark);
      if (!s) {
        err = s.error();
        co_return;
      }
      link.socket = std::move(*s);
      if (setup_.security == Security::None) co_return;
      auto st = std::make_shared<RealityState>();
      link.tls = std::make_unique<TlsLink>(*link.socket, tlsConfig(setup_, rt, st));
      st->client = &link.tls->session();
      if (Err e = co_await link.tls->handshake()) err = e;
    };
    asio::steady_timer limit(ex, std::chrono::seconds(std::max<uint32_t>(rt.policy.handshakeSec, 1)));
    auto r = co_await (work() || limit.async_wait(asio::use_awaitable));
    if (r.index() == 1) err = NewDialError("timeout", "handshake timed out");
    if (err) {
      const DialError* d = base::As<DialError>(err);
      co_return NewDialError(d ? d->code() : "failed", base::Sprintf("vless server %s:%d: %v", cfg_.address, cfg_.port, err));
    }
    co_return link;
  }

  static Task<void> runTcp(std::shared_ptr<VlessOutbound> self, ConnectionPtr c);
  static Task<void> runUdp(std::shared_ptr<VlessOutbound> self, ConnectionPtr c);

  OutboundConfig cfg_;
  Setup setup_;
  std::atomic<bool> logged_{false}, notedFingerprint_{false};
};

// Writes to the server: through TLS, or straight onto the socket.
Task<Err> sendServer(Socket& s, TlsLink* tls, ByteSpan data) {
  if (tls) co_return co_await tls->write(data);
  asio::error_code ec;
  co_await asio::async_write(s, asio::buffer(data.data(), data.size()), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return net::SysError("write", ec);
  co_return nullptr;
}

// Reads from the server: through TLS, or the socket; 0 at the end.
Task<Result<size_t>> readServer(Socket& s, TlsLink* tls, std::vector<uint8_t>& out, bool oneRecord = false) {
  if (tls) co_return co_await tls->read(out, oneRecord);
  size_t had = out.size();
  out.resize(had + kChunk);
  asio::error_code ec;
  size_t n = co_await s.async_read_some(asio::buffer(out.data() + had, kChunk), asio::redirect_error(asio::use_awaitable, ec));
  out.resize(had + n);
  if (ec == asio::error::eof) co_return size_t{0};
  if (ec) co_return net::SysError("read", ec);
  co_return n;
}

// Waits up to `wait` for the client's first bytes.
Task<std::string> firstBytes(Socket& client, std::chrono::milliseconds wait) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex, wait);
  asio::error_code waited, timed;
  co_await (client.async_wait(Socket::wait_read, asio::redirect_error(asio::use_awaitable, waited)) ||
            t.async_wait(asio::redirect_error(asio::use_awaitable, timed)));
  // recv itself, so that nothing waits when the time ran out with nothing there.
  std::string b(kChunk, '\0');
  ssize_t n = ::recv(client.native_handle(), b.data(), b.size(), MSG_DONTWAIT);
  b.resize(n > 0 ? size_t(n) : 0);
  co_return b;
}

// The state of one TCP connection that both directions share.
struct TcpConn {
  Runtime& rt;
  const std::string& tag;
  Socket& client;
  Socket& server;
  TlsLink* tls;  // null: security "none"
  std::vector<uint8_t> header;
  std::string prefix;
  bool vision;
  vision::InnerWatch watch;
  std::optional<vision::Padder> padder;
  std::optional<vision::Unpadder> unpadder;
};

void note(const net::SpliceWatch& w, size_t n) {
  if (w.moved) w.moved->fetch_add(n, std::memory_order_relaxed);
  if (w.last) *w.last = Clock::now();
}

Task<net::SpliceEnd> uplink(TcpConn& k, net::SpliceWatch w) {
  // The request header leaves with the first bytes of the client.
  std::string first = std::move(k.prefix);
  if (first.empty() && k.vision) first = co_await firstBytes(k.client, kFirstDataWait);
  std::vector<uint8_t> out = std::move(k.header);
  ByteSpan firstSpan(reinterpret_cast<const uint8_t*>(first.data()), first.size());
  if (k.padder) {
    k.padder->frame(firstSpan, out);
  } else {
    out.insert(out.end(), firstSpan.begin(), firstSpan.end());
  }
  if (Err e = co_await sendServer(k.server, k.tls, out)) co_return net::SpliceEnd{false, 0, errnoOf(e)};
  note(w, first.size());
  if (!k.tls) co_return co_await net::SplicePump(k.client, k.server, w);
  for (;;) {
    if (k.padder && k.padder->direct()) co_return co_await net::SplicePump(k.client, k.server, w);
    auto got = co_await ReadReady(k.client, "read");
    if (!got) co_return net::SpliceEnd{false, errnoOf(got.error()), 0};
    if (got->empty()) {
      Err e = co_await k.tls->close();
      co_return net::SpliceEnd{!e, 0, e ? errnoOf(e) : 0};
    }
    // The bytes are encrypted (or framed) before the first wait below.
    ByteSpan data = *got;
    size_t n = data.size();
    out.clear();
    Err e;
    if (k.padder && k.padder->padding()) {
      k.padder->frame(data, out);
      e = co_await k.tls->write(out);
    } else {
      e = co_await k.tls->write(data);
    }
    if (e) co_return net::SpliceEnd{false, 0, errnoOf(e)};
    note(w, n);
    if (out.capacity() > 4096) std::vector<uint8_t>().swap(out);
  }
}

Task<Err> writeClient(Socket& client, ByteSpan data) {
  if (data.empty()) co_return nullptr;
  asio::error_code ec;
  co_await asio::async_write(client, asio::buffer(data.data(), data.size()), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return net::SysError("write", ec);
  co_return nullptr;
}

Task<net::SpliceEnd> downlink(TcpConn& k, net::SpliceWatch w) {
  std::vector<uint8_t> in, content;
  bool headerDone = false;
  for (;;) {
    // While Vision frames may still switch this direction, stop at each record.
    auto n = co_await readServer(k.server, k.tls, in, k.unpadder && k.unpadder->padding());
    if (!n) {
      k.rt.log.info("outbound %q: %v", k.tag, n.error());
      co_return net::SpliceEnd{false, errnoOf(n.error()), 0};
    }
    if (*n == 0) {
      // The server ended before it answered: a refusal (a wrong id, for one).
      if (!headerDone) k.rt.log.info("outbound %q: the server closed the connection without a VLESS response", k.tag);
      co_return net::SpliceEnd{headerDone, 0, 0};
    }
    ByteSpan data(in);
    if (!headerDone) {
      auto r = ParseResponse(data);
      if (r.status == ResponseParse::NeedMore) continue;
      if (r.status == ResponseParse::Bad) {
        k.rt.log.info("outbound %q: %s", k.tag, r.error);
        co_return net::SpliceEnd{false, EPROTO, 0};
      }
      headerDone = true;
      data = data.subspan(r.used);
    }
    size_t delivered = data.size();
    if (k.unpadder && k.unpadder->padding()) {
      content.clear();
      if (Err e = k.unpadder->feed(data, content)) {
        k.rt.log.info("outbound %q: %v", k.tag, e);
        co_return net::SpliceEnd{false, EPROTO, 0};
      }
      k.watch.observe(content);
      data = content;
      delivered = content.size();
    }
    if (Err e = co_await writeClient(k.client, data)) co_return net::SpliceEnd{false, 0, errnoOf(e)};
    note(w, delivered);
    std::vector<uint8_t>().swap(in);  // nothing held while the server is quiet
    std::vector<uint8_t>().swap(content);
    bool raw = !k.tls || (k.unpadder && k.unpadder->direct());
    if (raw) {
      // What TLS had read past the last frame is raw already: it goes first.
      if (k.tls) {
        std::vector<uint8_t> rest = k.tls->takeUnread();
        if (Err e = co_await writeClient(k.client, rest)) co_return net::SpliceEnd{false, 0, errnoOf(e)};
        note(w, rest.size());
      }
      co_return co_await net::SplicePump(k.server, k.client, w);
    }
  }
}

Task<void> VlessOutbound::runTcp(std::shared_ptr<VlessOutbound> self, ConnectionPtr c) {
  Runtime& rt = c->runtime();
  const Destination target = targetOf(*c);
  const Setup& s = self->setup_;
  auto header = EncodeRequest(s.id, s.vision ? kFlowVision : "", kCmdTcp, target);
  if (!header) {
    co_await refuse(std::move(c), NewDialError("failed", base::Text(header.error())));
    co_return;
  }
  if (c->earlyReply()) co_await c->established(nullptr);
  auto link = co_await self->connect(rt);
  if (!link) {
    rt.log.info("outbound %q: %v", self->cfg_.tag, link.error());
    co_await refuse(std::move(c), link.error());
    co_return;
  }
  co_await c->established(nullptr);
  if (!c->stream() || !c->stream()->is_open()) co_return;
  TcpConn k{rt, self->cfg_.tag, *c->stream(), *link->socket, link->tls.get(), std::move(*header), c->takePrefix(),
            s.vision, {}, {}, {}};
  if (s.vision) {
    k.padder.emplace(s.id, k.watch);
    k.unpadder.emplace(s.id);
  }
  co_await RelayVia(
      k.client, k.server, [&k](net::SpliceWatch w) { return uplink(k, w); },
      [&k](net::SpliceWatch w) { return downlink(k, w); }, RelayLimits::From(rt.policy),
      rt.counterFor(self->cfg_.tag));
}

Task<void> VlessOutbound::runUdp(std::shared_ptr<VlessOutbound> self, ConnectionPtr c) {
  Runtime& rt = c->runtime();
  auto ex = co_await asio::this_coro::executor;
  const Destination target = targetOf(*c);
  const std::string& tag = self->cfg_.tag;
  // One destination per connection; UDP never carries the flow.
  auto header = EncodeRequest(self->setup_.id, "", kCmdUdp, target);
  if (!header) {
    rt.log.info("outbound %q: %v", tag, header.error());
    c->drop();
    co_return;
  }
  auto link = co_await self->connect(rt);
  if (!link) {
    rt.log.info("outbound %q: %v", tag, link.error());
    c->drop();
    co_return;
  }
  Socket& server = *link->socket;
  TlsLink* tls = link->tls.get();
  auto counter = rt.counterFor(tag);
  auto idle = std::make_shared<FlowClock>();
  PacketSide* side = c->packets();
  auto endAll = [&server, c] {
    asio::error_code e;
    server.shutdown(asio::socket_base::shutdown_both, e);
    server.cancel(e);
    c->drop();
  };
  asio::co_spawn(ex, UdpWatchdog(idle, UdpIdle(rt.policy), endAll), asio::detached);
  auto up = [&]() -> Task<void> {
    std::vector<uint8_t> out = std::move(*header);
    while (auto d = co_await side->receive()) {
      if (!AppendDatagram(out, d->payload)) continue;
      if (co_await sendServer(server, tls, out)) break;
      if (counter) counter->uplink.fetch_add(d->payload.size(), std::memory_order_relaxed);
      idle->last = Clock::now();
      out.clear();
    }
    endAll();
  };
  auto down = [&]() -> Task<void> {
    std::vector<uint8_t> in;
    DatagramReader frames;
    bool headerDone = false;
    for (;;) {
      auto n = co_await readServer(server, tls, in);
      if (!n || *n == 0) break;
      ByteSpan data(in);
      if (!headerDone) {
        auto r = ParseResponse(data);
        if (r.status == ResponseParse::NeedMore) continue;
        if (r.status == ResponseParse::Bad) {
          rt.log.info("outbound %q: %s", tag, r.error);
          break;
        }
        headerDone = true;
        data = data.subspan(r.used);
      }
      frames.feed(data);
      in.clear();
      while (auto d = frames.next()) {
        if (counter) counter->downlink.fetch_add(d->size(), std::memory_order_relaxed);
        side->send(target, *d);
      }
      idle->last = Clock::now();
    }
    endAll();
  };
  co_await (up() && down());
  idle->finish();
}

}  // namespace

std::shared_ptr<OutboundHandler> MakeOutbound(const OutboundConfig& cfg) { return std::make_shared<VlessOutbound>(cfg); }

}  // namespace velkin::proxy::vless
