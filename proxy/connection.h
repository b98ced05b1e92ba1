// Connections and what a running core shares among its inbounds, outbounds
// and the embedding program: the connection an inbound hands on, the outbound
// handler interface, the outbound manager, and the core's state (`Runtime`:
// loops, policy, counters, log, name resolution, routing).
#pragma once

#include <asio.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "net/browsertls/verify.h"
#include "proxy/address.h"
#include "proxy/config.h"
#include "proxy/log.h"
#include "proxy/router.h"
#include "proxy/stats.h"

namespace velkin::proxy {

// Every stream the core handles is a socket: TCP from the network, or one end
// of a local socket pair for connections the embedding program dials.
using Socket = asio::generic::stream_protocol::socket;
using Executor = asio::any_io_executor;
template <class T>
using Task = asio::awaitable<T>;

// One hop of a connection: the outbound it went to and the destination there.
struct OutboundRecord {
  std::string tag;
  Destination target;
};

struct Runtime;
class Connection;
using ConnectionPtr = std::shared_ptr<Connection>;

// A datagram between the client and one destination.
struct Datagram {
  Destination peer;  // destination (from the client) or source (to the client)
  std::vector<uint8_t> payload;
};

// The client side of a UDP flow: datagrams from the client to one
// destination, and answers back to it.
class PacketSide {
 public:
  virtual ~PacketSide() = default;
  // The next datagram from the client; null at the end of the flow.
  virtual Task<std::unique_ptr<Datagram>> receive() = 0;
  // Sends an answer to the client, as coming from `from`.
  virtual void send(const Destination& from, std::span<const uint8_t> payload) = 0;
  virtual void close() = 0;
};

// One connection (TCP) or flow (UDP) from an inbound, handed to outbounds.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // How the client side hears that the outbound reached the destination or
  // failed: the inbound answers its client (a SOCKS reply, "200 Connection
  // established", a 502), or a dialling caller is woken.
  using EstablishedFn = std::function<Task<void>(Connection&, Err)>;

  Connection(std::shared_ptr<Runtime> rt, Executor ex, std::string inboundTag, Destination dest);
  ~Connection();

  Network network() const { return dest_.network; }
  const std::string& inboundTag() const { return inboundTag_; }
  const Destination& destination() const { return dest_; }
  // Replaces the destination (a sniffed or fake DNS domain for its address).
  void setDestination(Destination d) { dest_ = std::move(d); }
  // UDP: a copy of the flow's first datagram, for sniffing before routing.
  std::vector<uint8_t> firstDatagram;
  // The hops so far; routing appends one with the outbound it chose. A handler
  // that forwards the connection rewrites the last record's tag.
  std::vector<OutboundRecord>& records() { return records_; }
  std::optional<IpAddr> sourceIp;
  uint16_t sourcePort = 0;

  // Ends the connection at once in both directions; nothing reaches the destination.
  void drop();

  // For outbounds.
  Executor executor() const { return ex_; }
  Runtime& runtime() const { return *rt_; }
  Socket* stream() { return stream_.get(); }  // TCP
  const Socket* clientStream() const { return stream_.get(); }
  PacketSide* packets() { return packets_.get(); }  // UDP
  // Reports the outcome of reaching the destination to the client side (once).
  Task<void> established(Err err);

  // For inbounds.
  void setStream(std::unique_ptr<Socket> s) { stream_ = std::move(s); }
  void setPackets(std::unique_ptr<PacketSide> p) { packets_ = std::move(p); }
  void onEstablished(EstablishedFn fn) { established_ = std::move(fn); }
  // Called if the connection ends without established() (dropped, lost).
  void onAbandoned(std::function<void()> fn) { abandoned_ = std::move(fn); }
  // The client may hear "connected" before the outbound has reached the
  // destination (its data waits in the socket meanwhile); a failure to connect
  // then ends the connection instead of a refusal. Decisions (blocked, no
  // outbound, dropped) are still answered as refusals.
  void allowEarlyReply() { earlyReply_ = true; }
  bool earlyReply() const { return earlyReply_; }
  // Bytes the client sent past its handshake; outbounds send them first.
  void setPrefix(std::string bytes) { prefix_ = std::move(bytes); }
  std::string takePrefix() { return std::move(prefix_); }

 private:
  std::shared_ptr<Runtime> rt_;
  Executor ex_;
  std::string inboundTag_;
  Destination dest_;
  std::vector<OutboundRecord> records_;
  std::unique_ptr<Socket> stream_;
  std::unique_ptr<PacketSide> packets_;
  EstablishedFn established_;
  std::function<void()> abandoned_;
  std::string prefix_;
  bool earlyReply_ = false;
  bool reported_ = false;
};

// An outbound: takes over each connection routed to its tag. Built-in
// protocols and handlers of the embedding program implement it alike.
class OutboundHandler {
 public:
  virtual ~OutboundHandler() = default;
  virtual std::string tag() const = 0;
  // Relays, hands on or drops the connection; must not block.
  virtual void dispatch(ConnectionPtr c) = 0;
};

// Outbounds by tag. Connections hold their outbound while they run, so
// removing one never cuts a connection that already started on it.
class OutboundManager {
 public:
  std::shared_ptr<OutboundHandler> find(std::string_view tag) const;
  // Adds or replaces the outbound under its tag.
  void put(std::shared_ptr<OutboundHandler> h);
  bool remove(std::string_view tag);
  std::vector<std::string> tags() const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<OutboundHandler>> byTag_;
};

// Name resolution for outbounds and routing. The core's DNS replaces the
// system resolver through this interface.
class Resolver {
 public:
  virtual ~Resolver() = default;
  // Addresses of `domain`; `family` 4 or 6 restricts them, 0 takes both.
  virtual Task<Result<std::vector<IpAddr>>> resolve(std::string domain, int family) = 0;
};

// The address of a socket endpoint (IPv4 or IPv6; others give no address).
Destination EndpointOf(const asio::generic::stream_protocol::endpoint& ep);

// Runs on each outbound socket before it connects: binds it to an interface
// (SO_BINDTODEVICE here; other systems plug their own in).
using SocketHook = std::function<Err(int fd, int family, const std::string& interface)>;
Err DefaultSocketHook(int fd, int family, const std::string& interface);

struct Runtime {
  // One single-threaded loop per thread; a connection lives on one loop for
  // its whole life, so its handlers never hop threads and need no strand.
  std::vector<asio::io_context*> loops;
  std::atomic<size_t> nextLoop{0};
  asio::io_context& mainLoop() { return *loops.front(); }
  Executor pickLoop() { return loops[nextLoop.fetch_add(1, std::memory_order_relaxed) % loops.size()]->get_executor(); }
  PolicyConfig policy;
  Logger log;
  Stats stats;
  bool countUplink = false;
  bool countDownlink = false;
  std::shared_ptr<Resolver> resolver;
  SocketHook socketHook;
  // Roots for outbounds with security "tls"; null: the system store.
  std::shared_ptr<const net::browsertls::TrustStore> tlsRoots;
  OutboundManager outbounds;
  std::shared_ptr<const Router> router;  // fixed for the life of the instance
  std::string defaultOutbound;           // tag of the first outbound of the configuration
  std::shared_ptr<OutboundHandler> dns;  // the core's DNS answering "dns" outbounds; none yet
  // The domain a fake DNS address stands for; unset without fake DNS.
  std::function<std::optional<std::string>(const IpAddr&)> fakeDomain;
  // Inbound tag -> its "sniffing" (only inbounds that have it enabled).
  std::unordered_map<std::string, InboundConfig::Sniffing> sniffing;
  std::function<std::optional<ProcessInfo>(const Connection&)> processOf;
  std::atomic<uint64_t> live{0};         // connections in flight

  // Chooses the outbound for a connection (appending its record) and hands it over.
  Task<void> route(ConnectionPtr c);
  // The counter for traffic through an outbound, or null when not counted.
  std::shared_ptr<TrafficCounter> counterFor(const std::string& tag);
};

}  // namespace velkin::proxy
