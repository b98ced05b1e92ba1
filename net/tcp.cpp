#include "net/tcp.h"
#include "net/hostport.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <asio/dispatch.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/connect.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/format.h"
#include "net/errors.h"
#include "net/run.h"

namespace velkin::net {

namespace {
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

std::string EndpointText(const asio::ip::tcp::endpoint& ep) {
  return JoinHostPort(ep.address().to_string(), ep.port());
}

std::error_code LastError() { return std::error_code(errno, std::system_category()); }
}  // namespace

TcpStream::TcpStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
  std::error_code ec;
  if (!socket_.non_blocking()) socket_.non_blocking(true, ec);
  auto ep = socket_.remote_endpoint(ec);
  if (!ec) remote_ = ep;
}

TcpStream::TcpStream(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& remote)
    : socket_(std::move(socket)), remote_(remote) {
  std::error_code ec;
  if (!socket_.non_blocking()) socket_.non_blocking(true, ec);
}

std::string TcpStream::RemoteAddress() const { return remote_ ? EndpointText(*remote_) : std::string(); }

TcpStream::~TcpStream() { Close(); }

namespace {

// Whether the calling task has been cancelled (the fast paths below never
// suspend, so they look themselves).
Task<bool> Cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

}  // namespace

// Reads and writes first try the socket directly (it is non-blocking) and only
// wait through the reactor when it has nothing to give: a completed operation
// then costs no hand-off between run-loop threads.
Task<base::Result<size_t>> TcpStream::ReadSome(asio::mutable_buffer buf) {
  if (buf.size() == 0) co_return size_t{0};
  if (co_await Cancelled()) co_return SysError("read tcp " + RemoteAddress(), asio::error::operation_aborted);
  std::error_code fast;
  size_t got = socket_.read_some(buf, fast);
  if (!fast) co_return got;
  if (fast == asio::error::eof) co_return size_t{0};
  if (fast != asio::error::would_block && fast != asio::error::try_again)
    co_return SysError("read tcp " + RemoteAddress(), fast);
  auto [ec, n] = co_await socket_.async_read_some(buf, kTuple);
  if (ec == asio::error::eof) co_return size_t{0};
  if (ec) co_return SysError("read tcp " + RemoteAddress(), ec);
  co_return n;
}

Task<base::Err> TcpStream::Write(asio::const_buffer buf) {
  if (co_await Cancelled()) co_return SysError("write tcp " + RemoteAddress(), asio::error::operation_aborted);
  while (buf.size() > 0) {
    std::error_code fast;
    size_t put = socket_.write_some(buf, fast);
    if (fast == asio::error::would_block || fast == asio::error::try_again) break;
    if (fast) co_return SysError("write tcp " + RemoteAddress(), fast);
    buf += put;
  }
  if (buf.size() == 0) co_return nullptr;
  auto [ec, n] = co_await asio::async_write(socket_, buf, kTuple);
  (void)n;
  if (ec) co_return SysError("write tcp " + RemoteAddress(), ec);
  co_return nullptr;
}

Task<base::Err> TcpStream::ShutdownWrite() {
  std::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) co_return SysError("shutdown tcp " + RemoteAddress(), ec);
  co_return nullptr;
}

void TcpStream::Close() {
  std::error_code ec;
  socket_.close(ec);
}

namespace {

// Connects a non-blocking socket.
Task<std::error_code> Connect(asio::ip::tcp::socket& sock, const asio::ip::tcp::endpoint& ep) {
  int err = StartConnect(sock.native_handle(), ep.data(), ep.size());
  if (err == EINPROGRESS) {
    auto [ec] = co_await sock.async_wait(asio::ip::tcp::socket::wait_write, kTuple);
    if (ec) co_return ec;
    err = SocketError(sock.native_handle());  // a close while waiting leaves -1: EBADF
  }
  co_return std::error_code(err, std::system_category());
}

Task<base::Result<std::shared_ptr<TcpStream>>> DialImpl(std::string address, DialOptions opts, Ctx ctx) {
  auto hp = SplitHostPort(address);
  if (!hp.ok()) co_return SysError("dial tcp " + address, std::make_error_code(std::errc::invalid_argument));
  auto addrs = co_await Resolve(ctx, hp->host, {}, opts.family);
  if (!addrs.ok()) co_return addrs.error();
  auto ex = co_await asio::this_coro::executor;
  base::Err first;
  for (const auto& a : *addrs) {
    asio::ip::tcp::endpoint ep(a, hp->port);
    auto op = [&ep] { return "dial tcp " + EndpointText(ep); };
    asio::ip::tcp::socket sock(ex);
    std::error_code ec;
    sock.open(ep.protocol(), ec);
    if (!ec) sock.non_blocking(true, ec);
    if (ec) {
      if (!first) first = SysError(op(), ec);
      continue;
    }
    if (opts.hook) {
      if (auto e = opts.hook(sock.native_handle(), ep.protocol().family())) {
        if (!first) first = base::Errorf("%s: socket hook: %w", op(), e);
        continue;
      }
    }
    if (auto cec = co_await Connect(sock, ep)) {
      if (!first) first = SysError(op(), cec);
      if (ctx->done()) break;
      continue;
    }
    if (opts.no_delay) sock.set_option(asio::ip::tcp::no_delay(true), ec);
    co_return std::make_shared<TcpStream>(std::move(sock), ep);
  }
  co_return first;
}

// A literal address, tried without waiting: the socket, or the error of the
// attempt, or a socket whose handshake is still under way (`pending`). Over
// loopback a connect settles at once, and then a dial needs no lookup, no
// deadline and no cancellation, which together cost more than the connect's
// own system calls.
struct Attempt {
  std::optional<asio::ip::tcp::socket> sock;
  asio::ip::tcp::endpoint ep;
  base::Err err;
  bool pending = false;
};

std::optional<Attempt> TryLiteral(const std::string& address, const DialOptions& opts,
                                  const asio::any_io_executor& ex) {
  auto hp = SplitHostPort(address);
  if (!hp.ok()) return std::nullopt;
  std::error_code ec;
  auto ip = asio::ip::make_address(hp->host, ec);
  if (ec || (opts.family == Family::V4 && !ip.is_v4()) || (opts.family == Family::V6 && !ip.is_v6()))
    return std::nullopt;
  Attempt a;
  a.ep = asio::ip::tcp::endpoint(ip, hp->port);
  auto op = [&a] { return "dial tcp " + EndpointText(a.ep); };
  asio::ip::tcp::socket sock(ex);
  sock.open(a.ep.protocol(), ec);
  if (!ec) sock.non_blocking(true, ec);
  if (ec) {
    a.err = SysError(op(), ec);
    return a;
  }
  if (opts.hook) {
    if (auto e = opts.hook(sock.native_handle(), a.ep.protocol().family())) {
      a.err = base::Errorf("%s: socket hook: %w", op(), e);
      return a;
    }
  }
  int err = StartConnect(sock.native_handle(), a.ep.data(), a.ep.size());
  if (err != 0 && err != EINPROGRESS) {
    a.err = SysError(op(), std::error_code(err, std::system_category()));
    return a;
  }
  a.pending = err == EINPROGRESS;
  if (!a.pending && opts.no_delay) sock.set_option(asio::ip::tcp::no_delay(true), ec);
  a.sock.emplace(std::move(sock));
  return a;
}

// The rest of a connect that TryLiteral started.
Task<base::Result<std::shared_ptr<TcpStream>>> FinishConnect(asio::ip::tcp::socket& sock, asio::ip::tcp::endpoint ep,
                                                              bool no_delay) {
  auto [ec] = co_await sock.async_wait(asio::ip::tcp::socket::wait_write, kTuple);
  int err = ec ? 0 : SocketError(sock.native_handle());  // a close while waiting leaves -1: EBADF
  if (ec) co_return SysError("dial tcp " + EndpointText(ep), ec);
  if (err != 0) co_return SysError("dial tcp " + EndpointText(ep), std::error_code(err, std::system_category()));
  std::error_code ignored;
  if (no_delay) sock.set_option(asio::ip::tcp::no_delay(true), ignored);
  co_return std::make_shared<TcpStream>(std::move(sock), ep);
}

base::Result<std::shared_ptr<TcpStream>> DialError(const std::string& address, base::Result<std::shared_ptr<TcpStream>> r) {
  if (!r.ok() && base::Is(r.error(), DeadlineExceeded()))
    return base::Errorf("dial tcp %s: i/o timeout: %w", address, r.error());
  if (!r.ok() && base::Is(r.error(), Canceled())) return base::Errorf("dial tcp %s: %w", address, r.error());
  return r;
}

}  // namespace

Task<base::Result<std::shared_ptr<TcpStream>>> DialTcp(Ctx ctx, std::string address, DialOptions opts) {
  if (auto e = ctx->err()) co_return DialError(address, e);
  if (auto a = TryLiteral(address, opts, co_await asio::this_coro::executor)) {
    if (a->err) co_return a->err;
    if (!a->pending) co_return std::make_shared<TcpStream>(std::move(*a->sock), a->ep);
    Ctx wait_ctx = opts.timeout.count() > 0 ? WithTimeout(ctx, opts.timeout) : ctx;
    co_return DialError(address, co_await Run(wait_ctx, FinishConnect(*a->sock, a->ep, opts.no_delay)));
  }
  Ctx dial_ctx = opts.timeout.count() > 0 ? WithTimeout(ctx, opts.timeout) : ctx;
  co_return DialError(address, co_await Run(dial_ctx, DialImpl(address, opts, dial_ctx)));
}

int StartConnect(int fd, const void* addr, size_t addr_len) {
  if (::connect(fd, static_cast<const sockaddr*>(addr), static_cast<socklen_t>(addr_len)) == 0) return 0;
  // An interrupted connect goes on in the background, like one in progress.
  if (errno != EINPROGRESS && errno != EINTR) return errno;
  pollfd p{fd, POLLOUT, 0};
  if (::poll(&p, 1, 0) != 1) return EINPROGRESS;
  return SocketError(fd);
}

int SocketError(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

DialFunc TcpDialer(DialOptions opts) {
  return [opts](Ctx ctx, std::string network, std::string address) -> Task<base::Result<StreamPtr>> {
    if (network != "tcp" && network != "tcp4" && network != "tcp6")
      co_return base::Errorf("dial %s %s: unsupported network", network, address);
    DialOptions o = opts;
    if (network == "tcp4") o.family = Family::V4;
    if (network == "tcp6") o.family = Family::V6;
    auto r = co_await DialTcp(ctx, address, o);
    if (!r.ok()) co_return r.error();
    co_return StreamPtr(*r);
  };
}

namespace {

base::Result<asio::ip::tcp::endpoint> ListenEndpoint(const std::string& address) {
  auto hp = SplitHostPort(address);
  if (!hp.ok()) return hp.error();
  std::error_code ec;
  auto addr = hp->host.empty() ? asio::ip::address(asio::ip::address_v6::any())
                               : asio::ip::make_address(hp->host, ec);
  if (ec) return SysError("listen tcp " + address, ec);
  return asio::ip::tcp::endpoint(addr, hp->port);
}

// Accepted sockets send without delay. Linux copies the option from the
// listening socket to every socket it accepts, which saves a system call per
// connection; elsewhere Accept sets it on each.
base::Err SetListenerNoDelay(int fd, const std::string& op) {
#if defined(__linux__)
  int one = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) return SysError(op, LastError());
#else
  (void)fd;
  (void)op;
#endif
  return nullptr;
}

// Descriptors closed on every early return.
struct Descriptors {
  std::vector<int> fds;
  ~Descriptors() {
    for (int fd : fds) ::close(fd);
  }
  std::vector<int> release() { return std::exchange(fds, {}); }
};

}  // namespace

base::Result<std::vector<int>> ListenSockets(const asio::ip::tcp::endpoint& ep, size_t count,
                                             const ListenOptions& opts) {
  std::string op = "listen tcp " + EndpointText(ep);
  if (count == 0) count = 1;
#if defined(__linux__)
  const size_t spread = count;  // separate sockets
#else
  const size_t spread = 1;
#endif
  Descriptors out;
  asio::ip::tcp::endpoint at = ep;
  const int family = at.protocol().family();
#if defined(__linux__)
  if (spread > 1 && at.port() != 0) {
    // A port that another SO_REUSEPORT group of this user listens on (another
    // server of this process, say) would be joined silently and its connections
    // shared: check first with a plain socket, which any listener on the port
    // refuses. (Port 0 never picks such a port.)
    Descriptors probe;
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return SysError(op, LastError());
    probe.fds.push_back(fd);
    if (opts.hook) {
      if (auto e = opts.hook(fd, family)) return base::Errorf("%s: socket hook: %w", op, e);
    }
    int one = 1;
    if (opts.reuse_address) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, at.data(), static_cast<socklen_t>(at.size())) != 0) return SysError(op, LastError());
  }
#endif
  for (size_t i = 0; i < spread; ++i) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return SysError(op, LastError());
    out.fds.push_back(fd);
    if (opts.hook) {
      if (auto e = opts.hook(fd, family)) return base::Errorf("%s: socket hook: %w", op, e);
    }
    int one = 1;
    if (opts.reuse_address && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
      return SysError(op, LastError());
#if defined(__linux__)
    if (spread > 1 && ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
      return SysError(op, LastError());
#endif
    if (::bind(fd, at.data(), static_cast<socklen_t>(at.size())) != 0) return SysError(op, LastError());
    if (auto e = SetListenerNoDelay(fd, op)) return e;
    if (::listen(fd, opts.backlog) != 0) return SysError(op, LastError());
    if (i == 0) {
      // The others join the port the first one got.
      sockaddr_storage bound{};
      socklen_t len = sizeof bound;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) return SysError(op, LastError());
      asio::ip::tcp::endpoint got;
      std::memcpy(got.data(), &bound, std::min<size_t>(len, got.capacity()));
      at.port(got.port());
    }
  }
  for (size_t i = spread; i < count; ++i) {
    int fd = ::fcntl(out.fds.front(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return SysError(op, LastError());
    out.fds.push_back(fd);
  }
  return out.release();
}

base::Result<std::shared_ptr<TcpListener>> TcpListener::Listen(std::string address, ListenOptions opts) {
  auto ep = ListenEndpoint(address);
  if (!ep.ok()) return ep.error();
  std::string op = "listen tcp " + address;
  std::error_code ec;
  asio::ip::tcp::acceptor acc(NewStrand());
  acc.open(ep->protocol(), ec);
  if (ec) return SysError(op, ec);
  if (opts.hook) {
    if (auto e = opts.hook(acc.native_handle(), ep->protocol().family()))
      return base::Errorf("%s: socket hook: %w", op, e);
  }
  if (opts.reuse_address) acc.set_option(asio::socket_base::reuse_address(true), ec);
  acc.bind(*ep, ec);
  if (ec) return SysError(op, ec);
  if (auto e = SetListenerNoDelay(acc.native_handle(), op)) return e;
  acc.listen(opts.backlog, ec);
  if (ec) return SysError(op, ec);
  return std::make_shared<TcpListener>(std::move(acc));
}

base::Result<std::vector<std::shared_ptr<TcpListener>>> TcpListener::ListenEach(std::string address,
                                                                               ListenOptions opts) {
  auto ep = ListenEndpoint(address);
  if (!ep.ok()) return ep.error();
  auto fds = ListenSockets(*ep, LoopCount(), opts);
  if (!fds.ok()) return fds.error();
  Descriptors left{std::move(*fds)};
  std::vector<std::shared_ptr<TcpListener>> out;
  for (size_t i = 0; i < left.fds.size(); ++i) {
    asio::io_context& home = IoContextAt(i);
    // The context's own executor, not a strand of it: one thread runs the
    // context, so the accept loop's handlers already run one at a time, and a
    // strand cost a lock and a hand-off per accepted connection.
    asio::ip::tcp::acceptor acc(home.get_executor());
    std::error_code ec;
    acc.assign(ep->protocol(), left.fds[i], ec);
    if (ec) return SysError("listen tcp " + address, ec);
    left.fds[i] = -1;
    out.push_back(std::make_shared<TcpListener>(std::move(acc), &home));
  }
  left.fds.clear();
  return out;
}

Task<base::Result<std::shared_ptr<TcpStream>>> TcpListener::Accept() {
  // (A local, not a ?: inside the co_await: g++ 12 destroys such temporaries twice.)
  // A ListenEach listener's streams run on its thread's context itself: one
  // thread runs it, so their handlers already run one at a time, and a strand
  // per connection cost a lock, two allocations and a hop for every handler
  // (about 5 us of CPU per relayed SOCKS5 connection).
  asio::any_io_executor ex;
  if (home_) {
    ex = home_->get_executor();
  } else {
    ex = NewStrand();
  }
  asio::ip::tcp::endpoint peer;
  auto [ec, sock] = co_await acceptor_.async_accept(ex, peer, kTuple);
  if (ec) co_return SysError("accept tcp " + Address(), ec);
#if !defined(__linux__)
  std::error_code ignored;
  sock.set_option(asio::ip::tcp::no_delay(true), ignored);
#endif
  co_return std::make_shared<TcpStream>(std::move(sock), peer);
}

asio::ip::tcp::endpoint TcpListener::LocalEndpoint() const {
  std::error_code ec;
  return acceptor_.local_endpoint(ec);
}

std::string TcpListener::Address() const { return EndpointText(LocalEndpoint()); }

void TcpListener::Close() {
  auto self = weak_from_this().lock();
  if (!self) {  // not shared: only its owner can be using it
    std::error_code ec;
    acceptor_.close(ec);
    return;
  }
  asio::dispatch(acceptor_.get_executor(), [self] {
    std::error_code ec;
    self->acceptor_.close(ec);
  });
}

}  // namespace velkin::net
