// Answers kept for as long as their TTL says (the smallest TTL of the
// records; 30 s for an answer without records), bounded in entries.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "proxy/dns/message.h"

namespace velkin::proxy::dns {

struct CachedAnswer {
  uint8_t rcode = NoError;
  std::vector<Record> records;  // TTLs lowered by the time spent in the cache
};

class Cache {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Cache(size_t maxEntries = 8192) : max_(maxEntries) {}

  std::optional<CachedAnswer> get(const Question& q, Clock::time_point now = Clock::now());
  void put(const Question& q, uint8_t rcode, const std::vector<Record>& records, Clock::time_point now = Clock::now());
  size_t size();

  static constexpr uint32_t kNegativeTtl = 30;
  static constexpr uint32_t kMaxTtl = 86400;

 private:
  struct Entry {
    CachedAnswer answer;
    Clock::time_point stored, expires;
  };
  static std::string Key(const Question& q);
  std::mutex mu_;
  size_t max_;
  std::unordered_map<std::string, Entry> map_;
};

}  // namespace velkin::proxy::dns
