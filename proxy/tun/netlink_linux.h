// The few rtnetlink requests (rtnetlink(7)) that set a TUN interface up and
// route into it: link state and MTU, addresses, routes in a table of their
// own, and policy rules. No child processes, no text to parse.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "proxy/address.h"

namespace velkin::proxy::tun::netlink {

using base::Err;
using base::Result;

// Sets the MTU (when above 0) and brings the link up.
Err SetLinkUp(const std::string& ifname, int mtu);
// Adds an address with its prefix length (IPv6 without duplicate detection).
Err AddAddress(const std::string& ifname, const Prefix& p);

struct Route {
  Prefix dst;
  std::string oif;      // through this interface
  uint32_t table = 0;
};
Err AddRoute(const Route& r);
// Removes every route of `family` (AF_INET, AF_INET6) in `table`.
Err FlushTable(int family, uint32_t table);

struct Rule {
  int family = 0;               // AF_INET or AF_INET6
  uint32_t priority = 0;
  uint32_t table = 0;           // lookup this table (0: no lookup, see blackhole)
  bool blackhole = false;       // drop instead of a lookup
  int suppressPrefixLength = -1;  // ignore routes of this length or shorter in the table
  std::string oif;              // only sockets bound to this interface
};
Err AddRule(const Rule& r);
// Removes every rule of `family` at `priority`; none there is no error.
Err DeleteRules(int family, uint32_t priority);
// The rules of `family`, as their priorities and tables (for checks and clean-up).
struct RuleInfo {
  uint32_t priority = 0;
  uint32_t table = 0;
  uint8_t action = 0;
  std::string oif;
};
Result<std::vector<RuleInfo>> ListRules(int family);
// The destinations in `table` and their output interfaces' names.
struct RouteInfo {
  Prefix dst;
  std::string oif;
};
Result<std::vector<RouteInfo>> ListRoutes(int family, uint32_t table);

}  // namespace velkin::proxy::tun::netlink
