// The packet sockets under the QUIC connection. The connection reads and writes a
// PacketConn; what is under it decides where packets really go: one UDP socket,
// Salamander around any conn, or a hopping conn that changes socket and server
// port every interval while the connection keeps seeing one stable peer address.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <string>

#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include "base/result.h"
#include "hysteria/config.h"
#include "hysteria/salamander.h"
#include "hysteria/strand.h"
#include "net/udp.h"

namespace velkin::hysteria {

// All calls come from one strand (the connection's); one read and one write may
// be in flight at a time. Close may come from any thread.
class PacketConn {
 public:
  virtual ~PacketConn() = default;
  virtual net::Task<Result<net::Datagram>> ReadFrom(asio::mutable_buffer buf) = 0;
  virtual net::Task<Err> WriteTo(asio::const_buffer buf, asio::ip::udp::endpoint to) = 0;
  // Sends the packets laid back to back in `buf`, each `seg` bytes but the last
  // (which may be shorter), in as few system calls as the socket allows. This
  // default sends them one by one.
  virtual net::Task<Err> WriteBatch(asio::const_buffer buf, size_t seg, asio::ip::udp::endpoint to);
  virtual void Close() = 0;
};
using PacketConnPtr = std::shared_ptr<PacketConn>;

// One UDP socket from `listen` (or a plain one on all addresses).
Result<PacketConnPtr> ListenPacket(const ListenUDPFunc& listen);
PacketConnPtr WrapSocket(std::shared_ptr<net::UdpSocket> socket);

// Salamander around `inner`: every packet written gets a fresh salt; packets read
// that are shorter than a salt are dropped.
PacketConnPtr WithSalamander(PacketConnPtr inner, Salamander s);

// Moves among the ports of `addr` every `interval`, each time on a new socket from
// `listen`. The socket it leaves keeps receiving for one more interval: the
// server goes on answering the old address until our first packet from the new
// one reaches it, and what it sends meanwhile (acknowledgements, path challenges,
// connection ID retirements) must not be lost at every hop. Writes to any address
// go to the current port; reads report the peer as `peer()`. `wrap` (may be
// empty) goes around every new socket, e.g. Salamander.
class HoppingConn : public PacketConn, public std::enable_shared_from_this<HoppingConn> {
 public:
  using WrapFunc = std::function<PacketConnPtr(PacketConnPtr)>;
  static Result<std::shared_ptr<HoppingConn>> New(HopAddress addr, std::chrono::milliseconds interval,
                                                  ListenUDPFunc listen, WrapFunc wrap, asio::any_io_executor strand);
  ~HoppingConn() override;

  net::Task<Result<net::Datagram>> ReadFrom(asio::mutable_buffer buf) override;
  net::Task<Err> WriteTo(asio::const_buffer buf, asio::ip::udp::endpoint to) override;
  net::Task<Err> WriteBatch(asio::const_buffer buf, size_t seg, asio::ip::udp::endpoint to) override;
  void Close() override;

  // The stable address the connection talks to: the first port of the set.
  asio::ip::udp::endpoint peer() const { return peer_; }
  uint16_t currentPort() const { return port_.load(); }
  int hops() const { return hops_.load(); }
  // Moves to another port now, as the interval's timer does, and starts the
  // next interval from here; on the connection's strand (at once when called
  // there). For schedules of its user's own, and for tests that must not
  // count on the timer.
  void HopNow();

 private:
  HoppingConn(HopAddress addr, std::chrono::milliseconds interval, ListenUDPFunc listen, WrapFunc wrap,
              asio::any_io_executor strand);
  Err openSocket();  // on the strand
  void hop();        // on the strand
  void armTimer();
  // Reads `conn` until it is closed, into inbox_ (on the strand).
  static net::Task<void> readLoop(std::weak_ptr<HoppingConn> self, PacketConnPtr conn);

  HopAddress addr_;
  std::chrono::milliseconds interval_;
  ListenUDPFunc listen_;
  WrapFunc wrap_;
  asio::any_io_executor strand_;
  asio::steady_timer timer_;
  asio::ip::udp::endpoint peer_;
  PacketConnPtr current_;   // on the strand
  PacketConnPtr previous_;  // on the strand: still receiving until the next hop
  // Datagrams read from either socket, waiting for ReadFrom (on the strand).
  std::deque<std::string> inbox_;
  Err read_err_;  // a failure of the current socket, for ReadFrom
  std::unique_ptr<Signal> arrived_;
  std::atomic<uint16_t> port_{0};
  std::atomic<int> hops_{0};
  std::atomic<bool> closed_{false};
};

}  // namespace velkin::hysteria
