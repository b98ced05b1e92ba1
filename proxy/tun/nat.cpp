#include "proxy/tun/nat.h"

#include <algorithm>

#include "proxy/tun/packet.h"

namespace velkin::proxy::tun {

size_t TupleHash::operator()(const Tuple& t) const {
  // FNV-1a over the fields; the table is keyed by connections of this host's apps.
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 1099511628211ull;
  };
  size_t n = t.src.v6 ? 16 : 4;
  mix(t.src.bytes.data(), n);
  mix(t.dst.bytes.data(), n);
  uint8_t ports[4] = {uint8_t(t.sport >> 8), uint8_t(t.sport), uint8_t(t.dport >> 8), uint8_t(t.dport)};
  mix(ports, 4);
  return size_t(h);
}

std::chrono::seconds TcpNat::timeoutOf(const Entry& e) const {
  if (e.state & kReset) return limits_.reset;
  if ((e.state & kClosed) == kClosed) return limits_.closing;
  if (e.state == kOpening) return limits_.opening;
  return limits_.idle;
}

void TcpNat::touch(uint16_t port, Entry& e, uint8_t flags, bool fromApp, Clock::time_point now) {
  if (flags & kRst) e.state |= kReset;
  if (flags & kFin) e.state |= fromApp ? kAppFin : kListenerFin;
  if (!fromApp && (flags & kSyn) && (flags & kAck) && e.state == kOpening) e.state = kOpen;
  e.last = now;
  lru_.splice(lru_.end(), lru_, e.lru);
  (void)port;
}

void TcpNat::eraseLocked(uint16_t port) {
  auto it = byPort_.find(port);
  if (it == byPort_.end()) return;
  byTuple_.erase(it->second.tuple);
  lru_.erase(it->second.lru);
  byPort_.erase(it);
}

std::optional<uint16_t> TcpNat::freePortLocked() {
  // Ports go round the whole range, so a port comes back only after every
  // other one was used: the listener's side of an old connection on it has
  // long left TIME_WAIT by then.
  constexpr uint32_t kRange = 65536 - kFirstPort;
  for (uint32_t i = 0; i < kRange; i++) {
    uint16_t p = uint16_t(next_);
    next_ = next_ == 65535 ? kFirstPort : next_ + 1;
    if (!byPort_.count(p)) return p;
  }
  return std::nullopt;
}

std::optional<uint16_t> TcpNat::fromApp(const Tuple& t, uint8_t flags, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = byTuple_.find(t);
  if (it != byTuple_.end()) {
    Entry& e = byPort_[it->second];
    // A new SYN on a tuple whose connection ended is a new connection: it
    // keeps the port (the app reuses its own port the same way).
    if ((flags & (kSyn | kAck)) == kSyn && (e.state & (kReset | kClosed)) != 0) e.state = kOpening;
    touch(it->second, e, flags, true, now);
    return it->second;
  }
  if ((flags & (kSyn | kAck | kRst)) != kSyn) return std::nullopt;
  if (byPort_.size() >= limits_.capacity) {
    // Make room: the oldest connection that is over, else one whose time is up.
    uint16_t victim = 0;
    bool found = false;
    for (uint16_t p : lru_) {
      const Entry& e = byPort_[p];
      if ((e.state & (kReset | kClosed)) != 0 || expired(e, now)) {
        victim = p;
        found = true;
        break;
      }
    }
    if (!found) return std::nullopt;
    eraseLocked(victim);
  }
  auto port = freePortLocked();
  if (!port) return std::nullopt;
  Entry& e = byPort_[*port];
  e.tuple = t;
  e.state = kOpening;
  e.last = now;
  e.lru = lru_.insert(lru_.end(), *port);
  byTuple_[t] = *port;
  return port;
}

std::optional<Tuple> TcpNat::fromListener(uint16_t port, uint8_t flags, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = byPort_.find(port);
  if (it == byPort_.end()) return std::nullopt;
  touch(port, it->second, flags, false, now);
  return it->second.tuple;
}

std::optional<Tuple> TcpNat::lookup(uint16_t port) const {
  std::lock_guard lock(mu_);
  auto it = byPort_.find(port);
  if (it == byPort_.end()) return std::nullopt;
  return it->second.tuple;
}

void TcpNat::sweep(Clock::time_point now) {
  std::lock_guard lock(mu_);
  // Entries are in the order of their last packet; the shortest timeout bounds
  // how far back an expired one can be.
  auto shortest = std::min({limits_.idle, limits_.closing, limits_.reset, limits_.opening});
  for (auto it = lru_.begin(); it != lru_.end();) {
    uint16_t p = *it++;
    const Entry& e = byPort_[p];
    if (now - e.last < shortest) break;
    if (expired(e, now)) eraseLocked(p);
  }
}

size_t TcpNat::size() const {
  std::lock_guard lock(mu_);
  return byPort_.size();
}

}  // namespace velkin::proxy::tun
