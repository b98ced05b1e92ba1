/*
 * Converts between Destination and the address form of the SOCKS5 codec, checking the host on the
 * way in and lending a view of it on the way out.
 */
#include "proxy/socks5_address.h"

#include <cstring>

namespace velkin::proxy {

std::optional<Destination> DestinationOf(const socks5::Address& a) {
  if (a.type == socks5::kAtypDomain) {
    // The length 3 is explicit because the set starts with a NUL, which would otherwise end it at
    // once.
    if (a.host.empty() || a.host.find_first_of(std::string_view("\0/ ", 3)) != std::string_view::npos)
      return std::nullopt;
    return Destination::Make(a.host, a.port);
  }
  IpAddr ip;
  ip.v6 = a.type == socks5::kAtypV6;
  // An IP host is raw bytes, not text.
  if (a.host.size() != (ip.v6 ? 16u : 4u)) return std::nullopt;
  std::memcpy(ip.bytes.data(), a.host.data(), a.host.size());
  Destination d;
  d.ip = ip.unmapped();
  d.port = a.port;
  return d;
}

socks5::Address SocksAddressOf(const Destination& d) {
  if (!d.ip) return {socks5::kAtypDomain, d.domain, d.port};
  const char* bytes = reinterpret_cast<const char*>(d.ip->bytes.data());
  if (!d.ip->v6) return {socks5::kAtypV4, std::string_view(bytes, 4), d.port};
  return {socks5::kAtypV6, std::string_view(bytes, 16), d.port};
}

}  // namespace velkin::proxy
