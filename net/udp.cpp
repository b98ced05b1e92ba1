/*
 * Opens UDP sockets and moves datagrams through coroutines that report failure in a base::Result
 * instead of throwing. Bind works in a fixed order, open, hook, bind, and returns a shared socket,
 * the form in which Close can post itself to the executor. SendTo and ReceiveFrom handle a peer
 * per datagram, while Send needs Connect to have set one. The coroutines borrow the caller's
 * buffer, which must stay alive until they finish.
 */
#include "net/udp.h"
#include "net/hostport.h"

#include <asio/dispatch.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "base/format.h"
#include "net/errors.h"
#include "net/resolve.h"

namespace velkin::net {

namespace {
// Makes an awaited operation yield (error, size) as a tuple; plain use_awaitable would throw on
// error.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
}

base::Result<std::shared_ptr<UdpSocket>> UdpSocket::Bind(std::string local, const SocketHook& hook,
                                                         asio::any_io_executor ex) {
  std::string op = "listen udp " + local;
  auto hp = SplitHostPort(local);
  if (!hp.ok()) return hp.error();
  std::error_code ec;
  // An empty host, as in ":5353", binds the IPv6 any address. make_address takes literals only, so
  // a host name ends in the error below.
  auto addr = hp->host.empty() ? asio::ip::address(asio::ip::address_v6::any())
                               : asio::ip::make_address(hp->host, ec);
  if (ec) return SysError(op, ec);
  asio::ip::udp::endpoint ep(addr, hp->port);
  asio::ip::udp::socket sock(ex ? ex : NewStrand());
  sock.open(ep.protocol(), ec);
  if (ec) return SysError(op, ec);
  if (hook) {
    if (auto e = hook(sock.native_handle(), ep.protocol().family()))
      return base::Errorf("%s: socket hook: %w", op, e);
  }
  sock.bind(ep, ec);
  if (ec) return SysError(op, ec);
  return std::make_shared<UdpSocket>(std::move(sock));
}

Task<base::Result<size_t>> UdpSocket::SendTo(asio::const_buffer buf, asio::ip::udp::endpoint to) {
  auto [ec, n] = co_await socket_.async_send_to(buf, to, kTuple);
  if (ec) co_return SysError("write udp", ec);
  co_return n;
}

Task<base::Result<Datagram>> UdpSocket::ReceiveFrom(asio::mutable_buffer buf) {
  Datagram d;
  // d lives in the coroutine frame, so d.from stays valid while the receive is suspended.
  auto [ec, n] = co_await socket_.async_receive_from(buf, d.from, kTuple);
  if (ec) co_return SysError("read udp", ec);
  d.size = n;
  co_return d;
}

base::Err UdpSocket::Connect(const asio::ip::udp::endpoint& peer) {
  std::error_code ec;
  socket_.connect(peer, ec);
  if (ec) return SysError("connect udp", ec);
  return nullptr;
}

Task<base::Result<size_t>> UdpSocket::Send(asio::const_buffer buf) {
  auto [ec, n] = co_await socket_.async_send(buf, kTuple);
  if (ec) co_return SysError("write udp", ec);
  co_return n;
}

Task<base::Result<size_t>> UdpSocket::Receive(asio::mutable_buffer buf) {
  auto [ec, n] = co_await socket_.async_receive(buf, kTuple);
  if (ec) co_return SysError("read udp", ec);
  co_return n;
}

asio::ip::udp::endpoint UdpSocket::LocalEndpoint() const {
  // On failure, as after Close, the result is a default endpoint with port 0.
  std::error_code ec;
  return socket_.local_endpoint(ec);
}

void UdpSocket::Close() {
  auto self = weak_from_this().lock();
  if (!self) {  // not shared: only its owner can be using it
    std::error_code ec;
    socket_.close(ec);
    return;
  }
  // The captured self keeps the socket alive until a posted close has run.
  asio::dispatch(socket_.get_executor(), [self] {
    std::error_code ec;
    self->socket_.close(ec);
  });
}

}  // namespace velkin::net
