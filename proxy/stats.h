// Byte counters per outbound tag. A connection takes its counter once, when it
// is dispatched, and adds with relaxed atomics on the relay path.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace velkin::proxy {

struct TrafficCounter {
  std::atomic<uint64_t> uplink{0};    // client → destination
  std::atomic<uint64_t> downlink{0};  // destination → client
};

struct Traffic {
  uint64_t uplink = 0;
  uint64_t downlink = 0;
};

class Stats {
 public:
  // The counter of an outbound, created on first use. Counters outlive the
  // removal of their outbound, so totals never go backwards.
  std::shared_ptr<TrafficCounter> outbound(const std::string& tag);
  // The values of an outbound's counter; none when it was never counted.
  std::optional<Traffic> get(const std::string& tag) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<TrafficCounter>, std::less<>> counters_;
};

}  // namespace velkin::proxy
