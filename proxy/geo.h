// Named domain and address lists ("geosite:NAME", "geoip:NAME") that routing
// rules refer to. The lists come from data files that a GeoData implementation
// reads; without one, only the built-in "geoip:private" is known.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace velkin::proxy {

class GeoData {
 public:
  virtual ~GeoData() = default;
  // Entries of a domain list, written as routing entries ("full:a.b", "domain:b", "keyword:x", "x").
  virtual base::Result<std::vector<std::string>> sites(std::string_view name) const = 0;
  // CIDR ranges of an address list.
  virtual base::Result<std::vector<std::string>> ips(std::string_view name) const = 0;
};

// The address ranges that never leave a local network: loopback, private,
// link-local, carrier-grade NAT, multicast and their IPv6 counterparts.
const std::vector<std::string>& PrivateRanges();

}  // namespace velkin::proxy
