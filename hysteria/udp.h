// UDP sessions over the connection's datagrams: every datagram is one UDP message
// (session ID, packet ID, fragment, address, payload); messages larger than a
// datagram are fragmented and reassembled per session.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "base/result.h"
#include "hysteria/frames.h"
#include "net/run_loop.h"

namespace velkin::hysteria {

// What the sessions send and receive through (the QUIC connection's datagrams).
class DatagramConn {
 public:
  virtual ~DatagramConn() = default;
  virtual Err SendDatagram(std::string payload) = 0;
  virtual net::Task<Result<std::string>> ReceiveDatagram() = 0;
  virtual size_t maxDatagramSize() const = 0;
};

struct UDPDatagram {
  std::string payload;
  std::string from;  // "host:port" as the server wrote it
};

class UDPSession;

// Owns the receive loop of one connection and hands each message to its session.
// Everything runs on `strand`.
class UDPMux : public std::enable_shared_from_this<UDPMux> {
 public:
  static std::shared_ptr<UDPMux> New(std::shared_ptr<DatagramConn> conn, asio::any_io_executor strand);
  ~UDPMux();

  // A new session with the next free ID.
  net::Task<Result<std::shared_ptr<UDPSession>>> NewSession();
  void Close();

  struct State;

 private:
  UDPMux() = default;
  std::shared_ptr<State> st_;
};

class UDPSession {
 public:
  ~UDPSession();
  // Sends `payload` to `target` ("host:port"), fragmented when needed.
  net::Task<Err> Send(std::string payload, std::string target);
  // The next whole datagram from the server.
  net::Task<Result<UDPDatagram>> Receive();
  void Close();
  uint32_t id() const { return id_; }

  UDPSession(std::shared_ptr<UDPMux::State> st, uint32_t id) : st_(std::move(st)), id_(id) {}

 private:
  std::shared_ptr<UDPMux::State> st_;
  uint32_t id_;
};

}  // namespace velkin::hysteria
