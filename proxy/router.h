// Routing: picks the outbound tag of a connection from the rules, in order,
// the first rule whose every condition holds wins.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "proxy/address.h"
#include "proxy/config.h"
#include "proxy/domain_set.h"
#include "proxy/geo.h"

namespace velkin::proxy {

// The program on the other end of a local connection.
struct ProcessInfo {
  std::string name;  // executable file name
  std::string path;  // full path of the executable
};

// What a routing decision looks at.
struct RouteQuery {
  std::string_view inboundTag;
  const Destination* dest = nullptr;
  std::span<const IpAddr> resolved;  // addresses of a domain destination (IPIfNonMatch)
  std::optional<IpAddr> sourceIp;
  uint16_t sourcePort = 0;
  // Looked up only when a rule has a "process" condition; may return null.
  std::function<const ProcessInfo*()> process;
};

class Router {
 public:
  // Compiles the rules. Geo lists that `geo` does not know (or all of them
  // without `geo`, apart from "geoip:private") match nothing; each such entry
  // adds a line to `warnings`. Malformed entries are errors naming the rule.
  static base::Result<Router> Build(const RoutingConfig& cfg, const GeoData* geo,
                                    std::vector<std::string>* warnings = nullptr);

  // The outbound tag of the first matching rule, or null when none matched.
  const std::string* match(const RouteQuery& q) const;
  // Index of the matching rule, or -1.
  int matchIndex(const RouteQuery& q) const;

  RouteStrategy strategy() const { return strategy_; }
  bool usesProcess() const { return usesProcess_; }
  // Whether any rule looks at addresses (resolving a domain is worth it).
  bool hasIpRules() const { return hasIpRules_; }

 private:
  struct Rule {
    std::string outboundTag;
    std::vector<std::string> inboundTags;
    std::optional<DomainSet> domains;
    std::optional<IpSet> ips;
    std::optional<IpSet> sources;
    std::vector<PortRange> ports;
    std::vector<PortRange> sourcePorts;
    uint8_t network = 0;
    std::vector<std::string> processes;
    bool matches(const RouteQuery& q, const ProcessInfo** proc, bool* procLooked) const;
  };
  std::vector<Rule> rules_;
  RouteStrategy strategy_ = RouteStrategy::AsIs;
  bool usesProcess_ = false;
  bool hasIpRules_ = false;
};

}  // namespace velkin::proxy
