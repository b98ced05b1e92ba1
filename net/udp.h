// UDP sockets bound to the shared run loop.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include <asio/ip/udp.hpp>

#include "base/result.h"
#include "net/run_loop.h"
#include "net/tcp.h"

namespace velkin::net {

struct Datagram {
  size_t size = 0;
  asio::ip::udp::endpoint from;
};

class UdpSocket : public std::enable_shared_from_this<UdpSocket> {
 public:
  // Opens a socket bound to `local` ("127.0.0.1:0", "[::]:5353", ...); the hook
  // runs before the bind. Pass an executor to share a task's strand; by default
  // the socket gets a strand of its own. Like a stream, one receive and one send
  // may be in flight at a time.
  static base::Result<std::shared_ptr<UdpSocket>> Bind(std::string local, const SocketHook& hook = {},
                                                       asio::any_io_executor ex = {});

  Task<base::Result<size_t>> SendTo(asio::const_buffer buf, asio::ip::udp::endpoint to);
  Task<base::Result<Datagram>> ReceiveFrom(asio::mutable_buffer buf);
  // After Connect, Send and Receive talk only to that peer.
  base::Err Connect(const asio::ip::udp::endpoint& peer);
  Task<base::Result<size_t>> Send(asio::const_buffer buf);
  Task<base::Result<size_t>> Receive(asio::mutable_buffer buf);

  asio::ip::udp::endpoint LocalEndpoint() const;
  // Closes the socket on its executor, which ends pending operations: at once
  // when called there, else soon after (it is posted there), so it may be
  // called from any thread.
  void Close();
  asio::ip::udp::socket& socket() { return socket_; }

  explicit UdpSocket(asio::ip::udp::socket s) : socket_(std::move(s)) {}

 private:
  asio::ip::udp::socket socket_;
};

}  // namespace velkin::net
