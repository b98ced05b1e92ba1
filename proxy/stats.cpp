/*
 * Hands out shared counters by tag; the mutex guards the map, while the counts are atomics changed
 * outside it.
 */
#include "proxy/stats.h"

namespace velkin::proxy {

std::shared_ptr<TrafficCounter> Stats::outbound(const std::string& tag) {
  std::lock_guard lock(mu_);
  auto& c = counters_[tag];
  if (!c) c = std::make_shared<TrafficCounter>();
  return c;
}

std::optional<Traffic> Stats::get(const std::string& tag) const {
  std::lock_guard lock(mu_);
  auto it = counters_.find(tag);
  if (it == counters_.end()) return std::nullopt;
  // Two separate loads, so the pair need not be from one instant.
  return Traffic{it->second->uplink.load(std::memory_order_relaxed), it->second->downlink.load(std::memory_order_relaxed)};
}

}  // namespace velkin::proxy
