// The core's destinations in the SOCKS5 wire codec's terms (net/socks5.h),
// for the "socks" inbound and outbound.
#pragma once

#include <optional>

#include "net/socks5.h"
#include "proxy/address.h"

namespace velkin::proxy {

namespace socks5 = net::socks5;

// The destination a SOCKS5 address names; none for a name that is empty or not
// a host name (NUL, "/" or a blank in it). IPv4-mapped IPv6 becomes IPv4.
std::optional<Destination> DestinationOf(const socks5::Address& a);

// `d` in SOCKS5 form; the host views `d`, which must outlive the result.
socks5::Address SocksAddressOf(const Destination& d);

}  // namespace velkin::proxy
