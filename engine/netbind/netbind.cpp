/*
 * Finds the interface of the real network and opens sockets tied to it. The choice prefers the
 * default route's interface and falls back to a walk over the system's list. Options turns an
 * interface name into a socket hook, which the dialer and ListenUDP hand to net; the hook ends in
 * bindToInterface. Hooks and dialers hold copies of the options, so they can outlive the object
 * they came from.
 */
#include "engine/netbind/netbind.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include "base/format.h"
#include "net/hostport.h"
#include "net/resolve.h"

namespace velkin::netbind {
namespace {

constexpr std::string_view kVirtualPrefixes[] = {
    "utun", "tun", "tap",  "ipsec", "ppp", "wg",     "awdl",   "llw",    "bridge",
    "gif",  "stf", "anpi", "ap",    "vmnet", "docker", "veth", "Wintun", "wintun",
};

bool usableIpv4(const asio::ip::address& a) {
  asio::ip::address_v4 v4;
  if (a.is_v4()) {
    v4 = a.to_v4();
  } else if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    v4 = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  } else {
    return false;
  }
  return (v4.to_uint() & 0xFFFF0000u) != 0xA9FE0000u;  // not 169.254.0.0/16
}

// "tcp" + the socket's family, the way a per-socket hook names the network.
std::string familyNetwork(std::string_view base, int family) {
  return std::string(base) + (family == AF_INET6 ? "6" : "4");
}

}  // namespace

bool IsVirtual(std::string_view name) {
  // substr stops at the end of a short name, so a name shorter than the prefix simply does not
  // match.
  return std::any_of(std::begin(kVirtualPrefixes), std::end(kVirtualPrefixes),
                     [name](std::string_view p) { return name.substr(0, p.size()) == p; });
}

std::string choosePhysical(std::string_view routeInterface, const std::vector<InterfaceInfo>& interfaces) {
  // The route's interface is taken without looking at its flags or addresses; those count only in
  // the walk.
  if (!routeInterface.empty() && !IsVirtual(routeInterface)) return std::string(routeInterface);
  for (const auto& i : interfaces) {
    if (!i.up || i.loopback || IsVirtual(i.name)) continue;
    if (std::any_of(i.addresses.begin(), i.addresses.end(), usableIpv4)) return i.name;
  }
  return "";
}

std::vector<InterfaceInfo> listInterfaces() {
  std::vector<InterfaceInfo> out;
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) return out;
  for (ifaddrs* p = head; p; p = p->ifa_next) {
    if (!p->ifa_name) continue;
    // getifaddrs returns an entry per address, so entries are merged by name. New names go to the
    // end, which keeps the system's order that choosePhysical depends on.
    auto it = std::find_if(out.begin(), out.end(), [p](const InterfaceInfo& i) { return i.name == p->ifa_name; });
    if (it == out.end()) {
      out.push_back({.name = p->ifa_name});
      // push_back invalidates the old iterator, so it is taken anew.
      it = out.end() - 1;
    }
    it->up = (p->ifa_flags & IFF_UP) != 0;
    it->loopback = (p->ifa_flags & IFF_LOOPBACK) != 0;
    // An entry may have no address; its interface stays listed with its flags.
    if (!p->ifa_addr) continue;
    if (p->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(p->ifa_addr);
      it->addresses.push_back(asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)));
    } else if (p->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(p->ifa_addr);
      asio::ip::address_v6::bytes_type b;
      std::copy(std::begin(sin6->sin6_addr.s6_addr), std::end(sin6->sin6_addr.s6_addr), b.begin());
      it->addresses.push_back(asio::ip::address_v6(b));
    }
  }
  freeifaddrs(head);
  return out;
}

std::string PhysicalInterface() { return choosePhysical(defaultRouteInterface(), listInterfaces()); }

Err Options::control(std::string_view network, std::string_view /*address*/, int fd) const {
  if (Interface.empty()) return nullptr;
  return bindToInterface(fd, network, Interface);
}

net::SocketHook Options::hook(std::string_view network) const {
  if (Interface.empty()) return {};
  // The network name is copied because the hook may run after the caller's view is gone. "tcp"
  // with an AF_INET6 socket becomes "tcp6".
  return [self = *this, base = std::string(network)](int fd, int family) {
    return self.control(familyNetwork(base, family), "", fd);
  };
}

BoundDialer Options::Dialer() const { return BoundDialer(*this); }

Result<std::shared_ptr<net::UdpSocket>> Options::ListenUDP() const {
  net::SocketHook h;
  if (!Interface.empty()) {
    // A wildcard IPv6 socket serves IPv4 too: it is bound as a dual-stack "udp" socket.
    h = [self = *this](int fd, int /*family*/) { return self.control("udp", "[::]:0", fd); };
  }
  return net::UdpSocket::Bind("[::]:0", h);
}

namespace {

net::Family familyOf(std::string_view network) {
  if (!network.empty() && network.back() == '4') return net::Family::V4;
  if (!network.empty() && network.back() == '6') return net::Family::V6;
  return net::Family::Any;
}

}  // namespace

net::Task<Result<net::StreamPtr>> BoundDialer::DialTCP(net::Ctx ctx, std::string network,
                                                       std::string address) const {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    co_return base::Errorf("netbind: dial %s: unsupported network", network);
  }
  net::DialOptions o = base_;
  o.family = familyOf(network);
  // The bare "tcp" is passed because the hook adds the family digit itself; "tcp6" would end up as
  // "tcp66".
  o.hook = opts_.hook("tcp");
  auto s = co_await net::DialTcp(std::move(ctx), std::move(address), std::move(o));
  if (!s) co_return s.error();
  co_return net::StreamPtr(std::move(*s));
}

net::Task<Result<std::shared_ptr<net::UdpSocket>>> BoundDialer::DialUDP(net::Ctx ctx, std::string network,
                                                                        std::string address) const {
  if (network != "udp" && network != "udp4" && network != "udp6") {
    co_return base::Errorf("netbind: dial %s: unsupported network", network);
  }
  auto hp = net::SplitHostPort(address);
  if (!hp) co_return hp.error();
  auto addrs = co_await net::Resolve(ctx, hp->host, base_.timeout, familyOf(network));
  if (!addrs) co_return addrs.error();
  const asio::ip::address& ip = addrs->front();
  auto ex = co_await asio::this_coro::executor;
  // The local wildcard address has the family of the resolved one, since a socket can connect only
  // within its family. The hook gets its chance before Connect fixes the route.
  auto sock = net::UdpSocket::Bind(ip.is_v6() ? "[::]:0" : "0.0.0.0:0", opts_.hook("udp"), ex);
  if (!sock) co_return sock.error();
  if (Err e = (*sock)->Connect({ip, hp->port})) co_return e;
  co_return *sock;
}

net::DialFunc BoundDialer::Func() const {
  // DialTCP works on the dialer copy held here, so the function object has to stay alive while its
  // task runs.
  return [self = *this](net::Ctx ctx, std::string network, std::string address) {
    return self.DialTCP(std::move(ctx), std::move(network), std::move(address));
  };
}

}  // namespace velkin::netbind
