// Inbounds: listeners that accept clients, read their handshake and hand each
// connection to routing.
#pragma once

#include <chrono>
#include <list>
#include <memory>

#include "proxy/connection.h"

namespace velkin::proxy {

class Inbound {
 public:
  virtual ~Inbound() = default;
  // Binds; a taken port gives an error whose text contains "address already in use".
  virtual Err listen() = 0;
  // Starts accepting on every loop.
  virtual void serve() = 0;
  virtual uint16_t port() const = 0;
  // Stops accepting; safe from any thread while the loops run.
  virtual void close() = 0;
  // Releases the listening sockets; only while no loop runs.
  virtual void shutdown() = 0;
  // While set, new connections and flows are refused (the TUN inbound's part
  // of the kill switch); other inbounds ignore it.
  virtual void setBlocked(bool) {}
};

Result<std::unique_ptr<Inbound>> MakeInbound(const InboundConfig& cfg, std::shared_ptr<Runtime> rt);

class DeadlineWatch;

// Closes a socket when a handshake takes too long. Disarm it once the
// handshake is over; it must live on the socket's loop. The deadlines of a
// loop share one timer (DeadlineWatch), so arming one costs no timer update
// of its own.
class HandshakeDeadline {
 public:
  HandshakeDeadline(Executor ex, Socket* s, std::chrono::seconds limit);
  ~HandshakeDeadline() { disarm(); }
  HandshakeDeadline(const HandshakeDeadline&) = delete;
  HandshakeDeadline& operator=(const HandshakeDeadline&) = delete;
  void disarm();
  bool expired() const { return fired_; }

 private:
  friend class DeadlineWatch;
  Socket* socket_;
  std::chrono::steady_clock::time_point end_;
  std::chrono::seconds limit_;
  DeadlineWatch* watch_;
  std::list<HandshakeDeadline*>::iterator at_;
  bool armed_ = false;
  bool fired_ = false;
};

// Per-inbound services the protocol servers use.
struct InboundContext {
  std::shared_ptr<Runtime> rt;
  InboundConfig cfg;
  // Where clients reach the inbound when it listens on one address (every
  // accepted socket has it as its local address); no address on a wildcard.
  Destination local;
};

Task<void> ServeSocks(std::shared_ptr<InboundContext> ctx, std::unique_ptr<Socket> s, IpAddr peer, uint16_t peerPort);
Task<void> ServeHttp(std::shared_ptr<InboundContext> ctx, std::unique_ptr<Socket> s, IpAddr peer, uint16_t peerPort);

// Compares credentials in time that does not depend on where they differ.
bool AccountMatches(const std::vector<Account>& accounts, std::string_view user, std::string_view pass);

}  // namespace velkin::proxy
