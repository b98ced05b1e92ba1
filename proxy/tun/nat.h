// The TCP translation table of the TUN inbound. A connection that an app opens
// through the TUN interface is handed to the kernel's own TCP: its packets are
// rewritten to come from the inbound's translation address and a port of this
// table, and to go to the inbound's listener; the listener's answers to that
// port are rewritten back. The table maps each app connection (its four-tuple)
// to its port and back, follows FIN and RST to forget a connection soon after
// it ends, and holds at most `capacity` connections.
//
// Thread-safe: the packet thread translates, the accepting loops look up.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "proxy/address.h"

namespace velkin::proxy::tun {

struct Tuple {
  IpAddr src, dst;
  uint16_t sport = 0, dport = 0;
  bool operator==(const Tuple&) const = default;
};

struct TupleHash {
  size_t operator()(const Tuple& t) const;
};

class TcpNat {
 public:
  using Clock = std::chrono::steady_clock;
  struct Limits {
    size_t capacity = 32768;
    std::chrono::seconds idle{600};       // no packet either way
    std::chrono::seconds closing{30};     // after both FINs (the last ACK and retransmissions)
    std::chrono::seconds reset{2};        // after a RST
    std::chrono::seconds opening{30};     // a SYN the listener never answered
  };
  static constexpr uint16_t kFirstPort = 1024;

  explicit TcpNat(Limits limits) : limits_(limits) {}
  TcpNat() : TcpNat(Limits{}) {}

  // A packet from an app with these flags: the port its connection uses here.
  // A SYN of a connection not in the table opens one (forgetting the oldest
  // connection that has ended when the table is full); any other packet of an
  // unknown connection, or a SYN when nothing can be forgotten, gets none.
  std::optional<uint16_t> fromApp(const Tuple& t, uint8_t flags, Clock::time_point now);
  // A packet from the listener to `port`: the app connection it answers.
  std::optional<Tuple> fromListener(uint16_t port, uint8_t flags, Clock::time_point now);
  // The app connection behind a port, for the listener's accepted socket.
  std::optional<Tuple> lookup(uint16_t port) const;
  // Forgets connections whose time is up.
  void sweep(Clock::time_point now);
  size_t size() const;

 private:
  enum State : uint8_t { kOpening, kOpen, kAppFin = 2, kListenerFin = 4, kClosed = 6, kReset = 8 };
  struct Entry {
    Tuple tuple;
    uint8_t state = kOpening;
    Clock::time_point last;
    std::list<uint16_t>::iterator lru;
  };
  std::chrono::seconds timeoutOf(const Entry& e) const;
  bool expired(const Entry& e, Clock::time_point now) const { return now - e.last >= timeoutOf(e); }
  void touch(uint16_t port, Entry& e, uint8_t flags, bool fromApp, Clock::time_point now);
  void eraseLocked(uint16_t port);
  std::optional<uint16_t> freePortLocked();

  Limits limits_;
  mutable std::mutex mu_;
  std::unordered_map<Tuple, uint16_t, TupleHash> byTuple_;
  std::unordered_map<uint16_t, Entry> byPort_;
  std::list<uint16_t> lru_;  // least recently used first
  uint32_t next_ = kFirstPort;
};

}  // namespace velkin::proxy::tun
