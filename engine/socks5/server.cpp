#include "engine/socks5/server.h"

#include <algorithm>
#include <array>
#include <map>
#include <tuple>
#include <cstring>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/format.h"
#include "engine/socks5/codec.h"
#include "net/errors.h"
#include "net/resolve.h"
#include "net/run.h"
#include "net/runtime.h"
#include "net/splice.h"
#include "net/udp.h"

namespace velkin::socks5 {

using namespace asio::experimental::awaitable_operators;
using net::Task;

namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
// Per direction of a CONNECT relay, taken when the first bytes arrive.
constexpr size_t kRelayBuffer = 64 * 1024;
constexpr size_t kUDPBuffer = 65535;

std::string endpointText(const asio::ip::address& a, uint16_t port) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return net::JoinHostPort(asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string(), port);
  }
  return net::JoinHostPort(a.to_string(), port);
}


// Awaits `op` on the executor `ex`: directly when it is the current one, else by
// running it there (a stream is only ever used from its own executor).
template <class T>
Task<T> on(asio::any_io_executor ex, Task<T> op) {
  return net::OnExecutor(std::move(ex), std::move(op));
}

}  // namespace

bool acceptsUDPFrom(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).is_loopback();
  return a.is_loopback();
}

namespace {

// I/O on TCP streams without a round through the run loop's queue when the socket
// is ready: a non-blocking attempt first, a readiness wait only when it would
// block. Handing every ready completion to the queue wakes another loop thread
// for each step of a short exchange; that dominated the cost of a connection.
// Other streams use their own interface.
void makeNonBlocking(net::Stream& s) {
  auto* t = dynamic_cast<net::TcpStream*>(&s);
  if (t && !t->socket().non_blocking()) {  // TcpStream sets it already: no second ioctl
    std::error_code ec;
    t->socket().non_blocking(true, ec);
  }
}

bool wouldBlock(const std::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// (The fallbacks are the stream's own asynchronous operations, which retry the
// system call before they wait, so no readiness edge is ever missed.)
Task<Result<size_t>> readSome(net::Stream& s, asio::mutable_buffer b) {
  auto* t = dynamic_cast<net::TcpStream*>(&s);
  if (t && t->socket().non_blocking()) {
    std::error_code ec;
    size_t n = t->socket().read_some(b, ec);
    if (!ec) co_return n;
    if (ec == asio::error::eof) co_return size_t{0};
    if (!wouldBlock(ec)) co_return net::SysError("read tcp " + t->RemoteAddress(), ec);
    // Straight to the reactor: the stream's own ReadSome would try once more first.
    std::tie(ec, n) = co_await t->socket().async_read_some(b, kTuple);
    if (!ec) co_return n;
    if (ec == asio::error::eof) co_return size_t{0};
    co_return net::SysError("read tcp " + t->RemoteAddress(), ec);
  }
  co_return co_await s.ReadSome(b);
}

Task<Err> writeAll(net::Stream& s, asio::const_buffer b) {
  auto* t = dynamic_cast<net::TcpStream*>(&s);
  if (t && t->socket().non_blocking()) {
    std::error_code ec;
    size_t n = t->socket().write_some(b, ec);
    if (ec && !wouldBlock(ec)) co_return net::SysError("write tcp " + t->RemoteAddress(), ec);
    if (!ec) b += n;
    if (b.size() == 0) co_return nullptr;
  }
  co_return co_await s.Write(b);
}

// Waits until the stream has data (or has ended) without taking a buffer: a
// one-byte peek, which like every receive retries before it waits.
Task<bool> awaitData(net::TcpStream& t) {
  uint8_t probe;
  auto [ec, n] = co_await t.socket().async_receive(asio::buffer(&probe, 1), asio::socket_base::message_peek, kTuple);
  (void)n;
  co_return !ec || ec == asio::error::eof;
}

struct Request {
  uint8_t command = 0;
  std::string target;
  std::string early;  // bytes the client sent after the request
};

}  // namespace

struct Server::Shared {
  std::string user, pass;
  std::shared_ptr<socks5::Backend> backend;
  std::function<void(const Err&)> onError;
  std::chrono::milliseconds handshakeTimeout;
  // One per run-loop thread, each with its own accept loop: a connection is
  // served on the thread that accepted it.
  std::vector<std::shared_ptr<net::TcpListener>> listeners;
  net::Ctx ctx = net::WithCancel(net::Background());

  std::mutex mu;
  std::condition_variable idle;
  int running = 0;  // the accept loops, the handshake watch and every connection handler
  bool closed = false;

  // Connections still in their handshake, by deadline. One watch task closes
  // those that overstay, so a connection costs no timer of its own.
  struct Handshaking {
    std::weak_ptr<net::TcpStream> conn;
    asio::any_io_executor ex;
  };
  std::mutex watchMu;
  std::multimap<net::Clock::time_point, Handshaking> handshaking;

  void report(const Err& e) {
    if (onError && e) onError(e);
  }
  void finished() {
    std::lock_guard lock(mu);
    if (--running == 0) idle.notify_all();
  }
};

namespace {

using Shared = Server::Shared;

// Registers a connection with the handshake watch for as long as it lives.
class HandshakeDeadline {
 public:
  HandshakeDeadline(Shared& sh, const std::shared_ptr<net::TcpStream>& conn, asio::any_io_executor ex) : sh_(sh) {
    std::lock_guard lock(sh_.watchMu);
    it_ = sh_.handshaking.emplace(net::Clock::now() + sh_.handshakeTimeout, Shared::Handshaking{conn, std::move(ex)});
  }
  ~HandshakeDeadline() {
    std::lock_guard lock(sh_.watchMu);
    if (it_ != sh_.handshaking.end()) sh_.handshaking.erase(it_);
  }
  HandshakeDeadline(const HandshakeDeadline&) = delete;
  HandshakeDeadline& operator=(const HandshakeDeadline&) = delete;

 private:
  Shared& sh_;
  std::multimap<net::Clock::time_point, Shared::Handshaking>::iterator it_;
};

// Closes connections whose handshake overstays its limit. It wakes at the
// earliest deadline, but no more often than a tenth of the limit; a connection
// added later always has a later deadline than every one already waiting.
Task<void> watchHandshakes(std::shared_ptr<Shared> sh) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  auto tick = std::clamp<net::Clock::duration>(sh->handshakeTimeout / 10, std::chrono::milliseconds(5),
                                               std::chrono::milliseconds(250));
  while (!sh->ctx->done()) {
    auto now = net::Clock::now();
    auto next = now + sh->handshakeTimeout;
    {
      std::lock_guard lock(sh->watchMu);
      for (auto it = sh->handshaking.begin(); it != sh->handshaking.end() && it->first <= now;) {
        asio::post(it->second.ex, [weak = it->second.conn] {
          if (auto c = weak.lock()) c->Close();
        });
        // Leave the entry to its connection, which removes it; only stop watching it.
        it->second.conn.reset();
        ++it;
      }
      for (const auto& [deadline, h] : sh->handshaking) {
        if (!h.conn.expired()) {
          next = deadline;
          break;
        }
      }
    }
    timer.expires_at(std::max(next, now + tick));
    auto [ec] = co_await timer.async_wait(kTuple);
    if (ec) break;
  }
}

Task<Result<Request>> handshake(Shared& sh, net::TcpStream& conn) {
  Handshake hs(sh.user, sh.pass);
  std::array<uint8_t, 1024> buf;  // more than a whole message, so a read always has room
  static_assert(sizeof(buf) > Handshake::kMaxMessage);
  size_t have = 0;
  std::string reply;
  // Every round consumes at least one byte of a bounded handshake; the deadline
  // bounds the time.
  for (int round = 0; round < 4096; ++round) {
    auto n = co_await readSome(conn, asio::buffer(buf.data() + have, buf.size() - have));
    if (!n) co_return n.error();
    if (*n == 0) co_return net::EofError("socks5 handshake", true);
    have += *n;
    size_t used = hs.Feed(Bytes(buf.data(), have), reply);
    if (!reply.empty()) {
      if (Err e = co_await writeAll(conn, asio::buffer(reply))) co_return e;
      reply.clear();
    }
    std::memmove(buf.data(), buf.data() + used, have - used);
    have -= used;
    if (hs.state() == Handshake::State::Closed) co_return ErrProtocol();
    if (hs.state() == Handshake::State::Done) {
      co_return Request{hs.command(), hs.target(), std::string(reinterpret_cast<char*>(buf.data()), have)};
    }
  }
  co_return ErrProtocol();
}

// Copies until the source ends, then half-closes the destination (or closes it
// when it cannot half-close). The buffer is taken only once data arrives, so an
// idle relay holds none.
Task<void> copy(net::StreamPtr src, net::StreamPtr dst) {
  auto srcEx = src->GetExecutor();
  auto dstEx = dst->GetExecutor();
  auto here = co_await asio::this_coro::executor;
  bool local = srcEx == here && dstEx == here;
  std::unique_ptr<uint8_t[]> buf;
  auto* tcp = dynamic_cast<net::TcpStream*>(src.get());
  auto* tcpDst = dynamic_cast<net::TcpStream*>(dst.get());
  // Between two plain sockets of this executor the kernel moves the bytes itself.
  bool spliced = local && tcp && tcpDst && net::CanSplice() && tcp->socket().non_blocking() &&
                 tcpDst->socket().non_blocking();
  if (spliced) co_await net::SplicePump(tcp->socket(), tcpDst->socket());
  for (int chunk = 1; !spliced; ++chunk) {
    if (!buf) {
      if (tcp && srcEx == here && !co_await awaitData(*tcp)) break;
      buf.reset(new uint8_t[kRelayBuffer]);
    }
    // (No co_await inside ?: — g++ 12 mishandles the temporaries there.)
    Result<size_t> n = size_t{0};
    if (local) {
      n = co_await readSome(*src, asio::buffer(buf.get(), kRelayBuffer));
    } else {
      n = co_await on(srcEx, src->ReadSome(asio::buffer(buf.get(), kRelayBuffer)));
    }
    if (!n || *n == 0) break;
    Err e;
    if (local) {
      e = co_await writeAll(*dst, asio::buffer(buf.get(), *n));
    } else {
      e = co_await on(dstEx, dst->Write(asio::buffer(buf.get(), *n)));
    }
    if (e) break;
    // A source that never runs dry must not keep the loop thread to itself.
    if (chunk % 16 == 0) co_await asio::post(here, asio::use_awaitable);
  }
  if (local && tcpDst) {
    // Directly: a peer that reset already makes this fail, and the stream's own
    // call would put its address into an error text only to drop it.
    std::error_code ec;
    tcpDst->socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    if (ec) tcpDst->Close();
  } else if (Err e = co_await on(dstEx, dst->ShutdownWrite())) {
    auto closeDst = [](net::StreamPtr d) -> Task<Err> {
      d->Close();
      co_return nullptr;
    };
    co_await on(dstEx, closeDst(dst));
  }
}

// The success reply names the local address of the client's connection. For a
// listener on a specific address that is the listener's own, so it is encoded
// once per listener; for a wildcard listener it is looked up per connection.
std::string connectReplyFor(const asio::ip::tcp::endpoint& listening) {
  if (listening.address().is_unspecified()) return {};
  return EncodeReply(kRepSuccess, endpointText(listening.address(), listening.port()));
}

Task<void> serveConnect(Shared& sh, const net::Ctx& ctx, std::shared_ptr<net::TcpStream> conn, Request req,
                        const std::string& connectReply) {
  auto dialed = co_await sh.backend->DialTCP(ctx, req.target);
  if (!dialed) {
    // A dial cut short by the end of the connection or of the server is not a
    // failure of the backend.
    if (!ctx->done()) sh.report(dialed.error());
    co_await conn->Write(asio::buffer(EncodeReply(kRepRefused, kEmptyAddress)));
    co_return;
  }
  net::StreamPtr target = *dialed;
  auto targetEx = target->GetExecutor();
  auto reg = ctx->onDone([targetEx, weak = std::weak_ptr<net::Stream>(target)] {
    asio::post(targetEx, [weak] {
      if (auto t = weak.lock()) t->Close();
    });
  });

  std::string reply = connectReply;
  if (reply.empty()) {
    std::error_code ec;
    auto local = conn->socket().local_endpoint(ec);
    reply = EncodeReply(kRepSuccess, ec ? std::string() : endpointText(local.address(), local.port()));
  }
  const bool targetHere = targetEx == co_await asio::this_coro::executor;
  if (targetHere) makeNonBlocking(*target);
  bool ok = !(co_await writeAll(*conn, asio::buffer(reply)));
  if (ok && !req.early.empty()) ok = !(co_await on(targetEx, writeAll(*target, asio::buffer(req.early))));
  if (ok) co_await (copy(conn, target) && copy(target, conn));

  if (targetHere) {
    target->Close();
    co_return;
  }
  auto closeTarget = [](net::StreamPtr t) -> Task<Err> {
    t->Close();
    co_return nullptr;
  };
  co_await on(targetEx, closeTarget(target));
}

// One UDP association: the client's datagrams go to the backend session, the
// session's datagrams back to the client's latest address. All three tasks run on
// the connection's executor (one thread), which serialises access to the client address.
struct Association {
  Shared& sh;
  std::shared_ptr<net::TcpStream> conn;
  std::shared_ptr<net::UdpSocket> udp;
  std::shared_ptr<UDPSession> session;
  std::optional<asio::ip::udp::endpoint> client;

  Task<void> clientToTarget() {
    std::unique_ptr<uint8_t[]> buf(new uint8_t[kUDPBuffer]);
    std::string target;
    for (;;) {
      auto d = co_await udp->ReceiveFrom(asio::buffer(buf.get(), kUDPBuffer));
      if (!d) break;
      size_t payloadAt = 0;
      if (!acceptsUDPFrom(d->from.address())) continue;
      if (!ParseUDPDatagram(Bytes(buf.get(), d->size), target, payloadAt)) continue;
      client = d->from;
      std::string payload(reinterpret_cast<const char*>(buf.get()) + payloadAt, d->size - payloadAt);
      if (Err e = co_await session->Send(std::move(payload), target)) sh.report(e);
    }
    conn->Close();
  }

  Task<void> targetToClient() {
    std::string header;
    for (;;) {
      auto p = co_await session->Receive();
      if (!p) break;
      if (!client) continue;
      header.clear();
      AppendUDPHeader(header, p->from);
      std::array<asio::const_buffer, 2> parts = {asio::buffer(header), asio::buffer(p->payload)};
      co_await udp->socket().async_send_to(parts, *client, kTuple);
    }
    udp->Close();
  }

  // The association lives as long as the client's TCP connection.
  Task<void> watchControl() {
    std::array<uint8_t, 512> sink;
    for (;;) {
      auto n = co_await conn->ReadSome(asio::buffer(sink));
      if (!n || *n == 0) break;
    }
    session->Close();
    udp->Close();
  }
};

Task<void> serveUDP(Shared& sh, const net::Ctx& ctx, std::shared_ptr<net::TcpStream> conn) {
  auto ex = co_await asio::this_coro::executor;
  std::error_code ec;
  auto local = conn->socket().local_endpoint(ec);
  auto udp = ec ? Result<std::shared_ptr<net::UdpSocket>>(net::SysError("udp associate", ec))
                : net::UdpSocket::Bind(endpointText(local.address(), 0), {}, ex);
  if (!udp) {
    co_await conn->Write(asio::buffer(EncodeReply(kRepFailure, kEmptyAddress)));
    co_return;
  }
  auto session = co_await sh.backend->NewUDP(ctx);
  if (!session) {
    if (!ctx->done()) sh.report(session.error());
    co_await conn->Write(asio::buffer(EncodeReply(kRepFailure, kEmptyAddress)));
    (*udp)->Close();
    co_return;
  }
  auto reg = ctx->onDone([ex, weak = std::weak_ptr<UDPSession>(*session)] {
    asio::post(ex, [weak] {
      if (auto s = weak.lock()) s->Close();
    });
  });
  auto bound = (*udp)->LocalEndpoint();
  if (Err e = co_await conn->Write(asio::buffer(EncodeReply(kRepSuccess, endpointText(bound.address(), bound.port()))))) {
    (*session)->Close();
    (*udp)->Close();
    co_return;
  }
  Association a{sh, conn, *udp, *session, std::nullopt};
  co_await (a.watchControl() && (a.clientToTarget() && a.targetToClient()));
  (*session)->Close();
  (*udp)->Close();
}

Task<void> serveConn(std::shared_ptr<Shared> sh, net::Ctx ctx, std::shared_ptr<net::TcpStream> conn,
                     std::string connectReply) {
  auto ex = co_await asio::this_coro::executor;
  // Ending the context (the server closes) closes the client's connection.
  auto reg = ctx->onDone([ex, weak = std::weak_ptr<net::TcpStream>(conn)] {
    asio::post(ex, [weak] {
      if (auto c = weak.lock()) c->Close();
    });
  });
  makeNonBlocking(*conn);
  Result<Request> req = ErrProtocol();
  {
    HandshakeDeadline deadline(*sh, conn, ex);
    req = co_await handshake(*sh, *conn);
  }
  if (req) {
    switch (req->command) {
      case kCmdConnect: co_await serveConnect(*sh, ctx, conn, std::move(*req), connectReply); break;
      case kCmdUDPAssociate: co_await serveUDP(*sh, ctx, conn); break;
      default: co_await conn->Write(asio::buffer(EncodeReply(kRepCommandNotSupported, kEmptyAddress))); break;
    }
  }
  conn->Close();
}

Task<void> acceptLoop(std::shared_ptr<Shared> sh, std::shared_ptr<net::TcpListener> listener) {
  const std::string connectReply = connectReplyFor(listener->LocalEndpoint());
  // The connections of this loop's thread run under a context of the thread's
  // own, a child of the server's: their handlers register their cancellation
  // there, so threads do not contend for the server context's lock.
  const net::Ctx loopCtx = net::WithCancel(sh->ctx);
  for (;;) {
    auto accepted = co_await listener->Accept();
    if (!accepted) break;
    auto conn = *accepted;
    {
      std::lock_guard lock(sh->mu);
      if (sh->closed) {
        conn->Close();
        break;
      }
      ++sh->running;
    }
    // Nothing ends one connection's context alone, and a context of its own per
    // connection measurably cost.
    asio::co_spawn(conn->GetExecutor(), net::Run(loopCtx, serveConn(sh, loopCtx, conn, connectReply)),
                   [sh](std::exception_ptr) { sh->finished(); });
  }
  listener->Close();
}

}  // namespace

Err Server::Listen(const std::string& address) {
  if (shared_) return base::New("socks5: server already listening");
  if (!Backend) return base::New("socks5: no backend");
  auto l = net::TcpListener::ListenEach(address);
  if (!l) return l.error();
  auto sh = std::make_shared<Shared>();
  sh->user = User;
  sh->pass = Pass;
  sh->backend = Backend;
  sh->onError = OnError;
  sh->handshakeTimeout = HandshakeTimeout;
  sh->listeners = *l;
  sh->running = static_cast<int>(sh->listeners.size()) + 1;
  addr_ = sh->listeners.front()->LocalEndpoint();
  shared_ = sh;
  for (const auto& listener : sh->listeners) {
    // Each loop on its listener's strand, so its connections start on that thread.
    asio::co_spawn(listener->Executor(), net::Run(sh->ctx, acceptLoop(sh, listener)),
                   [sh](std::exception_ptr) { sh->finished(); });
  }
  asio::co_spawn(net::NewStrand(), net::Run(sh->ctx, watchHandshakes(sh)), [sh](std::exception_ptr) { sh->finished(); });
  return nullptr;
}

asio::ip::tcp::endpoint Server::Addr() const { return addr_; }

Err Server::Close() {
  auto sh = shared_;
  if (!sh) return nullptr;
  {
    std::lock_guard lock(sh->mu);
    sh->closed = true;
  }
  // Ends the accept loop and every handler's context; their streams close on
  // their own executors.
  sh->ctx->cancel();
  // No handler runs any more once idle: let go of the backend, which may own this
  // server (a reference cycle that would otherwise outlive Close). It is dropped
  // after the lock, and nothing of this server is touched after that.
  std::shared_ptr<socks5::Backend> backend;
  {
    std::unique_lock lock(sh->mu);
    sh->idle.wait(lock, [&] { return sh->running == 0; });
    backend = std::move(sh->backend);
  }
  return nullptr;
}

Server::~Server() { Close(); }

}  // namespace velkin::socks5
