#include "engine/socks5/server.h"

#include <algorithm>
#include <atomic>
#include <array>
#include <optional>
#include <tuple>
#include <cstring>

#include <sys/ioctl.h>
#include <sys/socket.h>
#if defined(__linux__)
#include <linux/sockios.h>
#endif

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/io_context.hpp>

#include "base/format.h"
#include "net/errors.h"
#include "net/hostport.h"
#include "net/resolve.h"
#include "net/run.h"
#include "net/run_loop.h"
#include "net/socks5.h"
#include "net/splice.h"
#include "net/udp.h"

namespace velkin::socks5 {

using net::Task;
using namespace net::socks5;
using namespace asio::experimental::awaitable_operators;  // the UDP association's tasks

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

const base::Err& ErrProtocol() {
  static const base::Err e = base::New("socks5: protocol error");
  return e;
}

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

Result<size_t> readResult(net::TcpStream& t, const std::error_code& ec, size_t n) {
  if (!ec) return n;
  if (ec == asio::error::eof) return size_t{0};
  return net::SysError("read tcp " + t.RemoteAddress(), ec);
}

// The attempt itself, outside any coroutine: when it completes (the usual case
// over loopback) no coroutine frame is made for it. Nothing when it would block.
std::optional<Result<size_t>> tryRead(net::TcpStream& t, asio::mutable_buffer b) {
  if (!t.socket().non_blocking()) return std::nullopt;
  std::error_code ec;
  size_t n = t.socket().read_some(b, ec);
  if (wouldBlock(ec)) return std::nullopt;
  return readResult(t, ec, n);
}

// Whether the whole buffer went out at once; else `b` is what is left. Errors
// other than a full send buffer are left to the stream's Write to report.
bool tryWrite(net::TcpStream& t, asio::const_buffer& b) {
  if (!t.socket().non_blocking()) return false;
  std::error_code ec;
  size_t n = t.socket().write_some(b, ec);
  if (!ec) b += n;
  return !ec && b.size() == 0;
}

// (The fallbacks are asynchronous operations, which retry the system call
// before they wait, so no readiness edge is ever missed.)
Task<Result<size_t>> readWait(net::TcpStream& t, asio::mutable_buffer b) {
  if (!t.socket().non_blocking()) co_return co_await t.ReadSome(b);
  // Straight to the reactor: the stream's own ReadSome would try once more first.
  auto [ec, n] = co_await t.socket().async_read_some(b, kTuple);
  co_return readResult(t, ec, n);
}

Task<Result<size_t>> readSome(net::TcpStream& t, asio::mutable_buffer b) {
  if (auto r = tryRead(t, b)) co_return std::move(*r);
  co_return co_await readWait(t, b);
}

Task<Err> writeAll(net::TcpStream& t, asio::const_buffer b) {
  if (tryWrite(t, b)) co_return nullptr;
  co_return co_await t.Write(b);
}

// Any stream: TCP streams take the paths above (the client's connection is
// one already, and calls those directly).
Task<Result<size_t>> readSome(net::Stream& s, asio::mutable_buffer b) {
  if (auto* t = dynamic_cast<net::TcpStream*>(&s)) co_return co_await readSome(*t, b);
  co_return co_await s.ReadSome(b);
}

Task<Err> writeAll(net::Stream& s, asio::const_buffer b) {
  if (auto* t = dynamic_cast<net::TcpStream*>(&s)) co_return co_await writeAll(*t, b);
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

  // The accept loops and every connection handler. Counted without a lock,
  // which every thread would otherwise take twice per connection.
  std::atomic<int> running{0};
  std::atomic<bool> closed{false};
  std::atomic<uint64_t> acceptsPutOff{0};
  std::mutex mu;
  std::condition_variable idle;

  void report(const Err& e) {
    if (onError && e) onError(e);
  }
  void finished() {
    if (running.fetch_sub(1) == 1) {
      std::lock_guard lock(mu);
      idle.notify_all();
    }
  }
};

namespace {

using Shared = Server::Shared;

struct Conn;

// A doubly linked list through members of its elements, which unlink
// themselves: adding and removing cost no allocation.
struct Link {
  Conn* conn = nullptr;  // the element
  Link* prev = nullptr;
  Link* next = nullptr;
  bool linked() const { return prev != nullptr; }
  void unlink() {
    if (!linked()) return;
    prev->next = next;
    next->prev = prev;
    prev = next = nullptr;
  }
};

struct LinkList {
  Link head;
  LinkList() { head.prev = head.next = &head; }
  LinkList(const LinkList&) = delete;
  LinkList& operator=(const LinkList&) = delete;
  bool empty() const { return head.next == &head; }
  Link* front() { return head.next; }
  Link* end() { return &head; }
  void push_back(Link& l) {
    l.prev = head.prev;
    l.next = &head;
    head.prev->next = &l;
    head.prev = &l;
  }
};

// One connection as its thread's Loop knows it, owned by its handler's
// completion.
struct Conn {
  Link live{this};         // in Loop::live while the handler runs
  Link handshaking{this};  // in Loop::handshaking until the request is read
  net::Clock::time_point deadline;
  std::shared_ptr<net::TcpStream> client;
  net::StreamPtr target;  // once dialed
  // Cancels what the handler awaits (a backend's dial, say) when the server ends.
  asio::cancellation_signal cancel;

  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() {
    live.unlink();
    handshaking.unlink();
  }
};

// The connections of one accepting thread, used only on that thread (its
// context, which one thread runs). Ending the server closes them all from
// here, and one timer per thread cuts handshakes that overstay their limit,
// so a connection registers with no shared structure, takes no lock and
// arms no timer of its own.
class Loop : public std::enable_shared_from_this<Loop> {
 public:
  Loop(std::shared_ptr<Shared> sh, asio::any_io_executor ex) : sh_(std::move(sh)), ex_(ex), timer_(ex) {}

  const std::shared_ptr<Shared>& shared() const { return sh_; }
  bool closing() const { return closing_; }

  // Closes every connection once `ctx` ends.
  void closeWhenDone(const net::Ctx& ctx) {
    reg_ = ctx->onDone([weak = weak_from_this()] {
      if (auto self = weak.lock()) asio::post(self->ex_, [self] { self->closeAll(); });
    });
  }

  void add(Conn& c) {
    live_.push_back(c.live);
    c.deadline = net::Clock::now() + sh_->handshakeTimeout;
    handshaking_.push_back(c.handshaking);  // deadlines stay in order: the limit is the same for all
    if (!timerArmed_) arm(c.deadline);
  }

 private:
  void closeAll() {
    closing_ = true;
    timer_.cancel();
    // Cancelling may end a handler at once: step on before.
    for (Link* l = live_.front(); l != live_.end();) {
      Conn* c = l->conn;
      l = l->next;
      c->cancel.emit(asio::cancellation_type::terminal);
      c->client->Close();
      if (!c->target) continue;
      auto targetEx = c->target->GetExecutor();
      if (targetEx == ex_) {
        c->target->Close();
      } else {
        asio::post(targetEx, [weak = std::weak_ptr<net::Stream>(c->target)] {
          if (auto t = weak.lock()) t->Close();
        });
      }
    }
  }

  // Wakes at the earliest deadline, but no more often than a tenth of the
  // limit; a pending wake is never moved, so the timer is set about once per
  // period however many connections come and go.
  void arm(net::Clock::time_point at) {
    auto tick = std::clamp<net::Clock::duration>(sh_->handshakeTimeout / 10, std::chrono::milliseconds(5),
                                                 std::chrono::milliseconds(250));
    timerArmed_ = true;
    timer_.expires_at(std::max(at, net::Clock::now() + tick));
    timer_.async_wait([self = shared_from_this()](std::error_code ec) {
      self->timerArmed_ = false;
      if (!ec && !self->closing_) self->expire();
    });
  }

  void expire() {
    auto now = net::Clock::now();
    while (!handshaking_.empty()) {
      Conn* c = handshaking_.front()->conn;
      if (c->deadline > now) {
        arm(c->deadline);
        return;
      }
      c->handshaking.unlink();
      c->client->Close();  // its handshake read fails and the handler ends
    }
  }

  std::shared_ptr<Shared> sh_;
  asio::any_io_executor ex_;
  LinkList live_, handshaking_;
  asio::steady_timer timer_;
  bool timerArmed_ = false;
  bool closing_ = false;
  net::Context::Registration reg_;
};

Task<Result<Request>> handshake(Shared& sh, net::TcpStream& conn) {
  // Both comparisons always run, so the time does not tell which one failed.
  Handshake hs(sh.user.empty() ? Handshake::Check()
                               : [&sh](std::string_view user, std::string_view pass) {
                                   return SecretEqual(user, sh.user) & SecretEqual(pass, sh.pass);
                                 });
  std::array<uint8_t, 1024> buf;  // more than a whole message, so a read always has room
  static_assert(sizeof(buf) > Handshake::kMaxMessage);
  size_t have = 0;
  std::string reply;
  // Every round consumes at least one byte of a bounded handshake; the deadline
  // bounds the time.
  for (int round = 0; round < 4096; ++round) {
    auto into = asio::buffer(buf.data() + have, buf.size() - have);
    // (No co_await inside ?: — g++ 12 mishandles the temporaries there.)
    Result<size_t> n = size_t{0};
    if (auto got = tryRead(conn, into)) {
      n = std::move(*got);
    } else {
      n = co_await readWait(conn, into);
    }
    if (!n) co_return n.error();
    if (*n == 0) co_return net::EofError("socks5 handshake", true);
    have += *n;
    size_t used = hs.Feed(Bytes(buf.data(), have), reply);
    if (!reply.empty()) {
      asio::const_buffer out = asio::buffer(reply);
      if (!tryWrite(conn, out)) {
        if (Err e = co_await conn.Write(out)) co_return e;
      }
      reply.clear();
    }
    std::memmove(buf.data(), buf.data() + used, have - used);
    have -= used;
    if (hs.state() == Handshake::State::Closed) co_return ErrProtocol();
    if (hs.state() == Handshake::State::Done) {
      co_return Request{hs.command(), AddressText(hs.target()), std::string(reinterpret_cast<char*>(buf.data()), have)};
    }
  }
  co_return ErrProtocol();
}

// Copies until the source ends, then half-closes the destination (or closes it
// when it cannot half-close). The buffer is taken only once data arrives, so an
// idle relay holds none.
// The source reset the connection: reset the destination too (SO_LINGER 0,
// then close), as a direct connection would end, so that its peer sees an
// abort and not a clean end of the data. Only when nothing of ours still waits
// in its send queue (that would be lost); then, and off Linux, it gets the
// normal half-close. Whether it was reset.
bool passReset(net::TcpStream& to) {
#if defined(__linux__)
  int unsent = 0;
  if (::ioctl(to.socket().native_handle(), SIOCOUTQ, &unsent) != 0 || unsent != 0) return false;
  linger l{1, 0};
  if (::setsockopt(to.socket().native_handle(), SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0) return false;
  to.Close();
  return true;
#else
  (void)to;
  return false;
#endif
}

// `srcFailed` is set when reading the source failed (a reset, say), and a
// destination whose own reading failed that way is not half-closed: it cannot
// take a FIN any more, and the call would only fail.
Task<void> copy(net::StreamPtr src, net::StreamPtr dst, bool& srcFailed, const bool& dstFailed) {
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
  if (spliced) {
    net::SpliceEnd end = co_await net::SplicePump(tcp->socket(), tcpDst->socket());
    srcFailed = end.readErrno != 0;
    // (Closing the destination also ends the other direction, whose source it is.)
    if (end.readErrno == ECONNRESET && passReset(*tcpDst)) co_return;
  }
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
    if (!n) srcFailed = true;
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
    if (dstFailed) co_return;  // closed by the caller once both directions end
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

// A suspended coroutine's completion, kept until another task resumes it.
struct Waiter {
  virtual ~Waiter() = default;
  virtual void resume() = 0;
};
template <class Handler>
struct WaiterOf : Waiter {
  explicit WaiterOf(Handler&& h) : handler(std::move(h)) {}
  void resume() override { std::move(handler)(); }
  Handler handler;
};

// Runs both directions of a relay at once on this executor and returns when
// both have ended: the target's direction as a task of its own, the client's
// here (it usually ends last, when the client goes, so this then does not
// wait). (The && of Asio's awaitable operators did the same with a parallel
// group, cancellation signals and slots of its own, which cost about a tenth of
// the user-space work of a relayed connection.) A relay ends by itself or by
// the loop closing its streams, so nothing here waits for a cancellation.
Task<void> relay(const net::StreamPtr& client, const net::StreamPtr& target) {
  auto ex = co_await asio::this_coro::executor;
  struct Join {
    bool clientFailed = false, targetFailed = false;
    bool targetDone = false;
    std::unique_ptr<Waiter> waiter;
  };
  auto join = std::make_shared<Join>();
  asio::co_spawn(ex, copy(target, client, join->targetFailed, join->clientFailed), [join](std::exception_ptr) {
    join->targetDone = true;
    if (auto w = std::move(join->waiter)) w->resume();
  });
  co_await copy(client, target, join->clientFailed, join->targetFailed);
  if (join->targetDone) co_return;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&join](auto resume) { join->waiter = std::make_unique<WaiterOf<decltype(resume)>>(std::move(resume)); },
      asio::use_awaitable);
}

Task<Err> closeStream(net::StreamPtr s) {
  s->Close();
  co_return nullptr;
}

// The success reply names the local address of the client's connection. For a
// listener on a specific address that is the listener's own, so it is encoded
// once per listener; for a wildcard listener it is looked up per connection.
std::string connectReplyFor(const asio::ip::tcp::endpoint& listening) {
  if (listening.address().is_unspecified()) return {};
  return EncodeReply(kSucceeded, endpointText(listening.address(), listening.port()));
}

Task<void> serveConnect(Shared& sh, const Loop& loop, const net::Ctx& ctx, Conn& c, Request req,
                        const std::string& connectReply) {
  const auto& conn = c.client;
  auto dialed = co_await sh.backend->DialTCP(ctx, req.target);
  if (!dialed) {
    // A dial cut short by the end of the connection or of the server is not a
    // failure of the backend.
    if (!ctx->done()) sh.report(dialed.error());
    co_await conn->Write(asio::buffer(EncodeReply(kConnectionRefused, EmptyAddress())));
    co_return;
  }
  net::StreamPtr target = *dialed;
  auto targetEx = target->GetExecutor();
  // From here the loop closes the target too when the server ends.
  c.target = target;
  if (loop.closing()) {
    co_await on(targetEx, closeStream(target));
    co_return;
  }

  std::string reply = connectReply;
  if (reply.empty()) {
    std::error_code ec;
    auto local = conn->socket().local_endpoint(ec);
    reply = EncodeReply(kSucceeded, ec ? std::string() : endpointText(local.address(), local.port()));
  }
  const bool targetHere = targetEx == co_await asio::this_coro::executor;
  if (targetHere) makeNonBlocking(*target);
  asio::const_buffer out = asio::buffer(reply);
  bool ok = tryWrite(*conn, out);
  if (!ok) ok = !(co_await conn->Write(out));
  if (ok && !req.early.empty()) ok = !(co_await on(targetEx, writeAll(*target, asio::buffer(req.early))));
  if (ok) co_await relay(conn, target);

  if (targetHere) {
    target->Close();
    co_return;
  }
  co_await on(targetEx, closeStream(target));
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
      if (!acceptsUDPFrom(d->from.address())) continue;
      AddressParse h = ParseUdpHeader(Bytes(buf.get(), d->size));
      if (h.status != Parse::Ok) continue;
      size_t payloadAt = h.size;
      target.clear();
      AppendAddressText(target, h.addr);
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
      AppendUdpHeader(header, p->from);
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
    co_await conn->Write(asio::buffer(EncodeReply(kGeneralFailure, EmptyAddress())));
    co_return;
  }
  auto session = co_await sh.backend->NewUDP(ctx);
  if (!session) {
    if (!ctx->done()) sh.report(session.error());
    co_await conn->Write(asio::buffer(EncodeReply(kGeneralFailure, EmptyAddress())));
    (*udp)->Close();
    co_return;
  }
  auto reg = ctx->onDone([ex, weak = std::weak_ptr<UDPSession>(*session)] {
    asio::post(ex, [weak] {
      if (auto s = weak.lock()) s->Close();
    });
  });
  auto bound = (*udp)->LocalEndpoint();
  if (Err e = co_await conn->Write(asio::buffer(EncodeReply(kSucceeded, endpointText(bound.address(), bound.port()))))) {
    (*session)->Close();
    (*udp)->Close();
    co_return;
  }
  Association a{sh, conn, *udp, *session, std::nullopt};
  co_await (a.watchControl() && (a.clientToTarget() && a.targetToClient()));
  (*session)->Close();
  (*udp)->Close();
}

Task<void> serveConn(std::shared_ptr<Loop> loop, net::Ctx ctx, Conn& c, std::string connectReply) {
  Shared& sh = *loop->shared();
  // Known to the loop until the handler ends: ending the server closes the
  // client's connection (and the target) from there.
  const std::shared_ptr<net::TcpStream>& conn = c.client;
  if (loop->closing()) co_return;
  loop->add(c);
  Result<Request> req = co_await handshake(sh, *conn);
  c.handshaking.unlink();
  if (req) {
    switch (req->command) {
      case kCmdConnect: co_await serveConnect(sh, *loop, ctx, c, std::move(*req), connectReply); break;
      case kCmdUdpAssociate: co_await serveUDP(sh, ctx, conn); break;
      default: co_await conn->Write(asio::buffer(EncodeReply(kCommandNotSupported, EmptyAddress()))); break;
    }
  }
  conn->Close();
}

// Accept errors that pass once descriptors or memory are free again.
bool outOfResources(const Err& e) {
  auto n = base::As<net::NetError>(e);
  if (!n) return false;
  int v = n->code().value();
  return n->code().category() == std::system_category() &&
         (v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM);
}

Task<void> acceptLoop(std::shared_ptr<Shared> sh, std::shared_ptr<net::TcpListener> listener) {
  const std::string connectReply = connectReplyFor(listener->LocalEndpoint());
  // The listener's streams run on its thread's context itself (ListenEach).
  auto& io = static_cast<asio::io_context&>(asio::query(listener->Executor(), asio::execution::context));
  auto loop = std::make_shared<Loop>(sh, io.get_executor());
  // The connections of this loop's thread run under a context of the thread's
  // own, a child of the server's, which the backend's work observes; the
  // connections themselves are closed by their loop.
  const net::Ctx loopCtx = net::WithCancel(sh->ctx);
  loop->closeWhenDone(loopCtx);
  for (;;) {
    auto accepted = co_await listener->Accept();
    if (!accepted && !sh->closed && outOfResources(accepted.error())) {
      // The connection waits in the queue while this process is out of
      // descriptors or memory: try again shortly instead of ending the loop,
      // which would close this thread's listener for good. (The wait ends
      // with the server.)
      sh->acceptsPutOff.fetch_add(1, std::memory_order_relaxed);
      asio::steady_timer pause(io.get_executor(), std::chrono::milliseconds(100));
      auto [ec] = co_await pause.async_wait(kTuple);
      if (ec) break;
      continue;
    }
    if (!accepted) break;
    auto conn = *accepted;
    if (sh->closed) {
      conn->Close();
      break;
    }
    ++sh->running;
    // The loop ends the handler through the connection's own cancellation
    // signal (a run under the context cost a registration with it and a round
    // through the queue per connection). The record goes once the handler has
    // finished, on this thread.
    auto c = std::make_unique<Conn>();
    c->client = std::move(conn);
    Conn& ref = *c;
    auto ex = ref.client->GetExecutor();
    asio::co_spawn(ex, serveConn(loop, loopCtx, ref, connectReply),
                   asio::bind_cancellation_slot(ref.cancel.slot(),
                                                [sh, loop, c = std::move(c)](std::exception_ptr) mutable {
                                                  c.reset();  // unlinks it while the loop is sure to live
                                                  sh->finished();
                                                }));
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
  sh->running = static_cast<int>(sh->listeners.size());
  addr_ = sh->listeners.front()->LocalEndpoint();
  shared_ = sh;
  for (const auto& listener : sh->listeners) {
    // Each loop on its listener's strand, so its connections start on that thread.
    asio::co_spawn(listener->Executor(), net::Run(sh->ctx, acceptLoop(sh, listener)),
                   [sh](std::exception_ptr) { sh->finished(); });
  }
  return nullptr;
}

asio::ip::tcp::endpoint Server::Addr() const { return addr_; }

uint64_t Server::AcceptsPutOff() const { return shared_ ? shared_->acceptsPutOff.load() : 0; }

Err Server::Close() {
  auto sh = shared_;
  if (!sh) return nullptr;
  sh->closed = true;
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
