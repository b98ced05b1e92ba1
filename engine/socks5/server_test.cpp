/*
 * Runs a real server on a loopback port and talks to it as a client would, checking reply bytes,
 * relayed data and the way connections end. A fixture test calls start(), which fills in server_
 * and listens, then connects to port_, usually with a Raw client. Behind the server stands either
 * DirectBackend, which reaches real local targets, or TestBackend, whose FakeSession objects the
 * test feeds and inspects. The server works on run-loop threads while the test thread waits or
 * polls, so what both sides touch is guarded by a mutex, atomic, or posted to the session's
 * executor.
 */
#include "engine/socks5/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <future>
#include <thread>

#include "base/format.h"
#include "base/process.h"
#include "engine/socks5/direct.h"
#include "testing/testkit/bytes.h"
#include "testing/testkit/eventually.h"
#include "testing/testkit/socks5.h"
#include "testing/testkit/sockets.h"
#include "testing/testkit/tempdir.h"

namespace velkin::socks5 {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

using testkit::EchoServer;
using testkit::Eventually;
using testkit::Loopback;
using testkit::PortOf;
using testkit::SetTimeout;
using testkit::UdpEcho;

// The raw SOCKS client, logging in as the user the tests' servers accept.
class Raw : public testkit::Socks5Client {
 public:
  using Socks5Client::Socks5Client;
  // The default credentials equal those of ServerTest::start, so a plain open() logs in. Change
  // them together, or the tests that rely on both defaults fail in authentication.
  std::string open(uint8_t cmd, std::string_view target, const std::string& user = "user",
                   const std::string& pass = "secret") {
    return Socks5Client::open(cmd, target, user, pass);
  }
};

std::string hex(std::string_view s) { return testkit::ToHex(s); }

constexpr uint8_t kCmdConnect = testkit::kSocks5Connect;
constexpr uint8_t kCmdUdpAssociate = testkit::kSocks5UdpAssociate;

std::string targetText(const testkit::Socks5Target& t) {
  return t.host.find(':') != std::string::npos ? base::Sprintf("[%s]:%d", t.host, t.port)
                                                : base::Sprintf("%s:%d", t.host, t.port);
}

// The address block of a reply starts at byte 3, after version, status and a reserved byte. The
// size check comes first because substr(3) throws on a shorter string; a reply that is too short
// or cannot be parsed gives "".
std::string replyAddress(std::string_view reply) {
  auto t = reply.size() < 4 ? std::nullopt : testkit::ParseSocks5Address(reply.substr(3));
  return t ? targetText(*t) : "";
}

// A UDP session whose datagrams the test hands in, and that records what it sends.
class FakeSession : public UDPSession, public std::enable_shared_from_this<FakeSession> {
 public:
  // The timer is bound to the executor that also runs Receive and the posted handlers. queue_,
  // closed_ and timer_ are touched only there, which is why they carry no lock.
  explicit FakeSession(asio::any_io_executor ex) : ex_(ex), timer_(ex) {}

  // The lock is held to the end of the coroutine, which is fine only because nothing in it
  // suspends; a co_await added here would hold mu_ while other work runs.
  net::Task<Err> Send(std::string payload, std::string target) override {
    std::lock_guard lock(mu_);
    // A sent packet reuses UDPPacket, so its `from` field holds the target the datagram was
    // addressed to, not a sender.
    sent_.push_back({payload, target});
    co_return nullptr;
  }
  net::Task<Result<UDPPacket>> Receive() override {
    for (;;) {
      // Checked before the queue, so once the session is closed, datagrams still queued are
      // dropped and Receive fails.
      if (closed_) co_return base::New("session closed");
      if (!queue_.empty()) {
        UDPPacket p = std::move(queue_.front());
        queue_.pop_front();
        // Counts datagrams handed to the server, not those pushed, so a test can wait until the
        // server has really taken one.
        ++delivered_;
        co_return p;
      }
      // The timer serves as a wake-up signal: at time_point::max() it does not expire by itself,
      // and push and Close cancel it to end the wait. as_tuple turns that cancellation into a
      // returned error code instead of an exception, and the loop then looks at closed_ and queue_
      // again.
      timer_.expires_at(asio::steady_timer::time_point::max());
      co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
  }
  void Close() override {
    // Set at once on the calling thread, so closed() reports the call itself even if the posted
    // handler has not run yet.
    closedSeen_ = true;
    // Close may come from another thread, so the flag and the timer are changed on the session's
    // executor. The captured shared_ptr keeps the session alive until that handler has run.
    asio::post(ex_, [self = shared_from_this()] {
      self->closed_ = true;
      self->timer_.cancel();
    });
  }
  // From the test thread.
  void push(UDPPacket p) {
    asio::post(ex_, [self = shared_from_this(), p = std::move(p)]() mutable {
      self->queue_.push_back(std::move(p));
      // Wakes a Receive that is waiting. If none is, the cancel has no effect and the next Receive
      // finds the datagram in the queue before it would wait.
      self->timer_.cancel();
    });
  }
  std::vector<UDPPacket> sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  int delivered() const { return delivered_; }
  // Whether the server called Close.
  bool closed() const { return closedSeen_; }

 private:
  asio::any_io_executor ex_;
  asio::steady_timer timer_;
  std::deque<UDPPacket> queue_;
  // Belongs to the executor and makes Receive fail; closedSeen_ is its atomic counterpart for the
  // test thread.
  bool closed_ = false;
  std::atomic<bool> closedSeen_{false};
  std::atomic<int> delivered_{0};
  std::mutex mu_;
  std::vector<UDPPacket> sent_;
};

// Direct TCP, fake UDP sessions, and a target "slow.test:1" whose dial never
// finishes by itself.
class TestBackend : public Backend {
 public:
  net::Task<Result<net::StreamPtr>> DialTCP(net::Ctx ctx, std::string target) override {
    if (target != "slow.test:1") co_return co_await direct_.DialTCP(ctx, target);
    ++slowDials;
    // An hour outlasts the tests by far, so in practice this wait ends when the server cancels the
    // dial. The error code is ignored and the coroutine runs on, which lets slowDialsEnded show
    // that the cancelled dial was completed and not just abandoned.
    asio::steady_timer t(co_await asio::this_coro::executor, 1h);
    co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    ++slowDialsEnded;
    co_return base::New("slow dial ended");
  }
  net::Task<Result<std::shared_ptr<UDPSession>>> NewUDP(net::Ctx) override {
    // The session takes the executor of the coroutine that asked for it, so its timer and posted
    // handlers run where the server calls Send and Receive.
    auto s = std::make_shared<FakeSession>(co_await asio::this_coro::executor);
    std::lock_guard lock(mu);
    sessions.push_back(s);
    co_return std::shared_ptr<UDPSession>(s);
  }
  // Gives null until the server has opened association number i, so callers poll it with
  // Eventually before using the session.
  std::shared_ptr<FakeSession> session(size_t i) {
    std::lock_guard lock(mu);
    return i < sessions.size() ? sessions[i] : nullptr;
  }

  std::atomic<int> slowDials{0}, slowDialsEnded{0};
  std::mutex mu;
  std::vector<std::shared_ptr<FakeSession>> sessions;

 private:
  DirectBackend direct_;
};

class ServerTest : public ::testing::Test {
 protected:
  void start(std::shared_ptr<Backend> backend, std::string user = "user", std::string pass = "secret") {
    server_.User = std::move(user);
    server_.Pass = std::move(pass);
    server_.Backend = std::move(backend);
    // May run on several run-loop threads at once, hence the lock. Errors are kept as text so that
    // tests can search them.
    server_.OnError = [this](const Err& e) {
      std::lock_guard lock(mu_);
      errors_.push_back(base::Text(e));
    };
    // Port 0 lets the kernel pick a free port, so tests running in parallel do not collide; Addr()
    // then tells which one it was.
    ASSERT_EQ(server_.Listen("127.0.0.1:0"), nullptr);
    port_ = server_.Addr().port();
  }
  std::vector<std::string> errors() {
    std::lock_guard lock(mu_);
    return errors_;
  }

  Server server_;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::vector<std::string> errors_;
};

// ---- tests ----

TEST_F(ServerTest, CurlFetchesThroughTheServer) {
  if (access("/usr/bin/curl", X_OK) != 0 || access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "needs curl and python3";
  start(std::make_shared<DirectBackend>());
  testkit::TempDir tmp("socks5-http");
  const std::string& dir = tmp.path();
  std::string body(200000, 'x');
  // Changes every 97th byte, so lost or shifted data shows up in the comparison: byte 97 becomes
  // 'a' + 97 % 26 = 'a' + 19 = 't'.
  for (size_t i = 0; i < body.size(); i += 97) body[i] = static_cast<char>('a' + i % 26);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the HTTP server can be asked for it.
  std::ofstream(dir + "/page.txt") << body;

  // Python picks the port itself and names it in its first line; -u turns off buffering so that
  // line reaches the pipe at once.
  auto http = base::Child::Start({"/usr/bin/python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1",
                                  "--directory", dir});
  ASSERT_TRUE(http.ok()) << base::Text(http.error());
  auto banner = (*http)->ReadLine(10s);
  ASSERT_TRUE(banner.ok()) << base::Text(banner.error());
  // "Serving HTTP on 127.0.0.1 port 41234 (http://127.0.0.1:41234/) ..."
  size_t at = banner->find(" port ");
  ASSERT_NE(at, std::string::npos) << *banner;
  // Skips the six characters of " port "; stoi then stops at the space after the digits, so "41234
  // (http..." gives 41234.
  int httpPort = std::stoi(banner->substr(at + 6));

  // --socks5-hostname passes the name "localhost" on unresolved, so this also covers requests that
  // carry a host name. The process limit of 20 s is longer than curl's own 10 s, so a stuck
  // transfer ends with curl's error text.
  auto curl = [&](const std::string& creds) {
    return base::RunProcess({.argv = {"/usr/bin/curl", "-sS", "--max-time", "10", "--socks5-hostname",
                                      base::Sprintf("127.0.0.1:%d", port_), "--proxy-user", creds,
                                      base::Sprintf("http://localhost:%d/page.txt", httpPort)},
                             .timeout = 20s});
  };
  auto ok = curl("user:secret");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->exitCode, 0) << ok->err;
  // Compared inside EXPECT_TRUE so that a mismatch prints the size and not 200,000 characters.
  EXPECT_TRUE(ok->out == body) << "got " << ok->out.size() << " bytes";

  auto bad = curl("user:wrong");
  ASSERT_TRUE(bad.ok());
  EXPECT_NE(bad->exitCode, 0);
  EXPECT_TRUE(bad->out.empty());
}

TEST_F(ServerTest, ConnectRelaysBothWaysAndRepliesWithTheLocalAddress) {
  EchoServer echo;
  start(std::make_shared<DirectBackend>());
  Raw c(port_);
  std::string reply = c.open(kCmdConnect, echo.address());
  ASSERT_EQ(hex(reply.substr(0, 3)), "050000");
  // The reply names the server's end of the client connection. An accepted socket shares its
  // listener's port, so the expected port is port_.
  EXPECT_EQ(replyAddress(reply), base::Sprintf("127.0.0.1:%d", port_));

  std::string big(1 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  // Sending needs a thread of its own: the echo comes back while the upload is still going on, and
  // if nobody read it, the buffers in both directions could fill up and block the transfer.
  std::thread writer([&] { c.send(big); });
  EXPECT_TRUE(c.recv(big.size()) == big);
  writer.join();
  // Half-close travels to the target, whose close travels back.
  c.shutdownWrite();
  EXPECT_TRUE(c.ended());
  EXPECT_TRUE(Eventually([&] { return echo.ended() == 1; }));
}

TEST_F(ServerTest, DirectBackendDialsThroughTheDialFunctionItIsGiven) {
  EchoServer echo;
  auto dialed = std::make_shared<std::vector<std::string>>();
  auto mu = std::make_shared<std::mutex>();
  net::DialFunc dial = [dialed, mu](net::Ctx ctx, std::string network, std::string address)
      -> net::Task<Result<net::StreamPtr>> {
    {
      // The block ends the lock before the co_await below, so the mutex is not held while the dial
      // is suspended.
      std::lock_guard lock(*mu);
      dialed->push_back(network + " " + address);
    }
    co_return co_await net::TcpDialer()(std::move(ctx), std::move(network), std::move(address));
  };
  start(std::make_shared<DirectBackend>(dial));
  Raw c(port_);
  ASSERT_EQ(hex(c.open(kCmdConnect, echo.address()).substr(0, 3)), "050000");
  ASSERT_TRUE(c.send("ping"));
  EXPECT_EQ(c.recv(4), "ping");
  std::lock_guard lock(*mu);
  EXPECT_EQ(*dialed, std::vector<std::string>{"tcp " + echo.address()});
}

// How the target sees the client's end: a clean close as the end of the stream,
// an abortive close (a reset) as a reset, as over a direct connection, so that
// a target never takes an aborted upload for a complete one.
TEST_F(ServerTest, TheClientsEndReachesTheTargetAsAnEndOrAReset) {
  start(std::make_shared<DirectBackend>());
  struct Case {
    const char* name;
    bool reset;
  } cases[] = {{"clean close", false}, {"reset", true}};
  for (const auto& c : cases) {
    int l = testkit::ListenLoopback();
    ASSERT_GE(l, 0);
    std::string target = base::Sprintf("127.0.0.1:%d", PortOf(l));
    std::promise<std::pair<ssize_t, int>> seen;  // the target's read after "ping", and its errno
    std::promise<void> pinged;                    // the target has read "ping"
    std::thread t([&] {
      int a = accept(l, nullptr, nullptr);
      // -2 is a result recv cannot give, so a target that never got its "ping" is not mistaken for
      // one that saw an end (0) or an error (-1).
      std::pair<ssize_t, int> r{-2, 0};
      char b[4];
      bool got = false;
      if (a >= 0) {
        SetTimeout(a, 5s);
        got = testkit::ReadExact(a, b, 4);
      }
      // Signalled even when accept or the read failed, so the test thread does not sit out its
      // whole wait. In the good case it guarantees that "ping" was read before a reset, which
      // could otherwise discard it.
      pinged.set_value();
      if (got) {
        r.first = recv(a, b, 1, 0);
        r.second = r.first < 0 ? errno : 0;
      }
      if (a >= 0) close(a);
      seen.set_value(r);
    });
    auto client = std::make_unique<Raw>(port_);
    EXPECT_EQ(hex(client->open(kCmdConnect, target).substr(0, 3)), "050000") << c.name;
    EXPECT_TRUE(client->send("ping"));
    // The client ends only once its bytes have reached the target.
    ASSERT_EQ(pinged.get_future().wait_for(10s), std::future_status::ready) << c.name;
    if (c.reset) {
      // Lingering switched on with zero seconds makes the close below send a reset in place of an
      // orderly end.
      linger lg{1, 0};
      setsockopt(client->fd(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
    client.reset();
    auto r = seen.get_future().get();
    t.join();
    close(l);
    if (c.reset) {
      EXPECT_EQ(r.first, -1) << c.name;
      EXPECT_EQ(r.second, ECONNRESET) << c.name;
    } else {
      EXPECT_EQ(r.first, 0) << c.name;
    }
  }
}

// A process out of descriptors cannot accept for a while; the server must
// serve the waiting connections once it can again, not stop accepting.
TEST_F(ServerTest, AcceptingResumesAfterTheProcessRanOutOfDescriptors) {
  start(std::make_shared<DirectBackend>());
  // Enough connections that every accepting thread meets the shortage.
  std::vector<int> clients;
  // The client sockets are created before the limit drops, because socket() needs a new descriptor
  // while the later connect() does not.
  for (int i = 0; i < 200; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    SetTimeout(fd, 5s);
    clients.push_back(fd);
  }
  int open = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) open += e.is_symlink() ? 1 : 0;
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(open);  // no descriptor left to accept with
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  auto a = Loopback(port_);
  // These connects succeed although the server cannot accept: the kernel completes the handshake
  // and leaves each connection in the listener's queue.
  for (int fd : clients) {
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
  }
  // Every thread that tries to accept now fails; one failure is enough to
  // show that accepting goes on afterwards.
  bool putOff = Eventually([&] { return server_.AcceptsPutOff() > 0; }, 10s);
  // Restored before putOff is asserted, so a failed check does not leave later tests with the
  // lowered limit.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(putOff);
  int served = 0;
  for (int fd : clients) {
    char reply[2];
    // Sends a greeting that offers one method, 2 (user name and password). An answer starting with
    // 5 proves that the waiting connection was accepted and is being handled.
    if (testkit::WriteAll(fd, "\x05\x01\x02", 3) && testkit::ReadExact(fd, reply, 2) && reply[0] == 5) ++served;
    close(fd);
  }
  EXPECT_EQ(served, 200);
}

TEST_F(ServerTest, DataSentRightBehindTheRequestReachesTheTarget) {
  EchoServer echo;
  start(std::make_shared<DirectBackend>(), "", "");
  Raw c(port_);
  // The s suffix keeps the zero bytes, which would end a plain C string. The first three bytes are
  // the greeting (no authentication, matching the empty user), the next three begin the CONNECT
  // request.
  std::string req = "\x05\x01\x00\x05\x01\x00"s;
  req += testkit::Socks5Address(echo.address());
  // Greeting, request and payload go out in one send, so the server may find payload bytes in its
  // buffer when it parses the request and has to pass them on, in order.
  ASSERT_TRUE(c.send(req + "early bytes"));
  EXPECT_EQ(hex(c.recv(2)), "0500");
  // A success reply with an IPv4 address has 3 + 1 + 4 + 2 = 10 bytes. Reading exactly that many
  // leaves the echoed payload for the next recv.
  EXPECT_EQ(c.recv(10).substr(0, 3), "\x05\x00\x00"s);
  EXPECT_EQ(c.recv(11), "early bytes");
}

TEST_F(ServerTest, ProtocolViolationsGetTheirAnswerOrSilence) {
  start(std::make_shared<DirectBackend>());
  // A complete, correct login: the greeting offering method 2, then login version 1 with each
  // string preceded by its length, 4 for "user" and 6 for "secret".
  const std::string auth = "\x05\x01\x02\x01\x04user\x06secret"s;
  // The answers build up by stage: 0502 picks the login method, 0100 accepts the login (0101
  // rejects it), and 0507 opens the 10-byte reply for an unsupported command. An unknown address
  // type gets no reply of its own, so there only the first two answers are expected.
  struct Case {
    const char* name;
    std::string send;
    std::string reply;  // hex, then the connection must end
  } cases[] = {
      {"only no-auth offered", "\x05\x01\x00"s, "05ff"},
      {"wrong password", "\x05\x01\x02\x01\x04user\x06secreX"s, "05020101"},
      {"right password, longer", "\x05\x01\x02\x01\x04user\x07secret!"s, "05020101"},
      {"BIND", auth + "\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x50"s, "05020100" "05070001000000000000"},
      {"unknown command", auth + "\x05\x09\x00\x01\x7f\x00\x00\x01\x00\x50"s, "05020100" "05070001000000000000"},
      {"SOCKS4 client", "\x04\x01\x00\x50\x7f\x00\x00\x01user\x00"s, ""},
      {"ATYP 2", auth + "\x05\x01\x00\x02\x7f\x00\x00\x01\x00\x50"s, "05020100"},
      {"bad auth version", "\x05\x01\x02\x02\x04user\x06secret"s, "0502"},
      {"garbage", std::string(4096, '\xee'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Raw r(port_);
    ASSERT_TRUE(r.send(c.send));
    // Two hex digits stand for one byte, so half the text length is what to read. Where the
    // expected answer is empty, the check that the connection ended does the work.
    EXPECT_EQ(hex(r.recv(c.reply.size() / 2)), c.reply);
    EXPECT_TRUE(r.ended());
  }
  // A flood of garbage ends at the first bad byte; the server does not read on.
  Raw flood(port_);
  std::string junk(1 << 16, '\x42');
  int sent = 0;
  // Up to 256 chunks of 64 KiB make 16 MiB, and the loop stops at the first send that fails, as it
  // does once the server has dropped the connection.
  for (int i = 0; i < 256 && flood.send(junk); ++i) ++sent;
  EXPECT_LT(sent, 256) << "the server kept reading a client that broke the protocol";
  EXPECT_TRUE(errors().empty()) << "protocol violations are not backend errors";
}

TEST_F(ServerTest, FailedDialRepliesRefusedAndReportsTheError) {
  // A bound socket that never listens: a connection to its port is refused, and
  // while it stays bound no other socket (a parallel test's listener or outgoing
  // connection) can take the port.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto a = Loopback(0);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  uint16_t closedPort = PortOf(fd);
  start(std::make_shared<DirectBackend>());
  Raw c(port_);
  EXPECT_EQ(hex(c.open(kCmdConnect, base::Sprintf("127.0.0.1:%d", closedPort))), "05050001000000000000");
  close(fd);
  EXPECT_TRUE(c.ended());
  ASSERT_EQ(errors().size(), 1u);
  EXPECT_NE(errors()[0].find("refused"), std::string::npos) << errors()[0];
}

TEST_F(ServerTest, CloseLetsGoOfTheBackend) {
  // A backend that owns its server (as a bridge does) must not be kept alive by it after Close.
  auto backend = std::make_shared<DirectBackend>();
  start(backend);
  // Drops the reference in the public field, so any count above one now comes from what the
  // running server holds itself.
  server_.Backend.reset();
  EXPECT_GT(backend.use_count(), 1);
  EXPECT_EQ(server_.Close(), nullptr);
  // Checked without polling: the last reference must be gone by the time Close returns.
  EXPECT_EQ(backend.use_count(), 1);
}

TEST_F(ServerTest, StalledHandshakeIsCutButIdleRelaysAreNot) {
  EchoServer echo;
  // Set before start() so that it applies to the connections opened below.
  server_.HandshakeTimeout = 300ms;
  start(std::make_shared<DirectBackend>());
  Raw silent(port_);
  Raw halfway(port_);
  ASSERT_TRUE(halfway.send("\x05\x01\x02\x01\x04us"s));  // stops inside authentication
  ASSERT_EQ(hex(halfway.recv(2)), "0502");
  Raw relay(port_);
  ASSERT_EQ(hex(relay.open(kCmdConnect, echo.address()).substr(0, 2)), "0500");

  // A handshake begun after the relay's is cut after the relay's own limit
  // would have passed, had it any.
  Raw later(port_);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent.ended(3s));
  EXPECT_TRUE(halfway.ended(3s));
  EXPECT_TRUE(later.ended(3s));
  // The lower bound is under the 300 ms limit because the clock starts only after `later` has
  // connected, when part of its time has already passed.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  ASSERT_TRUE(relay.send("still here"));
  EXPECT_EQ(relay.recv(10), "still here");
}

// The test side of a UDP association: a socket on loopback that talks to the relay.
struct UDPClient {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in relay{};
  // Splits the relay address at its last colon. Loopback fills in the port, then inet_pton
  // replaces the address with the one the server actually named.
  UDPClient(const std::string& relayAddress) {
    auto a = Loopback(0);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int big = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    SetTimeout(fd, 3s);
    size_t colon = relayAddress.rfind(':');
    relay = Loopback(static_cast<uint16_t>(std::stoi(relayAddress.substr(colon + 1))));
    inet_pton(AF_INET, relayAddress.substr(0, colon).c_str(), &relay.sin_addr);
  }
  ~UDPClient() { close(fd); }
  void sendRaw(const std::string& d) {
    sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof relay);
  }
  // The header is two reserved bytes and a fragment number of 0 (not fragmented), followed by the
  // target address and then the payload.
  void send(const std::string& target, const std::string& payload) {
    std::string d = "\x00\x00\x00"s;
    d += testkit::Socks5Address(target);
    sendRaw(d + payload);
  }
  // The next datagram as (sender, payload); empty sender on time-out or bad header.
  std::pair<std::string, std::string> receive(std::chrono::milliseconds within = 3s) {
    SetTimeout(fd, within);
    // Larger than any UDP datagram can be (65,535 bytes), so recv does not cut one short.
    std::string buf(70000, '\0');
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) return {};
    buf.resize(static_cast<size_t>(n));
    auto from = buf.size() < 4 || buf[2] != 0 ? std::nullopt : testkit::ParseSocks5Address(std::string_view(buf).substr(3));
    if (!from) return {};
    // The payload starts after the three leading bytes and the address block: for an IPv4 sender
    // that block is 1 + 4 + 2 = 7 bytes, so the payload begins at byte 10.
    return {targetText(*from), buf.substr(3 + from->size)};
  }
};

TEST_F(ServerTest, UDPAssociationCarriesSmallAndLargeDatagramsBothWays) {
  UdpEcho echo;
  start(std::make_shared<DirectBackend>());
  Raw control(port_);
  std::string reply = control.open(kCmdUdpAssociate, "0.0.0.0:0");
  ASSERT_EQ(hex(reply.substr(0, 3)), "050000");
  std::string relay = replyAddress(reply);
  EXPECT_EQ(relay.rfind("127.0.0.1:", 0), 0u) << relay;

  UDPClient u(relay);
  std::string dns(48, '\0');
  for (size_t i = 0; i < dns.size(); ++i) dns[i] = static_cast<char>(i);
  // 61,440 bytes, close to the largest UDP payload over IPv4 (65,507) but with room left for the
  // SOCKS header.
  std::string large(60 * 1024, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 13 + 1);
  // The small payload is sent again after the large one, so a buffer or length left over from the
  // large datagram would be noticed.
  for (const std::string* payload : {&dns, &large, &dns}) {
    u.send(echo.address(), *payload);
    auto [from, got] = u.receive();
    EXPECT_EQ(from, echo.address());
    EXPECT_TRUE(got == *payload) << "payload of " << payload->size() << " bytes came back as " << got.size();
  }
  // The association ends with its control connection.
  control.shutdownWrite();
  EXPECT_TRUE(control.ended());
}

TEST_F(ServerTest, UDPDropsBadDatagramsAndEarlyAnswers) {
  auto backend = std::make_shared<TestBackend>();
  start(backend);
  Raw control(port_);
  std::string reply = control.open(kCmdUdpAssociate, "0.0.0.0:0");
  ASSERT_EQ(hex(reply.substr(0, 3)), "050000");
  ASSERT_TRUE(Eventually([&] { return backend->session(0) != nullptr; }));
  auto session = backend->session(0);

  // An answer before the client's first datagram has nowhere to go.
  session->push({"too early", "10.1.1.1:53"});
  // Waits until the server has taken the early answer. If the client sent first, the server would
  // know where to deliver it and the test would prove nothing.
  ASSERT_TRUE(Eventually([&] { return session->delivered() == 1; }));

  UDPClient u(replyAddress(reply));
  // Three bad datagrams follow: one with fragment number 1, one with address type 2, and one that
  // ends before its address.
  u.sendRaw("\x00\x00\x01\x01\x7f\x00\x00\x01\x00\x35" "fragment"s);
  u.sendRaw("\x00\x00\x00\x02\x7f\x00\x00\x01\x00\x35" "atyp two"s);
  u.sendRaw("\x00\x00\x00"s);
  u.send("example.org:53", "query");
  // The association takes its datagrams in order: once the last one is
  // through, the bad ones before it have been dealt with.
  ASSERT_TRUE(Eventually([&] {
    auto s = session->sent();
    return !s.empty() && s.back().payload == "query";
  }));
  auto sent = session->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload, "query");
  EXPECT_EQ(sent[0].from, "example.org:53");  // the target the datagram named

  // An IPv6 sender checks that the answer's header can carry the longer address form, although the
  // client itself is on IPv4.
  session->push({"answer", "[2001:db8::53]:53"});
  auto [from, got] = u.receive();
  EXPECT_EQ(from, "[2001:db8::53]:53");
  EXPECT_EQ(got, "answer");
  auto [none, nothing] = u.receive(200ms);
  EXPECT_EQ(none, "") << "the early answer must not arrive late";

  control.shutdownWrite();
  EXPECT_TRUE(Eventually([&] { return session->closed(); }));
}

TEST(AcceptsUDPFrom, OnlyLoopbackSenders) {
  for (const char* a : {"127.0.0.1", "127.8.9.10", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(acceptsUDPFrom(asio::ip::make_address(a))) << a;
  }
  for (const char* a : {"10.0.0.1", "192.168.1.2", "::ffff:10.0.0.1", "2001:db8::1", "0.0.0.0", "::"}) {
    EXPECT_FALSE(acceptsUDPFrom(asio::ip::make_address(a))) << a;
  }
}

TEST_F(ServerTest, CloseEndsEveryRelayAndWaitsForEveryHandler) {
  EchoServer echo;
  auto backend = std::make_shared<TestBackend>();
  start(backend);
  std::vector<std::unique_ptr<Raw>> relays;
  // The ping round trip shows that each relay carries data in both directions before Close is
  // called.
  for (int i = 0; i < 10; ++i) {
    relays.push_back(std::make_unique<Raw>(port_));
    ASSERT_EQ(hex(relays.back()->open(kCmdConnect, echo.address()).substr(0, 2)), "0500");
    ASSERT_TRUE(relays.back()->send("ping"));
    ASSERT_EQ(relays.back()->recv(4), "ping");
  }
  Raw udp(port_);
  ASSERT_EQ(hex(udp.open(kCmdUdpAssociate, "0.0.0.0:0").substr(0, 2)), "0500");
  Raw slow(port_);
  std::string req = "\x05\x01\x02\x01\x04user\x06secret\x05\x01\x00"s;
  req += testkit::Socks5Address("slow.test:1");
  ASSERT_TRUE(slow.send(req));
  // Takes the method choice and the login answer off the stream, so whatever is read from `slow`
  // later can only be the reply to its request.
  ASSERT_EQ(hex(slow.recv(4)), "05020100");
  // Makes sure the dial is under way, so that Close has to cancel it and wait for it.
  ASSERT_TRUE(Eventually([&] { return backend->slowDials == 1; }));
  Raw handshaking(port_);
  // A single byte leaves this client in the middle of its greeting; with the default limit of 10
  // s, it is Close and not the time-out that ends it.
  ASSERT_TRUE(handshaking.send("\x05"s));

  std::atomic<bool> returned{false};
  std::thread closer([&] {
    server_.Close();
    returned = true;
  });
  closer.join();
  EXPECT_TRUE(returned);
  // Everything the handlers did is over by the time Close returns.
  EXPECT_EQ(backend->slowDialsEnded, 1);
  ASSERT_NE(backend->session(0), nullptr);
  EXPECT_TRUE(backend->session(0)->closed());
  for (auto& r : relays) EXPECT_TRUE(r->ended());
  EXPECT_TRUE(udp.ended());
  // The cancelled dial may still get its refusal out before the connection closes.
  std::string refused = slow.recv(10);
  // Nothing at all or the whole refusal is accepted; a reply cut off partway would fail.
  EXPECT_TRUE(refused.empty() || hex(refused) == "05050001000000000000") << hex(refused);
  EXPECT_TRUE(slow.ended());
  EXPECT_TRUE(handshaking.ended());
  // Polled, unlike the checks on the backend, because the echo server notices the closed
  // connections in its own time, which Close does not wait for.
  EXPECT_TRUE(Eventually([&] { return echo.ended() == 10; })) << "targets were closed";
  Raw late(port_);
  EXPECT_FALSE(late.connected()) << "the listener is closed";
  EXPECT_EQ(server_.Close(), nullptr) << "closing twice is harmless";
  // The message is evaluated only when the expectation fails, and then the list has a first
  // element; with an empty list errors()[0] is not reached.
  EXPECT_TRUE(errors().empty()) << "a dial cut short by Close is not a backend failure: " << errors()[0];
}

}  // namespace
}  // namespace velkin::socks5
