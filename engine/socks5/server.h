// A small SOCKS5 server (CONNECT and UDP ASSOCIATE; no BIND) that hands every
// accepted connection and UDP association to a Backend. It runs on the shared run
// loop; each client connection is served on the run-loop thread that accepted it, with
// tasks of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "net/context.h"
#include "net/stream.h"
#include "net/tcp.h"

namespace velkin::socks5 {

using base::Err;
using base::Result;

// The package's protocol-violation error: "socks5: protocol error".
const base::Err& ErrProtocol();

struct UDPPacket {
  std::string payload;
  std::string from;  // the sender's address, "host:port"
};

// One UDP association on the backend's side. Send and Receive are called from the
// association's executor (its connection's thread), one of each in flight at a time; Close may be called
// from any thread and makes a pending Receive fail.
class UDPSession {
 public:
  virtual ~UDPSession() = default;
  // `payload` is the session's own copy.
  virtual net::Task<Err> Send(std::string payload, std::string target) = 0;
  // Waits for the next datagram.
  virtual net::Task<Result<UDPPacket>> Receive() = 0;
  virtual void Close() = 0;
};

// Opens the outgoing side of connections and associations. The context ends when
// the client's connection does or the server closes.
class Backend {
 public:
  virtual ~Backend() = default;
  // `target` is "host:port" (IPv6 hosts in brackets).
  virtual net::Task<Result<net::StreamPtr>> DialTCP(net::Ctx ctx, std::string target) = 0;
  virtual net::Task<Result<std::shared_ptr<UDPSession>>> NewUDP(net::Ctx ctx) = 0;
};

// Whether a UDP association takes datagrams from this sender: only loopback
// senders (IPv4-mapped ones too) may use it.
bool acceptsUDPFrom(const asio::ip::address& sender);

class Server {
 public:
  std::string User;  // empty: no authentication
  std::string Pass;  // used only with a user name
  std::shared_ptr<socks5::Backend> Backend;
  // Receives every error of the backend (dial, new UDP session, UDP send); may be
  // called from any run-loop thread at the same time.
  std::function<void(const Err&)> OnError;
  // Limit for method selection, authentication and the request together.
  std::chrono::milliseconds HandshakeTimeout{std::chrono::seconds(10)};

  Server() = default;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();  // closes

  // Opens the listener ("127.0.0.1:0") and starts serving; nothing runs on error.
  Err Listen(const std::string& address);
  // The listener's address (the port chosen by Listen).
  asio::ip::tcp::endpoint Addr() const;
  // Accepts put off because the process was out of descriptors or memory
  // (each is tried again after 100 ms while the connection waits).
  uint64_t AcceptsPutOff() const;
  // Ends every connection and relay and returns once all of them have finished.
  // Blocks: never call it on a run-loop thread. Idempotent.
  Err Close();

  // State shared with the running tasks, which may outlive a call of Close by the
  // time their last handler returns.
  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  asio::ip::tcp::endpoint addr_;
};

}  // namespace velkin::socks5
