// Binding sockets to the physical network interface, so that connections that
// must reach the real network do not follow a default route into a tunnel.
//
// macOS binds with IP_BOUND_IF / IPV6_BOUND_IF, Linux with SO_BINDTODEVICE. The
// physical interface is the default route's interface when that is not a virtual
// one, else the first interface that is up, not loopback, not virtual and has a
// usable IPv4 address.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>

#include "base/error.h"
#include "base/result.h"
#include "net/tcp.h"
#include "net/udp.h"

namespace velkin::netbind {

using base::Err;
using base::Result;

// Whether the name starts with one of the prefixes of virtual interfaces (tunnels,
// bridges, container links, ...), letter case as written.
bool IsVirtual(std::string_view name);

// The name of the physical interface, or empty when none is found. Runs a child
// process on macOS: meant for set-up, not for every connection.
std::string PhysicalInterface();

// One interface as the walk of PhysicalInterface sees it.
struct InterfaceInfo {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<asio::ip::address> addresses;
};

// The choice of PhysicalInterface from its inputs: the default route's interface
// (empty when unknown) and the interfaces in the system's order.
std::string choosePhysical(std::string_view routeInterface, const std::vector<InterfaceInfo>& interfaces);

// The system's interfaces in the system's order (getifaddrs).
std::vector<InterfaceInfo> listInterfaces();

// The default route's interface as the system reports it; empty when unknown.
std::string defaultRouteInterface();

// Binds the socket to the named interface. `network` is "tcp", "tcp4", "tcp6",
// "udp", "udp4" or "udp6"; a name ending in "6" is an IPv6-only socket.
Err bindToInterface(int fd, std::string_view network, const std::string& name);

class BoundDialer;

struct Options {
  std::string Interface;  // empty: sockets are not bound

  // Runs on each new socket before it connects or binds.
  Err control(std::string_view network, std::string_view address, int fd) const;
  // The same as a hook for net's dialers and listeners; `network` is "tcp" or "udp".
  net::SocketHook hook(std::string_view network) const;

  BoundDialer Dialer() const;
  // A UDP socket on all addresses (dual-stack) and an ephemeral port.
  Result<std::shared_ptr<net::UdpSocket>> ListenUDP() const;
};

// Dials TCP and UDP with every socket bound to the interface before it connects.
class BoundDialer {
 public:
  explicit BoundDialer(Options opts, net::DialOptions base = {}) : opts_(std::move(opts)), base_(std::move(base)) {}

  // network "tcp", "tcp4" or "tcp6".
  net::Task<Result<net::StreamPtr>> DialTCP(net::Ctx ctx, std::string network, std::string address) const;
  // network "udp", "udp4" or "udp6": a socket connected to the first address of the host.
  net::Task<Result<std::shared_ptr<net::UdpSocket>>> DialUDP(net::Ctx ctx, std::string network,
                                                             std::string address) const;
  // The dial-function shape the rest of the system takes (TCP networks only).
  net::DialFunc Func() const;

 private:
  Options opts_;
  net::DialOptions base_;
};

}  // namespace velkin::netbind
