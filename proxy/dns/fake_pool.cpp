/*
 * Lends addresses of a CIDR range to domains and maps them back. Create reduces the range to a
 * base address, a first offset and a size, and at() and indexOf() convert between an index and an
 * address. The list owns the pairs of index and domain, while both maps hold iterators into it, so
 * the three must change together under the mutex. The range fields stay fixed after construction,
 * which is why contains() needs no lock.
 */
#include "proxy/dns/fake_pool.h"

#include <algorithm>

#include "base/format.h"

namespace velkin::proxy::dns {

base::Result<std::shared_ptr<FakePool>> FakePool::Create(std::string_view cidr, uint32_t size) {
  size_t slash = cidr.find('/');
  auto base = IpAddr::Parse(cidr.substr(0, slash));
  int bits = base && base->v6 ? 128 : 32;
  int prefix = -1;
  if (base && slash != std::string_view::npos) {
    std::string p(cidr.substr(slash + 1));
    // At most three digits, so std::stoi cannot overflow. A missing slash or a bad number leaves
    // -1, which is refused below.
    if (!p.empty() && p.size() <= 3 && p.find_first_not_of("0123456789") == std::string::npos) prefix = std::stoi(p);
  }
  if (!base || prefix < 0 || prefix > bits) return base::Errorf("ipPool: not a CIDR range: %q", cidr);
  // Clear host bits.
  for (int b = prefix; b < bits; ++b) base->bytes[size_t(b / 8)] &= uint8_t(~(0x80 >> (b % 8)));
  int hostBits = bits - prefix;
  // Capped because an index has 32 bits and because shifting by 64 or more is undefined. A /15 has
  // 17 host bits: 131072 addresses, or 131070 without the network and broadcast ones.
  uint64_t capacity = hostBits >= 32 ? (uint64_t(1) << 32) - 1 : (uint64_t(1) << hostBits);
  uint32_t first = 0;
  if (!base->v6 && hostBits >= 2) {
    first = 1;  // skip the network address
    capacity -= 2;
  }
  if (size == 0 || size > capacity)
    return base::Errorf("poolSize: %d does not fit in %s (at most %d)", size, cidr, capacity);
  return std::shared_ptr<FakePool>(new FakePool(*base, prefix, first, size));
}

IpAddr FakePool::at(uint32_t index) const {
  IpAddr a = base_;
  uint64_t add = uint64_t(first_) + index;
  int last = a.v6 ? 15 : 3;
  for (int i = last; i >= 0 && add; --i) {
    uint64_t sum = a.bytes[size_t(i)] + (add & 0xff);
    a.bytes[size_t(i)] = uint8_t(sum);
    add = (add >> 8) + (sum >> 8);
  }
  return a;
}

std::optional<uint32_t> FakePool::indexOf(const IpAddr& raw) const {
  IpAddr ip = raw.unmapped();
  if (ip.v6 != base_.v6) return std::nullopt;
  int bits = ip.v6 ? 128 : 32;
  for (int b = 0; b < prefix_; ++b) {
    uint8_t m = uint8_t(0x80 >> (b % 8));
    if ((ip.bytes[size_t(b / 8)] & m) != (base_.bytes[size_t(b / 8)] & m)) return std::nullopt;
  }
  // The offset within the range, from its low 64 bits (pools are far smaller).
  uint64_t off = 0;
  int n = bits / 8;
  for (int i = std::max(0, n - 8); i < n; ++i) off = off << 8 | uint8_t(ip.bytes[size_t(i)] ^ base_.bytes[size_t(i)]);
  if (off < first_ || off - first_ >= size_) return std::nullopt;
  return uint32_t(off - first_);
}

bool FakePool::contains(const IpAddr& ip) const { return indexOf(ip).has_value(); }

IpAddr FakePool::addressOf(const std::string& domain) {
  std::lock_guard lock(mu_);
  if (auto it = byDomain_.find(domain); it != byDomain_.end()) {
    // Splicing moves the node without invalidating iterators, so both maps stay correct.
    lru_.splice(lru_.begin(), lru_, it->second);
    return at(it->second->first);
  }
  uint32_t index;
  if (next_ < size_) {
    index = next_++;
  } else {
    // All indexes are in use, and size is at least 1, so the list is not empty. Both map entries
    // must go before pop_back() destroys the node this reference points to.
    auto& oldest = lru_.back();
    index = oldest.first;
    byDomain_.erase(oldest.second);
    byIndex_.erase(index);
    lru_.pop_back();
  }
  lru_.emplace_front(index, domain);
  byDomain_[domain] = lru_.begin();
  byIndex_[index] = lru_.begin();
  return at(index);
}

std::optional<std::string> FakePool::domainOf(const IpAddr& ip) {
  auto index = indexOf(ip);
  if (!index) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = byIndex_.find(*index);
  // Inside the pool, but not handed out yet.
  if (it == byIndex_.end()) return std::nullopt;
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->second;
}

}  // namespace velkin::proxy::dns
