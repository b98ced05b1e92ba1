// The "tun" inbound: every TCP connection and UDP flow that reaches the TUN
// interface goes to routing like a client of any other inbound.
//
// TCP is terminated by the kernel's own stack: the packet thread rewrites an
// app's segments to come from the interface's second address (a port of the
// translation table per connection) and to go to a listener on the
// interface's own address, and the listener's answers back (TcpNat). The
// accepted socket is an ordinary TCP socket, so relaying splices as for the
// SOCKS inbound. UDP datagrams become flows (one per app socket and
// destination) whose answers the inbound writes back as packets.
#pragma once

#include <functional>
#include <memory>

#include "proxy/inbound.h"
#include "proxy/tun/device.h"

namespace velkin::proxy::tun {

// Where the device comes from: a descriptor handed in (>= 0), a device of the
// caller's (tests), or else created by its configured name.
struct DeviceSource {
  int fd = -1;
  std::function<Result<std::unique_ptr<Device>>()> open;
};

// Limits that keep a flood of flows within bounded memory.
struct TunLimits {
  size_t tcpConnections = 32768;          // per address family (TcpNat's capacity)
  size_t udpFlows = 2048;                 // the least recently used one makes room
  size_t queuedBytes = 8 << 20;           // datagrams waiting for their flows, in all
  std::chrono::seconds udpIdle{60};
  std::chrono::seconds dnsIdle{10};       // flows to port 53: one question, one answer
};

Result<std::unique_ptr<Inbound>> MakeTunInbound(const InboundConfig& cfg, std::shared_ptr<Runtime> rt,
                                                DeviceSource source, TunLimits limits = {});

// The addresses a TUN interface gets when "gateway" names none.
Prefix DefaultGateway(bool v6);

}  // namespace velkin::proxy::tun
