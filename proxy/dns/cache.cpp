#include "proxy/dns/cache.h"

#include <algorithm>

namespace velkin::proxy::dns {

std::string Cache::Key(const Question& q) {
  std::string k = q.name;
  k.push_back('\0');
  k.push_back(char(q.type >> 8));
  k.push_back(char(q.type));
  return k;
}

std::optional<CachedAnswer> Cache::get(const Question& q, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = map_.find(Key(q));
  if (it == map_.end()) return std::nullopt;
  if (now >= it->second.expires) {
    map_.erase(it);
    return std::nullopt;
  }
  CachedAnswer a = it->second.answer;
  auto spent = uint32_t(std::chrono::duration_cast<std::chrono::seconds>(now - it->second.stored).count());
  for (Record& r : a.records) r.ttl = r.ttl > spent ? r.ttl - spent : 0;
  return a;
}

void Cache::put(const Question& q, uint8_t rcode, const std::vector<Record>& records, Clock::time_point now) {
  uint32_t ttl = records.empty() ? kNegativeTtl : kMaxTtl;
  for (const Record& r : records) ttl = std::min(ttl, r.ttl);
  if (ttl == 0) return;
  std::lock_guard lock(mu_);
  if (map_.size() >= max_) {
    std::erase_if(map_, [&](const auto& kv) { return now >= kv.second.expires; });
    // Still full: drop the entry closest to expiring.
    if (map_.size() >= max_)
      map_.erase(std::min_element(map_.begin(), map_.end(), [](const auto& a, const auto& b) {
        return a.second.expires < b.second.expires;
      }));
  }
  std::vector<Record> kept = records;
  for (Record& r : kept) r.ttl = std::min(r.ttl, kMaxTtl);
  map_[Key(q)] = Entry{{rcode, std::move(kept)}, now, now + std::chrono::seconds(ttl)};
}

size_t Cache::size() {
  std::lock_guard lock(mu_);
  return map_.size();
}

}  // namespace velkin::proxy::dns
