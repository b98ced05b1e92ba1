/*
 * Drives TCP streams, listeners, dialers, name resolution and UDP sockets over real loopback
 * connections. Tests mostly bind to port 0, so the kernel picks a free port and runs in parallel
 * don't collide, then read the address back for the client. The client side is a coroutine that
 * RunSync carries to its result, while the server side runs as a spawned coroutine or on a thread.
 * Failures travel as error values, where null means success, and are checked by identity, by class
 * or by text.
 */
#include "net/tcp.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <future>
#include <thread>
#include <string>
#include <vector>

#include "base/format.h"
#include "net/errors.h"
#include "net/run.h"
#include "net/run_loop.h"
#include "net/udp.h"
#include "testing/testkit/eventually.h"

namespace velkin::net {
namespace {

using namespace std::chrono_literals;

// Reports whether TCP_NODELAY is set, meaning small writes go out at once. An option that cannot
// be read counts as false, so a broken socket fails the check as well.
bool NoDelay(TcpStream& s) {
  asio::ip::tcp::no_delay opt;
  std::error_code ec;
  s.socket().get_option(opt, ec);
  return !ec && opt.value();
}

// A listener that echoes one connection, reading until the client's FIN.
Task<base::Err> EchoOnce(std::shared_ptr<TcpListener> l) {
  auto conn = co_await l->Accept();
  if (!conn.ok()) co_return conn.error();
  if (!NoDelay(**conn)) co_return base::New("accepted stream delays small writes");
  std::array<char, 4096> buf;
  for (;;) {
    auto n = co_await (*conn)->ReadSome(asio::buffer(buf));
    if (!n.ok()) co_return n.error();
    if (*n == 0) break;
    // Waits for the whole write before the next read, because both use the same buffer.
    if (auto e = co_await (*conn)->Write(asio::buffer(buf.data(), *n))) co_return e;
  }
  // The client reads until it sees 0 bytes, so it needs this FIN after the last echoed byte.
  co_return co_await (*conn)->ShutdownWrite();
}

TEST(Tcp, EchoRoundTripWithHookAndHalfClose) {
  auto l = TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.ok()) << base::Text(l.error());
  auto ctx = WithTimeout(Background(), 10s);
  // The test does not look at the server's result; an error there shows only in what the client
  // receives.
  Spawn(ctx, EchoOnce(*l));

  std::vector<std::pair<int, int>> hooked;
  DialOptions opts;
  opts.hook = [&](int fd, int family) -> base::Err {
    hooked.emplace_back(fd, family);
    return nullptr;
  };
  // Larger than both read buffers (4096 and 8192), so the echo takes many reads. The client writes
  // all of it before reading, which means the early echo waits in the kernel's socket buffers; a
  // payload far beyond what those hold could leave both sides blocked in a write.
  std::string payload(100000, 'x');
  // The pattern has period 26, which does not divide 4096: byte 4096 is 'a' + 14 = 'o', not 'a'. A
  // lost or swapped block therefore changes the text and fails the comparison.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = char('a' + i % 26);
  // The coroutine reaches its captures through the lambda object, so the lambda must be a named
  // local that lives until RunSync returns.
  auto client = [&]() -> Task<base::Result<std::string>> {
    auto s = co_await DialTcp(ctx, (*l)->Address(), opts);
    if (!s.ok()) co_return s.error();
    if (!NoDelay(**s)) co_return base::New("dialed stream delays small writes");
    if (auto e = co_await (*s)->Write(asio::buffer(payload))) co_return e;
    if (auto e = co_await (*s)->ShutdownWrite()) co_return e;
    std::string got;
    std::array<char, 8192> buf;
    // The bound keeps a stream that never ends from looping forever; text cut short by it then
    // fails the comparison.
    for (int i = 0; i < 10000; ++i) {
      auto n = co_await (*s)->ReadSome(asio::buffer(buf));
      if (!n.ok()) co_return n.error();
      if (*n == 0) break;
      got.append(buf.data(), *n);
    }
    co_return got;
  };
  auto got = RunSync(ctx, client());
  ASSERT_TRUE(got.ok()) << base::Text(got.error());
  EXPECT_EQ(*got, payload);
  ASSERT_EQ(hooked.size(), 1u);
  EXPECT_GE(hooked[0].first, 0);
  EXPECT_EQ(hooked[0].second, AF_INET);
}

TEST(Tcp, HookErrorAbortsDial) {
  auto l = TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  // Kept in a variable because the test looks for this very error in the dial's result, however it
  // was wrapped. The address has a live listener, so the refusal is the expected reason for the
  // dial to fail.
  auto refusal = base::New("no interface");
  DialOptions opts;
  opts.hook = [&](int, int) { return refusal; };
  auto r = RunSync(Background(), DialTcp(Background(), (*l)->Address(), opts));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), refusal)) << base::Text(r.error());
}

TEST(Tcp, RefusedPortClassifiesAsRefused) {
  // A port held by a bound socket that never listens: connections to it are
  // refused, and no parallel test's listener or outgoing connection can take it.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in `a` is still 0 here; getsockname writes the one the kernel chose back into it.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::string addr = base::Sprintf("127.0.0.1:%d", ntohs(a.sin_port));
  auto r = RunSync(Background(), DialTcp(Background(), addr, {.timeout = 5s}));
  // Closed only after the dial, since the open socket is what holds the port.
  close(fd);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(Classify(r.error()), "refused") << base::Text(r.error());
}

// A listener whose accept queue is full: the kernel drops further SYNs, so a
// connect to it stays in progress until a retransmitted SYN finds room.
struct FullListener {
  int fd = -1;
  // Client sockets that occupy the queue. They stay open until the destructor, so the queue stays
  // full for as long as a test needs it.
  std::vector<int> fillers;
  std::string addr;
  FullListener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd, 0) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      // The ASSERT macros return from the function and cannot be used in a constructor, so this
      // records the failure and leaves `addr` empty.
      ADD_FAILURE() << "listener";
      return;
    }
    addr = base::Sprintf("127.0.0.1:%d", ntohs(a.sin_port));
    // The first fills the queue (backlog 0 holds one), the second is dropped already.
    for (int i = 0; i < 2; ++i) {
      // Non-blocking, because the second connect gets no answer and would otherwise hang the
      // constructor. The results are ignored: a connect still in progress is the expected outcome.
      int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      connect(c, reinterpret_cast<sockaddr*>(&a), len);
      fillers.push_back(c);
    }
    // Gives the first handshake time to take its place in the queue before a test dials.
    std::this_thread::sleep_for(50ms);
  }
  ~FullListener() {
    for (int c : fillers) close(c);
    close(fd);
  }
};

TEST(Tcp, DialStillInProgressEndsAtItsDeadlineOnCancelOrWhenItCompletes) {
  {
    FullListener full;
    auto start = Clock::now();
    auto r = RunSync(Background(), DialTcp(Background(), full.addr, {.timeout = 300ms}));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::Is(r.error(), DeadlineExceeded())) << base::Text(r.error());
    EXPECT_NE(base::Text(r.error()).find("i/o timeout"), std::string::npos) << base::Text(r.error());
    // The lower bound shows that the dial really waited instead of failing at once; it sits 50ms
    // under the timeout to allow for timer slack.
    EXPECT_GE(Clock::now() - start, 250ms);
  }
  {
    FullListener full;
    auto ctx = WithCancel(Background());
    // RunSync blocks this thread, so the cancel has to come from another one.
    std::thread canceller([&] {
      std::this_thread::sleep_for(100ms);
      ctx->cancel();
    });
    auto r = RunSync(ctx, DialTcp(ctx, full.addr));
    // Joined before the assertions: a failing ASSERT returns, and destroying a thread that is
    // still joinable terminates the process.
    canceller.join();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::Is(r.error(), Canceled())) << base::Text(r.error());
  }
  {
    // Room is made while the dial waits: its retransmitted SYN (about a second
    // later) is accepted and the dial completes.
    FullListener full;
    std::atomic<bool> done{false};
    std::thread drain([&] {
      std::this_thread::sleep_for(100ms);
      // At most 100 polls of 100ms, about 10s, which matches the dial's timeout. `done` ends the
      // loop sooner, within one poll.
      for (int i = 0; i < 100 && !done; ++i) {
        pollfd p{full.fd, POLLIN, 0};
        // Polls first because the listener is a blocking socket: accept on an empty queue would
        // hang, and the join below with it.
        if (poll(&p, 1, 100) == 1) {
          int c = accept(full.fd, nullptr, nullptr);
          if (c >= 0) close(c);
        }
      }
    });
    auto r = RunSync(Background(), DialTcp(Background(), full.addr, {.timeout = 10s}));
    done = true;
    drain.join();
    ASSERT_TRUE(r.ok()) << base::Text(r.error());
    EXPECT_EQ((*r)->RemoteAddress(), full.addr);
    EXPECT_TRUE(NoDelay(**r));
  }
}

TEST(Tcp, ListenerRejectsBadAddressAndBusyPort) {
  EXPECT_FALSE(TcpListener::Listen("not-an-ip:80").ok());
  auto l = TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  // The first listener is still open, so its port is busy, and the error text must name the
  // operation that failed.
  auto again = TcpListener::Listen((*l)->Address(), {.reuse_address = false});
  ASSERT_FALSE(again.ok());
  EXPECT_NE(base::Text(again.error()).find("listen tcp"), std::string::npos);
}

// What the echo servers of the test below count. Shared with them, since they
// end on their own threads after the test has returned.
struct EchoCounts {
  // `served` counts bytes echoed back, `hopped` connections whose handler moved to another thread,
  // `delayed` those without TCP_NODELAY. They are atomic because several servers add to them at
  // once.
  std::atomic<int> served{0}, hopped{0}, delayed{0};
};


// Takes connections one after another until Accept fails, as it does once the context is
// cancelled. Both pointers are parameters, so the coroutine itself keeps the listener and the
// counters alive.
Task<void> ServeEchoes(std::shared_ptr<TcpListener> l, std::shared_ptr<EchoCounts> counts) {
  for (int i = 0; i < 1000; ++i) {
    auto c = co_await l->Accept();
    if (!c.ok()) break;
    // The stream's handlers run on this thread, without a hand-off.
    auto here = std::this_thread::get_id();
    co_await asio::post((*c)->GetExecutor(), asio::use_awaitable);
    if (std::this_thread::get_id() != here) ++counts->hopped;
    if (!NoDelay(**c)) ++counts->delayed;
    char b = 0;
    auto n = co_await (*c)->ReadSome(asio::buffer(&b, 1));
    // Write returns null on success, hence the negation; a client counts only once its byte has
    // gone back.
    if (n.ok() && *n == 1 && !co_await (*c)->Write(asio::buffer(&b, 1))) ++counts->served;
  }
}

// The client half for the test below, told apart from the echo server above by its parameters. The
// address is taken by value so that the coroutine owns it after the caller's temporary is gone.
Task<base::Err> EchoOnce(Ctx ctx, std::string address) {
  auto s = co_await DialTcp(ctx, address);
  if (!s.ok()) co_return s.error();
  char b = 'x';
  if (auto e = co_await (*s)->Write(asio::buffer(&b, 1))) co_return e;
  auto n = co_await (*s)->ReadSome(asio::buffer(&b, 1));
  if (!n.ok()) co_return n.error();
  co_return *n == 1 && b == 'x' ? nullptr : base::New("no echo");
}

TEST(Tcp, ListenEachServesEveryConnectionOnTheThreadThatAcceptedIt) {
  auto ls = TcpListener::ListenEach("127.0.0.1:0");
  ASSERT_TRUE(ls.ok()) << base::Text(ls.error());
  ASSERT_EQ(ls->size(), LoopCount());
  for (const auto& l : *ls) EXPECT_EQ(l->Port(), ls->front()->Port());
  auto ctx = WithTimeout(Background(), 10s);
  auto counts = std::make_shared<EchoCounts>();
  // Each server starts on its own listener's executor, so accepting happens on that listener's
  // loop.
  for (const auto& l : *ls) asio::co_spawn(l->Executor(), net::Run(ctx, ServeEchoes(l, counts)), asio::detached);
  const int kClients = 64;
  // Which listener receives a given connection is not fixed, so the test checks the total and not
  // a share for each.
  for (int i = 0; i < kClients; ++i) {
    base::Err e = RunSync(ctx, EchoOnce(ctx, ls->front()->Address()));
    EXPECT_EQ(e, nullptr) << "client " << i << ": " << base::Text(e);
  }
  // A server counts its client after its write returned, which can be after the
  // client already read the echo.
  EXPECT_EQ(testkit::EventuallyEq([&] { return counts->served.load(); }, kClients), kClients);
  EXPECT_EQ(counts->hopped.load(), 0);
  EXPECT_EQ(counts->delayed.load(), 0) << "accepted streams send without delay";
  // Ends the servers still waiting in Accept, which would otherwise stay until the 10s timeout.
  ctx->cancel();
}

TEST(Tcp, ListenEachRefusesAPortThatIsTakenEvenByAnotherGroup) {
  auto first = TcpListener::ListenEach("127.0.0.1:0");
  ASSERT_TRUE(first.ok()) << base::Text(first.error());
  std::string addr = first->front()->Address();
  auto plain = TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(plain.ok());
  // Covers both holders of a port: a group, whose members share it among themselves, and a single
  // listener.
  for (const std::string& taken : {addr, (*plain)->Address()}) {
    auto again = TcpListener::ListenEach(taken);
    ASSERT_FALSE(again.ok()) << taken << " was joined";
    auto* ne = base::As<NetError>(again.error());
    ASSERT_NE(ne, nullptr) << base::Text(again.error());
    EXPECT_EQ(ne->code(), std::errc::address_in_use) << base::Text(again.error());
  }
}

TEST(Tcp, ListenerAndUdpCloseFromAnotherThreadEndPendingOperations) {
  auto l = TcpListener::Listen("127.0.0.1:0");
  auto u = UdpSocket::Bind("127.0.0.1:0");
  ASSERT_TRUE(l.ok() && u.ok());
  std::promise<base::Err> accepted, received;
  // Captures nothing and takes the socket as a parameter, so the pending operation holds its own
  // reference to it.
  auto accept = [](std::shared_ptr<TcpListener> l) -> Task<base::Err> {
    auto c = co_await l->Accept();
    co_return c.ok() ? base::New("accepted") : c.error();
  };
  asio::co_spawn((*l)->Executor(), accept(*l), [&](std::exception_ptr, base::Err e) { accepted.set_value(e); });
  auto recv = [](std::shared_ptr<UdpSocket> s) -> Task<base::Err> {
    std::array<char, 16> buf;
    auto d = co_await s->ReceiveFrom(asio::buffer(buf));
    co_return d.ok() ? base::New("received") : d.error();
  };
  asio::co_spawn((*u)->socket().get_executor(), recv(*u), [&](std::exception_ptr, base::Err e) { received.set_value(e); });
  std::this_thread::sleep_for(50ms);  // both are waiting now
  (*l)->Close();
  (*u)->Close();
  auto a = accepted.get_future(), r = received.get_future();
  // A bounded wait turns an operation that never ends into a failure; a plain get() would hang.
  ASSERT_EQ(a.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(r.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(Classify(a.get()), "network");
  EXPECT_NE(r.get(), nullptr);
}

TEST(Tcp, DialerFuncChecksNetwork) {
  auto dial = TcpDialer();
  auto r = RunSync(Background(), dial(Background(), "udp", "127.0.0.1:1"));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(base::Text(r.error()).find("unsupported network"), std::string::npos);
}

TEST(Resolve, LiteralAndLocalhost) {
  auto lit = RunSync(Background(), Resolve(Background(), "::1"));
  ASSERT_TRUE(lit.ok());
  ASSERT_EQ(lit->size(), 1u);
  EXPECT_TRUE((*lit)[0].is_loopback());
  auto local = RunSync(Background(), Resolve(Background(), "localhost", 5s, Family::V4));
  ASSERT_TRUE(local.ok()) << base::Text(local.error());
  // The number of addresses depends on the host's setup, so the test checks each one and not how
  // many there are.
  for (auto& a : *local) EXPECT_TRUE(a.is_loopback()) << a.to_string();
  auto empty = RunSync(Background(), Resolve(Background(), ""));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(Classify(empty.error()), "dns");
}

TEST(Udp, RoundTripAndConnectedSend) {
  auto a = UdpSocket::Bind("127.0.0.1:0");
  auto b = UdpSocket::Bind("127.0.0.1:0");
  ASSERT_TRUE(a.ok() && b.ok());
  auto op = [&]() -> Task<base::Result<std::string>> {
    std::string msg = "ping";
    auto sent = co_await (*a)->SendTo(asio::buffer(msg), (*b)->LocalEndpoint());
    if (!sent.ok()) co_return sent.error();
    std::array<char, 64> buf;
    // The datagram already sits in the bound socket's queue, so sending and receiving can run in
    // sequence in one coroutine.
    auto d = co_await (*b)->ReceiveFrom(asio::buffer(buf));
    if (!d.ok()) co_return d.error();
    if (d->from != (*a)->LocalEndpoint()) co_return base::New("wrong sender");
    // Copied out because `buf` is used again for the reply.
    std::string got(buf.data(), d->size);
    if (auto e = (*b)->Connect(d->from)) co_return e;
    std::string reply = "pong";
    auto s2 = co_await (*b)->Send(asio::buffer(reply));
    if (!s2.ok()) co_return s2.error();
    auto n = co_await (*a)->Receive(asio::buffer(buf));
    if (!n.ok()) co_return n.error();
    co_return got + "/" + std::string(buf.data(), *n);
  };
  auto r = RunSync(WithTimeout(Background(), 10s), op());
  ASSERT_TRUE(r.ok()) << base::Text(r.error());
  EXPECT_EQ(*r, "ping/pong");
}

TEST(Udp, ReceiveEndsWithContext) {
  auto a = UdpSocket::Bind("127.0.0.1:0");
  ASSERT_TRUE(a.ok());
  auto op = [&]() -> Task<base::Err> {
    std::array<char, 16> buf;
    auto d = co_await (*a)->ReceiveFrom(asio::buffer(buf));
    // Nothing sends to this socket, so only the context can end the wait; a datagram would give
    // null and fail the check below.
    co_return d.ok() ? nullptr : d.error();
  };
  auto err = RunSync(WithTimeout(Background(), 50ms), op());
  EXPECT_TRUE(base::Is(err, DeadlineExceeded())) << base::Text(err);
}

}  // namespace
}  // namespace velkin::net
