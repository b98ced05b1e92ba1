/*
 * Puts a SOCKS5 server on loopback in front of a Hysteria 2 client. Start makes the client first
 * and the SOCKS server second. A request then goes from that server through WeakBackend to
 * Bridge::DialTCP or Bridge::NewUDP and on to the client. Handshakes, opened streams and the SOCKS
 * server's errors are noted in health_.
 */
#include "engine/hy2bridge/bridge.h"

#include "base/format.h"
#include "base/random.h"

namespace velkin::hy2bridge {

namespace {
// The SOCKS5 server keeps its backend until it is destroyed, and the bridge owns
// the server: the backend holds the bridge weakly so the two do not keep each
// other alive.
class WeakBackend : public socks5::Backend {
 public:
  explicit WeakBackend(std::weak_ptr<Bridge> b) : b_(std::move(b)) {}
  net::Task<Result<net::StreamPtr>> DialTCP(net::Ctx ctx, std::string target) override {
    // The locked pointer lives in the coroutine's frame, so the bridge can't be destroyed while
    // this dial is under way.
    auto b = b_.lock();
    if (!b) co_return base::New("bridge closed");
    co_return co_await b->DialTCP(std::move(ctx), std::move(target));
  }
  net::Task<Result<std::shared_ptr<socks5::UDPSession>>> NewUDP(net::Ctx ctx) override {
    auto b = b_.lock();
    if (!b) co_return base::New("bridge closed");
    co_return co_await b->NewUDP(std::move(ctx));
  }

 private:
  std::weak_ptr<Bridge> b_;
};
}  // namespace

Result<std::shared_ptr<Bridge>> Bridge::Start(Options options, sub::Server server) {
  if (server.Protocol != "hysteria2") return base::New("not a hysteria2 server");
  // Done before the options move into the bridge, so clientConfig later sees the clamped value.
  options.HopInterval = clampHopInterval(options.HopInterval);
  std::shared_ptr<Bridge> b(new Bridge(std::move(options), std::move(server)));
  // Other processes on the machine can reach a loopback port too, so each bridge gets its own
  // random user and password.
  auto user = base::RandomHex(8);
  if (!user.ok()) return user.error();
  auto pass = base::RandomHex(16);
  if (!pass.ok()) return pass.error();
  b->user_ = *user;
  b->pass_ = *pass;
  if (b->server_.Insecure) b->logf(base::Sprintf("warning: server %s allows insecure TLS", b->server_.ID));

  // The client belongs to the bridge, so callbacks holding a strong pointer would form a cycle and
  // ~Bridge would never run.
  std::weak_ptr<Bridge> weak = b;
  // The configuration is rebuilt for every connection attempt (names resolve anew).
  b->client_ = hysteria::Client::New(
      [weak](net::Ctx ctx) -> net::Task<Result<hysteria::ClientConfig>> {
        auto self = weak.lock();
        if (!self) co_return base::New("bridge closed");
        co_return co_await clientConfig(ctx, self->server_, self->options_);
      },
      [weak](const hysteria::HandshakeInfo& info, int reconnects) {
        if (auto self = weak.lock()) self->onConnected(info, reconnects);
      });

  b->socks_ = std::make_unique<socks5::Server>();
  b->socks_->User = b->user_;
  b->socks_->Pass = b->pass_;
  b->socks_->Backend = std::make_shared<WeakBackend>(b);
  b->socks_->OnError = [weak](const Err& e) {
    if (auto self = weak.lock()) self->noteErr(e);
  };
  // Comes last, so the first connection already finds credentials, backend and error callback in
  // place. Port 0 lets the system pick a free port.
  if (Err e = b->socks_->Listen("127.0.0.1:0")) {
    b->client_->Close();
    return e;
  }
  return b;
}

Bridge::~Bridge() {
  // Null when Start gave up before making the client, for instance because no random credentials
  // could be had.
  if (client_) client_->Close();
}

Err Bridge::Close() {
  // The SOCKS server goes first, so that it stops passing requests to a client that is closing.
  // The error returned is the client's.
  if (socks_) socks_->Close();
  return client_ ? client_->Close() : nullptr;
}

void Bridge::onConnected(const hysteria::HandshakeInfo& info, int reconnects) {
  health_.connected(info.send_rate);
  logf(base::Sprintf("hysteria %s connected (udp=%v, brutal tx=%d B/s, reconnects=%d)", server_.ID, info.udp ? "true" : "false",
                     info.send_rate, reconnects));
}

void Bridge::noteErr(const Err& err) { health_.noteErr(err); }

net::Task<Result<net::StreamPtr>> Bridge::DialTCP(net::Ctx ctx, std::string target) {
  auto s = co_await client_->DialTCP(ctx, target);
  // Only a stream that opened counts; a failed dial goes back to the caller as it is.
  if (s.ok()) health_.streamOpened();
  co_return s;
}

namespace {
// A UDP session of the client as the SOCKS5 server's association uses it.
class SocksUDP : public socks5::UDPSession {
 public:
  explicit SocksUDP(std::shared_ptr<hysteria::UDPSession> s) : s_(std::move(s)) {}
  // Covers an association dropped without Close. After an explicit Close the session is closed a
  // second time here, so its Close has to accept that.
  ~SocksUDP() override { s_->Close(); }
  net::Task<Err> Send(std::string payload, std::string target) override {
    return s_->Send(std::move(payload), std::move(target));
  }
  net::Task<Result<socks5::UDPPacket>> Receive() override {
    // Waits for one datagram; payload and sender are moved out of the result, not copied.
    auto d = co_await s_->Receive();
    if (!d.ok()) co_return d.error();
    co_return socks5::UDPPacket{std::move(d->payload), std::move(d->from)};
  }
  void Close() override { s_->Close(); }

 private:
  std::shared_ptr<hysteria::UDPSession> s_;
};
}  // namespace

net::Task<Result<std::shared_ptr<socks5::UDPSession>>> Bridge::NewUDP(net::Ctx ctx) {
  auto s = co_await client_->NewUDP(ctx);
  if (!s.ok()) co_return s.error();
  // The wrapper shares ownership of the client's session, which stays open until the wrapper is
  // closed or destroyed, unless the client ends it earlier.
  co_return std::shared_ptr<socks5::UDPSession>(std::make_shared<SocksUDP>(*s));
}

}  // namespace velkin::hy2bridge
