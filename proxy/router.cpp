/*
 * Turns the routing configuration into an ordered list of rules and picks the outbound tag for a
 * connection. Build resolves list entries into sets once, so matching a query needs no geo data.
 * matchIndex then walks the rules in order and stops at the first whose conditions all hold; match
 * maps that index to its tag. The walk shares one process lookup between all rules.
 */
#include "proxy/router.h"

#include <algorithm>

#include "base/format.h"

namespace velkin::proxy {

using base::Errorf;

const std::vector<std::string>& PrivateRanges() {
  static const std::vector<std::string> ranges = {
      "0.0.0.0/8",     "10.0.0.0/8",     "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16",
      "172.16.0.0/12", "192.0.0.0/24",   "192.0.2.0/24",  "192.88.99.0/24", "192.168.0.0/16",
      "198.18.0.0/15", "198.51.100.0/24", "203.0.113.0/24", "224.0.0.0/3",
      "::/127",        "fc00::/7",       "fe80::/10",     "ff00::/8"};
  return ranges;
}

// Both ends of a range are included, so a range with lo and hi both 443 matches exactly port 443.
static bool portIn(const std::vector<PortRange>& ranges, uint16_t port) {
  for (const auto& r : ranges)
    if (port >= r.lo && port <= r.hi) return true;
  return false;
}

static bool processIn(const std::vector<std::string>& names, const ProcessInfo& p) {
  for (const auto& n : names) {
    // An entry with a slash names the executable by path, otherwise by file name.
    if (n.find('/') != std::string::npos ? n == p.path : n == p.name) return true;
  }
  return false;
}

// Conditions are ANDed and an unset one is skipped, so a rule with none matches every query.
// `proc` and `procLooked` belong to the caller and carry the lookup result from rule to rule.
// `q.dest` must not be null.
bool Router::Rule::matches(const RouteQuery& q, const ProcessInfo** proc, bool* procLooked) const {
  if (!inboundTags.empty() &&
      std::find(inboundTags.begin(), inboundTags.end(), q.inboundTag) == inboundTags.end())
    return false;
  const Destination& d = *q.dest;
  if (network != 0 && !(network & (d.network == Network::Tcp ? kNetTcp : kNetUdp))) return false;
  if (!ports.empty() && !portIn(ports, d.port)) return false;
  if (!sourcePorts.empty() && !portIn(sourcePorts, q.sourcePort)) return false;
  // A query without a source address fails a rule that restricts sources.
  if (sources && !(q.sourceIp && sources->contains(*q.sourceIp))) return false;
  if (domains && !(d.isDomain() && domains->contains(d.domain))) return false;
  // One hit among the destination's own address and the resolved ones is enough. A domain with
  // nothing in `resolved` fails here.
  if (ips) {
    bool hit = d.ip ? ips->contains(*d.ip) : false;
    for (size_t i = 0; !hit && i < q.resolved.size(); i++) hit = ips->contains(q.resolved[i]);
    if (!hit) return false;
  }
  // Checked last, so the lookup runs only when everything else in the rule matched. The separate
  // flag remembers a null result too, which stops later rules from repeating a failed lookup.
  if (!processes.empty()) {
    if (!*procLooked) {
      *proc = q.process ? q.process() : nullptr;
      *procLooked = true;
    }
    if (!*proc || !processIn(processes, **proc)) return false;
  }
  return true;
}

int Router::matchIndex(const RouteQuery& q) const {
  const ProcessInfo* proc = nullptr;
  bool looked = false;
  for (size_t i = 0; i < rules_.size(); i++)
    if (rules_[i].matches(q, &proc, &looked)) return int(i);
  return -1;
}

// The result points into `rules_`, so it must not outlive this router; null means no rule matched.
const std::string* Router::match(const RouteQuery& q) const {
  int i = matchIndex(q);
  return i < 0 ? nullptr : &rules_[size_t(i)].outboundTag;
}

// A malformed entry fails the whole build, while a geo list that can't be loaded only adds a
// warning. `warnings` may be null.
base::Result<Router> Router::Build(const RoutingConfig& cfg, const GeoData* geo, std::vector<std::string>* warnings) {
  Router r;
  r.strategy_ = cfg.strategy;
  auto warn = [&](std::string w) {
    if (warnings) warnings->push_back(std::move(w));
  };
  auto addIps = [&](const std::vector<std::string>& entries, const std::string& path, IpSet& set) -> base::Err {
    for (size_t i = 0; i < entries.size(); i++) {
      const std::string& e = entries[i];
      std::string p = base::Sprintf("%s[%d]", path, i);
      if (e.rfind("geoip:", 0) == 0) {
        std::string name = e.substr(6);
        // Lower-cases ASCII letters, 'P' (80) becoming 'p' (112), so "geoip:Private" also reaches
        // the built-in list.
        for (char& c : name) c = char(c >= 'A' && c <= 'Z' ? c + 32 : c);
        if (geo) {
          auto list = geo->ips(name);
          if (list) {
            for (const auto& cidr : *list) set.add(cidr);
            continue;
          }
          // "private" falls through to the built-in ranges when the geo data has no such list.
          if (name != "private") {
            warn(base::Sprintf("%s: %s: %v; the entry matches nothing", p, e, list.error()));
            continue;
          }
        }
        if (name == "private") {
          for (const auto& cidr : PrivateRanges()) set.add(cidr);
        } else {
          warn(base::Sprintf("%s: %s: no geo data; the entry matches nothing", p, e));
        }
      } else if (!set.add(e)) {
        return Errorf("%s: not an IP address or CIDR range: %q", p, e);
      }
    }
    set.finish();
    return nullptr;
  };
  for (const RuleConfig& rc : cfg.rules) {
    Rule rule;
    rule.outboundTag = rc.outboundTag;
    rule.inboundTags = rc.inboundTag;
    rule.network = rc.network;
    rule.processes = rc.process;
    if (rc.port) rule.ports = *rc.port;
    if (rc.sourcePort) rule.sourcePorts = *rc.sourcePort;
    if (!rc.domain.empty()) {
      DomainSet set;
      for (size_t i = 0; i < rc.domain.size(); i++) {
        const std::string& e = rc.domain[i];
        std::string p = base::Sprintf("%s.domain[%d]", rc.path, i);
        if (e.rfind("geosite:", 0) == 0) {
          std::string name = e.substr(8);
          auto list = geo ? geo->sites(name) : base::Result<std::vector<std::string>>(base::New("no geo data"));
          if (!list) {
            warn(base::Sprintf("%s: %s: %v; the entry matches nothing", p, e, list.error()));
            continue;
          }
          for (const auto& entry : *list) set.add(entry);
        } else if (!set.add(e)) {
          return Errorf("%s: unsupported domain entry %q", p, e);
        }
      }
      // Stored even if every entry was skipped: leaving the condition unset would make the rule
      // match any domain.
      rule.domains = std::move(set);
    }
    if (!rc.ip.empty()) {
      IpSet set;
      if (base::Err e = addIps(rc.ip, rc.path + ".ip", set)) return e;
      rule.ips = std::move(set);
      r.hasIpRules_ = true;
    }
    if (!rc.source.empty()) {
      IpSet set;
      if (base::Err e = addIps(rc.source, rc.path + ".source", set)) return e;
      rule.sources = std::move(set);
    }
    r.usesProcess_ = r.usesProcess_ || !rule.processes.empty();
    // Each configured rule adds exactly one here, so indexes from matchIndex line up with
    // `cfg.rules`.
    r.rules_.push_back(std::move(rule));
  }
  return r;
}

}  // namespace velkin::proxy
