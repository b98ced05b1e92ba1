// UDP flows: relaying one flow straight to its destination, or through a
// SOCKS5 server's UDP ASSOCIATE, and the inbound side of a SOCKS5 association.
#pragma once

#include <chrono>
#include <functional>

#include "proxy/connection.h"

namespace velkin::proxy {

// The idle limit shared by both directions of a flow.
struct FlowClock {
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
  bool done = false;
  asio::steady_timer* timer = nullptr;  // the watchdog's, while it waits
  // The flow has ended: the watchdog lets go of it now rather than at its
  // next deadline (it holds the connection until then).
  void finish() {
    done = true;
    if (timer) timer->cancel();
  }
};
// Calls `onIdle` once the flow has been quiet for `limit`; ends when `done` is set.
Task<void> UdpWatchdog(std::shared_ptr<FlowClock> fc, std::chrono::seconds limit, std::function<void()> onIdle);
// A quiet flow ends sooner than a TCP connection: connIdle, at most a minute.
std::chrono::seconds UdpIdle(const PolicyConfig& p);

// A flow straight to its destination (the "freedom" outbound).
Task<void> RelayUdpDirect(ConnectionPtr c, std::string tag, DomainStrategy strategy, std::string interface,
                          uint32_t mark);
// A flow through the SOCKS5 server of a "socks" outbound.
Task<void> RelayUdpSocks(ConnectionPtr c, OutboundConfig cfg);

// Negotiates with the SOCKS5 server of `cfg` (defined in outbound.cpp).
Task<Result<std::unique_ptr<Socket>>> SocksHandshake(Runtime& rt, const OutboundConfig& cfg, uint8_t cmd,
                                                     const Destination& target, Destination* bound);

// Serves one UDP ASSOCIATE: `control` is the client's TCP connection, which
// has already been answered with the address of `udp`. Ends when the client
// closes the control connection.
Task<void> ServeSocksUdp(std::shared_ptr<Runtime> rt, std::string inboundTag, std::unique_ptr<Socket> control,
                         std::unique_ptr<asio::ip::udp::socket> udp, IpAddr clientIp);

}  // namespace velkin::proxy
