// Fake DNS: stand-in addresses from a pool, one per domain, so that a
// connection to such an address can be routed and sent by its domain. The
// pool holds at most `size` domains; the one used least recently gives its
// address to a new domain. Safe to share between threads.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/result.h"
#include "proxy/address.h"

namespace velkin::proxy::dns {

class FakePool {
 public:
  // `cidr` "198.18.0.0/15" (IPv4 or IPv6); `size` at most the addresses the
  // range holds (network and broadcast addresses of IPv4 are left out).
  static base::Result<std::shared_ptr<FakePool>> Create(std::string_view cidr, uint32_t size);

  // The address standing for `domain` (lower case), allocating one if needed.
  IpAddr addressOf(const std::string& domain);
  // The domain an address stands for; refreshes its use. Empty when unknown.
  std::optional<std::string> domainOf(const IpAddr& ip);
  bool contains(const IpAddr& ip) const;
  bool v6() const { return base_.v6; }
  uint32_t size() const { return size_; }

 private:
  FakePool(IpAddr base, int prefix, uint32_t first, uint32_t size)
      : base_(base), prefix_(prefix), first_(first), size_(size) {}
  IpAddr at(uint32_t index) const;
  std::optional<uint32_t> indexOf(const IpAddr& ip) const;

  IpAddr base_;
  int prefix_;
  uint32_t first_, size_;
  std::mutex mu_;
  uint32_t next_ = 0;  // next never-used index
  // Most recently used first.
  std::list<std::pair<uint32_t, std::string>> lru_;
  std::unordered_map<std::string, std::list<std::pair<uint32_t, std::string>>::iterator> byDomain_;
  std::unordered_map<uint32_t, std::list<std::pair<uint32_t, std::string>>::iterator> byIndex_;
};

}  // namespace velkin::proxy::dns
