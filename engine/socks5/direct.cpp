/*
 * Reaches targets without a proxy in between. DialTCP returns a connected stream, while NewUDP
 * binds a socket and wraps it in a session whose Send and Receive translate between host:port text
 * and socket addresses. A failed step returns its error to the awaiting caller.
 */
#include "engine/socks5/direct.h"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "net/hostport.h"
#include "net/resolve.h"
#include "net/udp.h"

namespace velkin::socks5 {
namespace {

constexpr size_t kUDPBuffer = 65535;

// A dual-stack socket: IPv4 peers appear as mapped addresses and are shown plain.
class DirectSession : public UDPSession, public std::enable_shared_from_this<DirectSession> {
 public:
  DirectSession(std::shared_ptr<net::UdpSocket> sock, net::Ctx ctx)
      : sock_(std::move(sock)), ctx_(std::move(ctx)), buf_(new uint8_t[kUDPBuffer]) {}

  net::Task<Err> Send(std::string payload, std::string target) override {
    auto hp = net::SplitHostPort(target);
    if (!hp) co_return hp.error();
    // Resolved anew for each datagram, and only the first address returned is tried.
    auto addrs = co_await net::Resolve(ctx_, hp->host, std::chrono::seconds(5));
    if (!addrs) co_return addrs.error();
    asio::ip::address a = addrs->front();
    if (a.is_v4()) a = asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4());
    auto n = co_await sock_->SendTo(asio::buffer(payload), {a, hp->port});
    if (!n) co_return n.error();
    co_return nullptr;
  }

  net::Task<Result<UDPPacket>> Receive() override {
    auto d = co_await sock_->ReceiveFrom(asio::buffer(buf_.get(), kUDPBuffer));
    if (!d) co_return d.error();
    asio::ip::address a = d->from.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    // The payload is copied out because the next Receive overwrites buf_; two must not overlap.
    co_return UDPPacket{std::string(reinterpret_cast<char*>(buf_.get()), d->size),
                        net::JoinHostPort(a.to_string(), d->from.port())};
  }

  // The socket belongs to the association's executor: close it there.
  void Close() override {
    // Capturing self keeps the session alive until the posted close runs, so it must be owned by a
    // shared_ptr.
    asio::post(sock_->socket().get_executor(), [self = shared_from_this()] { self->sock_->Close(); });
  }

 private:
  std::shared_ptr<net::UdpSocket> sock_;
  net::Ctx ctx_;
  std::unique_ptr<uint8_t[]> buf_;
};

}  // namespace

net::Task<Result<net::StreamPtr>> DirectBackend::DialTCP(net::Ctx ctx, std::string target) {
  if (dial_) co_return co_await dial_(std::move(ctx), "tcp", std::move(target));
  auto s = co_await net::DialTcp(std::move(ctx), std::move(target));
  if (!s) co_return s.error();
  co_return net::StreamPtr(std::move(*s));
}

net::Task<Result<std::shared_ptr<UDPSession>>> DirectBackend::NewUDP(net::Ctx ctx) {
  auto ex = co_await asio::this_coro::executor;
  // Port 0 lets the system pick a free port for each session.
  auto sock = net::UdpSocket::Bind("[::]:0", udpHook_, ex);
  if (!sock) co_return sock.error();
  co_return std::shared_ptr<UDPSession>(std::make_shared<DirectSession>(*sock, std::move(ctx)));
}

}  // namespace velkin::socks5
