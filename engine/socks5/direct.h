// A Backend that connects straight to the targets: TCP through a dial function,
// UDP through a socket of its own per association. Used where the server fronts
// the local network itself (tests, benchmarks, a plain local proxy).
#pragma once

#include "engine/socks5/server.h"
#include "net/tcp.h"

namespace velkin::socks5 {

class DirectBackend : public Backend {
 public:
  // No dial function: net::DialTcp with its defaults, called directly.
  explicit DirectBackend(net::DialFunc dial = {}, net::SocketHook udpHook = {})
      : dial_(std::move(dial)), udpHook_(std::move(udpHook)) {}

  net::Task<Result<net::StreamPtr>> DialTCP(net::Ctx ctx, std::string target) override;
  net::Task<Result<std::shared_ptr<UDPSession>>> NewUDP(net::Ctx ctx) override;

 private:
  net::DialFunc dial_;
  net::SocketHook udpHook_;
};

}  // namespace velkin::socks5
