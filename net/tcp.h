// TCP: dialing with a connect time-out and a socket hook, a Stream over a TCP
// socket, and a listener.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "base/error.h"
#include "base/result.h"
#include "net/context.h"
#include "net/resolve.h"
#include "net/stream.h"

namespace velkin::net {

// Runs on every new socket before it connects or binds (for example to bind it
// to an interface). `family` is AF_INET or AF_INET6. An error aborts the attempt.
using SocketHook = std::function<base::Err(int fd, int family)>;

// Dials "tcp" to "host:port" and returns a stream, or an error. Callers that take
// a dial function use this shape (the HTTP client, subscription downloads, ...).
using DialFunc = std::function<Task<base::Result<StreamPtr>>(Ctx ctx, std::string network, std::string address)>;

class TcpStream : public Stream {
 public:
  explicit TcpStream(asio::ip::tcp::socket socket);
  // For a socket whose peer is known already (accepted or dialed): no lookup.
  TcpStream(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& remote);
  ~TcpStream() override;

  Task<base::Result<size_t>> ReadSome(asio::mutable_buffer buf) override;
  Task<base::Err> Write(asio::const_buffer buf) override;
  Task<base::Err> ShutdownWrite() override;
  void Close() override;
  asio::any_io_executor GetExecutor() override { return socket_.get_executor(); }
  // "host:port" of the peer, or empty when it is not known.
  std::string RemoteAddress() const override;

  asio::ip::tcp::socket& socket() { return socket_; }

 private:
  asio::ip::tcp::socket socket_;
  // Kept as an endpoint and put into text only when asked for (error texts):
  // formatting it for every connection cost more than the rest of accepting it.
  std::optional<asio::ip::tcp::endpoint> remote_;
};

struct DialOptions {
  // Bounds name resolution and connecting together; 0 leaves it to the context.
  std::chrono::milliseconds timeout{0};
  SocketHook hook;
  Family family = Family::Any;
  bool no_delay = true;
};

// Resolves the host and tries its addresses in order until one connects; the
// error of the first failed attempt is returned when none does. The stream is
// bound to the calling task's executor.
Task<base::Result<std::shared_ptr<TcpStream>>> DialTcp(Ctx ctx, std::string address, DialOptions opts = {});

// A DialFunc that dials TCP with these options (network must be "tcp").
DialFunc TcpDialer(DialOptions opts = {});

// Starts a connect on a non-blocking socket: 0 once connected, EINPROGRESS
// while the handshake is under way (then wait for writability and read
// SocketError), else the errno of the failure. Over loopback the handshake is
// usually done by the time connect() returns, so a zero-time poll settles it
// without a round through the run loop.
int StartConnect(int fd, const void* addr, size_t addr_len);

// The socket's pending error (SO_ERROR), 0 when there is none.
int SocketError(int fd);

struct ListenOptions {
  SocketHook hook;
  bool reuse_address = true;
  int backlog = 128;
};

// Opens `count` listening sockets on one address, one for each of `count`
// threads that accept on their own, so that a connection is served on the
// thread that accepted it. On Linux they are SO_REUSEPORT sockets on the same
// port, among which the kernel spreads new connections: each connection wakes
// one thread. Elsewhere (SO_REUSEPORT does not spread connections there) it is
// one socket and count-1 duplicates of its descriptor: every waiting thread is
// woken and one wins. Port 0 picks one free port for all. A port that anything
// listens on already, another such group included, fails with "address already
// in use". The hook runs on each socket before it binds. Returns non-blocking,
// close-on-exec descriptors that the caller owns. (A SO_REUSEPORT group can
// later be joined by another socket of the same user that sets the option too,
// which then gets a share of the connections.)
base::Result<std::vector<int>> ListenSockets(const asio::ip::tcp::endpoint& ep, size_t count,
                                             const ListenOptions& opts = {});

class TcpListener : public std::enable_shared_from_this<TcpListener> {
 public:
  // Listens on "host:port" (a literal address; port 0 picks a free one).
  static base::Result<std::shared_ptr<TcpListener>> Listen(std::string address, ListenOptions opts = {});

  // One listener per run-loop thread on the same address (ListenSockets), each
  // on its own thread's context, whose accepted streams stay on that context:
  // run one accept loop on each and no connection is handed between threads.
  // Those streams use the context's own executor, not a strand: one thread runs
  // each context, so the handlers of all its connections run one at a time.
  static base::Result<std::vector<std::shared_ptr<TcpListener>>> ListenEach(std::string address,
                                                                           ListenOptions opts = {});

  // The next connection; each accepted stream gets a strand of its own of the
  // next context in turn (for ListenEach listeners: the listener's own context). Use the listener from one task at a time; end that task's context to
  // stop waiting.
  Task<base::Result<std::shared_ptr<TcpStream>>> Accept();

  asio::ip::tcp::endpoint LocalEndpoint() const;
  // The listener's executor (a strand; for ListenEach listeners their thread's
  // context itself): run its accept loop there.
  asio::any_io_executor Executor() { return acceptor_.get_executor(); }
  uint16_t Port() const { return LocalEndpoint().port(); }
  // "127.0.0.1:port" style address for clients.
  std::string Address() const;
  // Closes the socket on the listener's strand, which ends a pending Accept:
  // at once when called there, else soon after (it is posted there), so it may
  // be called from any thread.
  void Close();

  // `home`: the context of accepted streams; null spreads them over all.
  explicit TcpListener(asio::ip::tcp::acceptor acceptor, asio::io_context* home = nullptr)
      : acceptor_(std::move(acceptor)), home_(home) {}

 private:
  asio::ip::tcp::acceptor acceptor_;
  asio::io_context* home_;
};

}  // namespace velkin::net
