#include "hysteria/client.h"

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/redirect_error.hpp>

#include "base/format.h"
#include "net/run.h"

namespace velkin::hysteria {

namespace {
const Err& errClientClosed() {
  static const Err e = base::New("hysteria client closed");
  return e;
}

template <class T>
net::Task<std::optional<T>> wrapOptional(net::Task<T> op) {
  co_return co_await std::move(op);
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
  auto quic = co_await QuicConnect(ctx, pconn, peer, qo, strand);
  if (!quic.ok()) co_return quic.error();
  auto resp = co_await (*quic)->Request(ctx, AuthRequestHeaders(cfg.auth, cfg.max_receive_rate), true);
  if (!resp.ok()) {
    (*quic)->Close();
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
  // which ends by itself (handshake time-out) or with ctx.
  for (int pass = 0; pass < 1000; ++pass) {
    if (closed_) co_return errClientClosed();
    if (conn_ && !conn_->closedError()) co_return conn_;
    if (!connecting_) break;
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
  auto c = co_await Connect(ctx, std::move(*cfg), strand_);
  connecting_ = false;
  if (!c.ok()) co_return c.error();
  if (closed_) {
    c->quic->Close();
    co_return errClientClosed();
  }
  conn_ = c->quic;
  int before = connections_++;
  if (connected_) connected_(c->info, before);
  co_return conn_;
}

namespace {
net::Task<Result<net::StreamPtr>> dialOn(std::shared_ptr<Client>, net::Ctx ctx, std::string target,
                                         std::function<net::Task<Result<std::shared_ptr<QuicConn>>>(net::Ctx)> get) {
  auto conn = co_await get(ctx);
  if (!conn.ok()) co_return conn.error();
  auto stream = co_await (*conn)->OpenStream(ctx);
  if (!stream.ok()) co_return stream.error();
  co_return co_await net::Run(ctx, ProxyRequest(*stream, target));
}
}  // namespace

net::Task<Result<net::StreamPtr>> Client::DialTCP(net::Ctx ctx, std::string target) {
  auto self = shared_from_this();
  std::function<net::Task<Result<std::shared_ptr<QuicConn>>>(net::Ctx)> get = [self](net::Ctx c) {
    return self->connection(std::move(c));
  };
  std::optional<Result<net::StreamPtr>> got = co_await asio::co_spawn(
      strand_, wrapOptional(dialOn(self, ctx, std::move(target), std::move(get))), asio::use_awaitable);
  co_return std::move(*got);
}

Err Client::Close() {
  auto self = shared_from_this();
  asio::dispatch(strand_, [self] {
    self->closed_ = true;
    if (self->conn_) self->conn_->Close();
    self->conn_.reset();
  });
  return nullptr;
}

}  // namespace velkin::hysteria
