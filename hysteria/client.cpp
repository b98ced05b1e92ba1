#include "hysteria/client.h"

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/redirect_error.hpp>

#include "base/format.h"
#include "hysteria/strand.h"
#include "net/run.h"

namespace velkin::hysteria {

namespace {
const Err& errClientClosed() {
  static const Err* e = new Err(base::New("hysteria client closed"));  // never destroyed: used by run-loop threads at exit
  return *e;
}
}  // namespace

net::Task<Result<Connection>> Connect(net::Ctx ctx, ClientConfig cfg, asio::any_io_executor strand) {
  std::optional<Salamander> obfs;
  if (!cfg.salamander_password.empty()) {
    auto s = Salamander::New(cfg.salamander_password);
    if (!s.ok()) co_return s.error();
    obfs = std::move(*s);
  }
  PacketConnPtr pconn;
  asio::ip::udp::endpoint peer;
  if (cfg.hop) {
    HoppingConn::WrapFunc wrap;
    if (obfs) wrap = [s = *obfs](PacketConnPtr inner) { return WithSalamander(std::move(inner), s); };
    auto hc = HoppingConn::New(*cfg.hop, cfg.hop_interval, cfg.listen_udp, wrap, strand);
    if (!hc.ok()) co_return hc.error();
    peer = (*hc)->peer();
    pconn = *hc;
  } else if (cfg.server) {
    auto pc = ListenPacket(cfg.listen_udp);
    if (!pc.ok()) co_return pc.error();
    pconn = obfs ? WithSalamander(*pc, *obfs) : *pc;
    peer = *cfg.server;
  } else {
    co_return base::New("no server address");
  }
  QuicOptions qo;
  qo.tls = cfg.tls;
  qo.handshake_timeout = cfg.handshake_timeout;
  // After a hop the server knows our new socket only from our next packet, and
  // the socket we left receives for one more interval: a PING within half an
  // interval of quiet keeps a waiting client reachable.
  if (cfg.hop) qo.keep_alive = cfg.hop_interval / 2;
  auto quic = co_await QuicConnect(ctx, pconn, peer, qo, strand);
  if (!quic.ok()) co_return quic.error();
  // A server may complete the handshake and then never answer: without a limit
  // of its own the attempt would last as long as the caller's context.
  auto auth_ctx = net::WithTimeout(ctx, cfg.handshake_timeout);
  auto resp = co_await net::Run(auth_ctx, (*quic)->Request(auth_ctx, AuthRequestHeaders(cfg.auth, cfg.max_receive_rate), true));
  if (!resp.ok()) {
    (*quic)->Close();
    if (!ctx->err() && auth_ctx->err())
      co_return base::Errorf("authentication: no answer within %d ms (timeout)", cfg.handshake_timeout.count());
    co_return base::Errorf("authentication: %w", resp.error());
  }
  auto info = ParseAuthResponse(*resp, cfg.max_send_rate);
  if (!info.ok()) {
    (*quic)->Close();
    co_return info.error();
  }
  (*quic)->SetMaxSendRate(info->send_rate);
  co_return Connection{*quic, *info};
}

std::shared_ptr<Client> Client::New(ConfigFunc config, ConnectedFunc connected) {
  return std::shared_ptr<Client>(new Client(std::move(config), std::move(connected)));
}

Client::Client(ConfigFunc config, ConnectedFunc connected)
    : config_(std::move(config)), connected_(std::move(connected)), strand_(net::NewStrand()) {}

Client::~Client() {
  if (conn_) conn_->Close();
}


net::Task<Result<std::shared_ptr<QuicConn>>> Client::connection(net::Ctx ctx) {
  // Bounded: each pass either returns or waits for the attempt in progress,
  // which ends by itself (its handshake and authentication time-outs) or with
  // its caller's context; past its longest possible run a new one starts.
  auto give_up = std::chrono::steady_clock::now() + attempt_limit_;
  for (;;) {
    if (closed_) co_return errClientClosed();
    if (conn_ && !conn_->closedError()) co_return conn_;
    if (!connecting_ || std::chrono::steady_clock::now() > give_up) break;
    asio::steady_timer t(strand_, std::chrono::milliseconds(10));
    asio::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ctx->err()) co_return ctx->err();
  }
  connecting_ = true;
  conn_.reset();
  auto cfg = co_await config_(ctx);
  if (!cfg.ok()) {
    connecting_ = false;
    co_return cfg.error();
  }
  attempt_limit_ = 2 * cfg->handshake_timeout + std::chrono::seconds(5);
  auto c = co_await Connect(ctx, std::move(*cfg), strand_);
  connecting_ = false;
  if (!c.ok()) co_return c.error();
  if (closed_) {
    c->quic->Close();
    co_return errClientClosed();
  }
  conn_ = c->quic;
  info_ = c->info;
  if (mux_) mux_->Close();
  mux_.reset();
  int before = connections_++;
  if (connected_) connected_(c->info, before);
  co_return conn_;
}

namespace {
net::Task<Result<net::StreamPtr>> dialOn(std::shared_ptr<Client>, net::Ctx ctx, std::string target,
                                         std::function<net::Task<Result<std::shared_ptr<QuicConn>>>(net::Ctx)> get,
                                         asio::any_io_executor user) {
  auto conn = co_await get(ctx);
  if (!conn.ok()) co_return conn.error();
  auto stream = co_await (*conn)->OpenStream(ctx, user);
  if (!stream.ok()) co_return stream.error();
  co_return co_await net::Run(ctx, ProxyRequest(*stream, target));
}
}  // namespace

net::Task<Result<net::StreamPtr>> Client::DialTCP(net::Ctx ctx, std::string target) {
  auto self = shared_from_this();
  std::function<net::Task<Result<std::shared_ptr<QuicConn>>>(net::Ctx)> get = [self](net::Ctx c) {
    return self->connection(std::move(c));
  };
  // The stream belongs to the caller's executor (see QuicConn::OpenStream).
  auto user = co_await asio::this_coro::executor;
  co_return co_await onStrand(strand_, dialOn(self, ctx, std::move(target), std::move(get), user));
}

namespace {
// The connection's datagrams as the UDP sessions see them.
class QuicDatagrams : public DatagramConn {
 public:
  explicit QuicDatagrams(std::shared_ptr<QuicConn> c) : c_(std::move(c)) {}
  Err SendDatagram(std::string payload) override { return c_->SendDatagram(std::move(payload)); }
  net::Task<Result<std::string>> ReceiveDatagram() override { return c_->ReceiveDatagram(); }
  size_t maxDatagramSize() const override { return c_->maxDatagramSize(); }

 private:
  std::shared_ptr<QuicConn> c_;
};
}  // namespace

net::Task<Result<std::shared_ptr<UDPSession>>> Client::udpOn(net::Ctx ctx) {
  auto conn = co_await connection(ctx);
  if (!conn.ok()) co_return conn.error();
  if (!info_.udp) co_return base::New("server does not allow UDP");
  if (!mux_) mux_ = UDPMux::New(std::make_shared<QuicDatagrams>(*conn), strand_);
  co_return co_await mux_->NewSession();
}

namespace {
net::Task<Result<std::shared_ptr<UDPSession>>> newUDPOn(std::shared_ptr<Client>,
                                                        std::function<net::Task<Result<std::shared_ptr<UDPSession>>>()> run) {
  co_return co_await run();
}
}  // namespace

net::Task<Result<std::shared_ptr<UDPSession>>> Client::NewUDP(net::Ctx ctx) {
  auto self = shared_from_this();
  std::function<net::Task<Result<std::shared_ptr<UDPSession>>>()> run = [self, ctx] { return self->udpOn(ctx); };
  co_return co_await onStrand(strand_, newUDPOn(self, std::move(run)));
}

Err Client::Close() {
  auto self = shared_from_this();
  asio::dispatch(strand_, [self] {
    self->closed_ = true;
    if (self->mux_) self->mux_->Close();
    if (self->conn_) self->conn_->Close();
    self->conn_.reset();
  });
  return nullptr;
}

}  // namespace velkin::hysteria
