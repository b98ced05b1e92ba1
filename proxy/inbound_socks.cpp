// The SOCKS5 server of "socks" inbounds: no authentication or username and
// password, CONNECT and UDP ASSOCIATE.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include <cstring>
#include <utility>

#include "base/format.h"
#include "proxy/inbound.h"
#include "proxy/outbound.h"
#include "proxy/socks5_address.h"
#include "proxy/udp.h"

namespace velkin::proxy {

namespace {

// A handshake answer is a few bytes and the socket has room for them: sent at
// once, it costs one system call and no trip through the loop; only what does
// not fit waits.
Task<asio::error_code> writeAll(Socket& s, std::string b) {
  size_t done = 0;
  while (done < b.size()) {
    ssize_t n = ::send(s.native_handle(), b.data() + done, b.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += size_t(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    } else {
      co_return asio::error_code(n < 0 ? errno : EPIPE, asio::system_category());
    }
  }
  if (done == b.size()) co_return asio::error_code{};
  asio::error_code ec;
  co_await asio::async_write(s, asio::buffer(b.data() + done, b.size() - done),
                             asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

// The client's handshake bytes, read as they come rather than field by field:
// a client that sends its greeting and request together (or its first data
// right behind the request) costs one read instead of several. Whatever
// follows the handshake goes to the outbound first.
class HandshakeReader {
 public:
  explicit HandshakeReader(Socket& s) : s_(s) {}

  // Makes n bytes available at data(); false when the client closed or failed first.
  Task<bool> need(size_t n) {
    if (n > buf_.size()) co_return false;
    if (beg_ + n > buf_.size()) {
      std::memmove(buf_.data(), buf_.data() + beg_, end_ - beg_);
      end_ -= beg_;
      beg_ = 0;
    }
    while (end_ - beg_ < n) {
      if (first_) {
        // The greeting usually arrives with the connection: read it at once
        // rather than through the loop. Later messages answer ours and are
        // awaited.
        first_ = false;
        ssize_t got = ::recv(s_.native_handle(), buf_.data() + end_, buf_.size() - end_, MSG_DONTWAIT);
        if (got > 0) {
          end_ += size_t(got);
          continue;
        }
        if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) co_return false;
      }
      asio::error_code ec;
      size_t got = co_await s_.async_read_some(asio::buffer(buf_.data() + end_, buf_.size() - end_),
                                               asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return false;
      end_ += got;
    }
    co_return true;
  }
  // Reads what arrives next: at least one byte more than there is.
  Task<bool> more() { return need(end_ - beg_ + 1); }
  socks5::Bytes bytes() const { return {data(), end_ - beg_}; }
  const uint8_t* data() const { return buf_.data() + beg_; }
  void consume(size_t n) { beg_ += n; }
  // The bytes read past the handshake.
  std::string rest() const { return std::string(reinterpret_cast<const char*>(data()), end_ - beg_); }

 private:
  Socket& s_;
  // Room for the longest handshake message (a password request, 513 bytes) and what follows it.
  std::array<uint8_t, 2048> buf_{};
  size_t beg_ = 0, end_ = 0;
  bool first_ = true;
};

// The client's view of this end: the inbound's own address when it listens on one.
Destination localOf(const InboundContext& ctx, const Socket& s) {
  if (ctx.local.ip) return ctx.local;
  asio::error_code ec;
  auto ep = s.local_endpoint(ec);
  Destination d = ec ? Destination{} : EndpointOf(ep);
  return d.ip ? d : Destination::Make("0.0.0.0", 0);
}

// Reads a NUL-terminated field of at most 255 bytes.
Task<std::optional<std::string>> readField(HandshakeReader& in) {
  std::string out;
  while (out.size() <= 255) {
    if (!co_await in.need(1)) co_return std::nullopt;
    uint8_t c = in.data()[0];
    in.consume(1);
    if (c == 0) co_return out;
    out.push_back(char(c));
  }
  co_return std::nullopt;
}

std::string socks4Reply(bool granted) { return {0, char(granted ? 90 : 91), 0, 0, 0, 0, 0, 0}; }

// SOCKS4 and 4a CONNECT (no authentication, so only on inbounds without one).
// VN CD have been read.
Task<void> serveSocks4(std::shared_ptr<InboundContext> ctx, std::unique_ptr<Socket> s, HandshakeReader& in,
                       HandshakeDeadline& deadline, uint8_t cmd, IpAddr peer, uint16_t peerPort) {
  auto ex = co_await asio::this_coro::executor;
  Runtime& rt = *ctx->rt;
  const InboundConfig& cfg = ctx->cfg;
  std::array<uint8_t, 6> b{};
  if (!co_await in.need(b.size())) co_return;
  std::memcpy(b.data(), in.data(), b.size());
  in.consume(b.size());
  auto user = co_await readField(in);
  if (!user) co_return;
  if (cmd != socks5::kCmdConnect || cfg.passwordAuth) {
    co_await writeAll(*s, socks4Reply(false));
    rt.log.debug("socks inbound %q: client %s: SOCKS4 %s refused", cfg.tag, peer.String(),
                 cfg.passwordAuth ? "without a password" : "command");
    co_return;
  }
  uint16_t port = uint16_t(b[0] << 8 | b[1]);
  IpAddr ip = IpAddr::V4(uint32_t(b[2]) << 24 | uint32_t(b[3]) << 16 | uint32_t(b[4]) << 8 | b[5]);
  Destination dest;
  if (b[2] == 0 && b[3] == 0 && b[4] == 0 && b[5] != 0) {
    // 4a: the name follows the user id.
    auto host = co_await readField(in);
    if (!host || host->empty()) co_return;
    dest = Destination::Make(*host, port);
  } else {
    dest = Destination{"", ip, port, Network::Tcp};
  }
  deadline.disarm();
  auto conn = std::make_shared<Connection>(ctx->rt, ex, cfg.tag, dest);
  conn->sourceIp = peer;
  conn->sourcePort = peerPort;
  conn->setStream(std::move(s));
  conn->setPrefix(in.rest());
  conn->allowEarlyReply();
  conn->onEstablished([](Connection& c, Err err) -> Task<void> {
    if (c.stream()) co_await writeAll(*c.stream(), socks4Reply(!err));
  });
  co_await rt.route(std::move(conn));
}

}  // namespace

Task<void> ServeSocks(std::shared_ptr<InboundContext> ctx, std::unique_ptr<Socket> s, IpAddr peer, uint16_t peerPort) {
  auto ex = co_await asio::this_coro::executor;
  Runtime& rt = *ctx->rt;
  const InboundConfig& cfg = ctx->cfg;
  HandshakeDeadline deadline(ex, s.get(), std::chrono::seconds(std::max<uint32_t>(rt.policy.handshakeSec, 1)));
  HandshakeReader in(*s);
  auto bad = [&](std::string_view why) {
    rt.log.debug("socks inbound %q: client %s: %s", cfg.tag, peer.String(), why);
  };
  if (!co_await in.need(2)) co_return;
  if (in.data()[0] == 4) {
    uint8_t cmd = in.data()[1];
    in.consume(2);
    co_await serveSocks4(ctx, std::move(s), in, deadline, cmd, peer, peerPort);
    co_return;
  }
  using Handshake = socks5::Handshake;
  Handshake hs(cfg.passwordAuth ? Handshake::Check([&cfg](std::string_view user, std::string_view pass) {
    return AccountMatches(cfg.accounts, user, pass);
  })
                                : Handshake::Check());
  std::string reply;
  for (;;) {
    in.consume(hs.Feed(in.bytes(), reply));
    if (!reply.empty() && co_await writeAll(*s, std::exchange(reply, {}))) co_return;
    if (hs.state() != Handshake::State::Reading) break;
    if (!co_await in.more()) co_return;
  }
  auto refuseAddress = [&]() -> Task<void> {
    co_await writeAll(*s, socks5::EncodeReply(socks5::kAddressNotSupported, socks5::EmptyAddress()));
    bad("bad address");
  };
  switch (hs.failure()) {
    case Handshake::Failure::None: break;
    case Handshake::Failure::NotSocks5: co_return bad("not a SOCKS5 greeting");
    case Handshake::Failure::NoAcceptableMethod: co_return bad("no acceptable authentication method");
    case Handshake::Failure::BadAuthVersion: co_return bad("bad password sub-negotiation version");
    case Handshake::Failure::WrongCredentials:
      rt.log.info("socks inbound %q: client %s: wrong username or password", cfg.tag, peer.String());
      co_return;
    case Handshake::Failure::BadRequestVersion: co_return bad("bad request version");
    case Handshake::Failure::BadAddress: co_await refuseAddress(); co_return;
  }
  uint8_t cmd = hs.command();
  auto target = DestinationOf(hs.target());
  if (!target) {
    co_await refuseAddress();
    co_return;
  }
  Destination dest = *target;
  if (cmd == socks5::kCmdConnect) {
    deadline.disarm();
    auto conn = std::make_shared<Connection>(ctx->rt, ex, cfg.tag, dest);
    conn->sourceIp = peer;
    conn->sourcePort = peerPort;
    conn->setStream(std::move(s));
    conn->setPrefix(in.rest());
    conn->allowEarlyReply();
    conn->onEstablished([ctx](Connection& c, Err err) -> Task<void> {
      Destination bound = Destination::Make("0.0.0.0", 0);
      uint8_t rep = err ? SocksReplyFor(err) : uint8_t(socks5::kSucceeded);
      if (!err && c.stream()) bound = localOf(*ctx, *c.stream());
      if (c.stream()) co_await writeAll(*c.stream(), socks5::EncodeReply(rep, SocksAddressOf(bound)));
    });
    co_await rt.route(std::move(conn));
    co_return;
  }
  if (cmd == socks5::kCmdUdpAssociate && cfg.udp) {
    // The datagrams come to a socket of their own on the inbound's address.
    Destination local = localOf(*ctx, *s);
    asio::error_code ec;
    auto udp = std::make_unique<asio::ip::udp::socket>(ex);
    asio::ip::udp::endpoint ep(asio::ip::make_address(local.ip->String()), 0);
    udp->open(ep.protocol(), ec);
    if (!ec) udp->bind(ep, ec);
    if (ec) {
      co_await writeAll(*s, socks5::EncodeReply(socks5::kGeneralFailure, socks5::EmptyAddress()));
      co_return;
    }
    Destination bound = local;
    bound.port = udp->local_endpoint().port();
    if (co_await writeAll(*s, socks5::EncodeReply(socks5::kSucceeded, SocksAddressOf(bound)))) co_return;
    deadline.disarm();
    co_await ServeSocksUdp(ctx->rt, cfg.tag, std::move(s), std::move(udp), peer);
    co_return;
  }
  co_await writeAll(*s, socks5::EncodeReply(socks5::kCommandNotSupported, socks5::EmptyAddress()));
  bad("command not supported");
}

}  // namespace velkin::proxy
