// The Hysteria 2 client: one QUIC connection at a time, made lazily on the first
// request and again after it is lost, each attempt with a fresh configuration
// from the caller.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/result.h"
#include "hysteria/config.h"
#include "hysteria/proto.h"
#include "hysteria/quic.h"
#include "hysteria/udp.h"

namespace velkin::hysteria {

// One connection attempt: sockets (with hopping and Salamander as configured),
// the QUIC handshake and the authentication.
struct Connection {
  std::shared_ptr<QuicConn> quic;
  HandshakeInfo info;
};
net::Task<Result<Connection>> Connect(net::Ctx ctx, ClientConfig cfg, asio::any_io_executor strand);

using ConfigFunc = std::function<net::Task<Result<ClientConfig>>(net::Ctx)>;
// Called after every successful handshake with the number of connections made
// before this one.
using ConnectedFunc = std::function<void(const HandshakeInfo&, int reconnects)>;

class Client : public std::enable_shared_from_this<Client> {
 public:
  static std::shared_ptr<Client> New(ConfigFunc config, ConnectedFunc connected);
  ~Client();

  // A TCP connection to `target` ("host:port") through the server.
  net::Task<Result<net::StreamPtr>> DialTCP(net::Ctx ctx, std::string target);
  // A UDP session through the server; fails when the server does not allow UDP.
  net::Task<Result<std::shared_ptr<UDPSession>>> NewUDP(net::Ctx ctx);
  // Ends the connection; requests after it fail.
  Err Close();

 private:
  Client(ConfigFunc config, ConnectedFunc connected);
  net::Task<Result<std::shared_ptr<QuicConn>>> connection(net::Ctx ctx);
  net::Task<Result<std::shared_ptr<UDPSession>>> udpOn(net::Ctx ctx);

  ConfigFunc config_;
  ConnectedFunc connected_;
  asio::any_io_executor strand_;
  std::shared_ptr<QuicConn> conn_;  // on strand_
  HandshakeInfo info_;              // on strand_, of conn_
  std::shared_ptr<UDPMux> mux_;     // on strand_, of conn_, made on first use
  bool connecting_ = false;         // on strand_
  bool closed_ = false;             // on strand_
  int connections_ = 0;             // on strand_
  // How long a request waits for another's attempt: the attempt's handshake and
  // authentication limits, and some room for the configuration (on strand_).
  std::chrono::milliseconds attempt_limit_{std::chrono::seconds(30)};
};

}  // namespace velkin::hysteria
