#include "hysteria/packetconn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "hysteria/frames.h"
#include "net/run.h"
#include "testing/testkit/eventually.h"

namespace velkin::hysteria {
namespace {

using namespace std::chrono_literals;

net::Task<void> sleepFor(std::chrono::milliseconds d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex, d);
  co_await t.async_wait(asio::use_awaitable);
}

// UDP echo servers on loopback that count what each port received; each echo
// loop ends when its socket is closed.
struct EchoServers {
  std::vector<std::shared_ptr<net::UdpSocket>> sockets;
  std::mutex mu;
  std::map<uint16_t, int> received;
  std::optional<Salamander> obfs;
  std::atomic<int> running{0};

  explicit EchoServers(int n, std::optional<Salamander> s = std::nullopt) : obfs(std::move(s)) {
    for (int i = 0; i < n; ++i) {
      auto sock = net::UdpSocket::Bind("127.0.0.1:0");
      EXPECT_TRUE(sock.ok());
      sockets.push_back(*sock);
      ++running;
      // On the socket's own strand, where the destructor closes it.
      net::Spawn((*sock)->socket().get_executor(), net::Background(), loop(*sock));
    }
  }
  // A socket is used only on its own strand: each is closed there, and the
  // destructor returns once every echo loop has ended (bounded).
  ~EchoServers() {
    for (auto& s : sockets) asio::post(s->socket().get_executor(), [s] { s->Close(); });
    testkit::Eventually([&] { return running == 0; });
  }
  std::vector<uint16_t> ports() const {
    std::vector<uint16_t> p;
    for (auto& s : sockets) p.push_back(s->LocalEndpoint().port());
    std::sort(p.begin(), p.end());
    return p;
  }
  net::Task<void> loop(std::shared_ptr<net::UdpSocket> s) {
    struct Ended {
      std::atomic<int>& n;
      ~Ended() { --n; }
    } ended{running};
    std::vector<uint8_t> buf(2048), out(2048);
    for (;;) {
      auto d = co_await s->ReceiveFrom(asio::buffer(buf));
      if (!d.ok()) co_return;
      {
        std::lock_guard lock(mu);
        ++received[s->LocalEndpoint().port()];
      }
      size_t n = d->size;
      if (obfs) {
        size_t plain = 0;
        if (!obfs->Deobfuscate(buf.data(), n, out.data(), plain)) continue;
        n = obfs->Obfuscate(out.data(), plain, buf.data());
      }
      co_await s->SendTo(asio::buffer(buf.data(), n), d->from);
    }
  }
};

TEST(HoppingConn, SpreadsPacketsOverThePortsBehindOneStablePeer) {
  EchoServers servers(3);
  HopAddress addr{asio::ip::make_address("127.0.0.1"), servers.ports()};
  int answered = 0, hops = 0;
  Err err = net::RunSync(net::Background(), [&]() -> net::Task<Err> {
    auto ex = co_await asio::this_coro::executor;
    // The hops come from the test, not the timer (an hour).
    auto conn = HoppingConn::New(addr, 1h, {}, {}, ex);
    if (!conn.ok()) co_return conn.error();
    auto c = *conn;
    EXPECT_EQ(c->peer(), asio::ip::udp::endpoint(addr.ip, addr.ports.front()));
    char buf[64];
    for (int i = 0; i < 40; ++i) {
      std::string msg = "ping " + std::to_string(i);
      if (Err e = co_await c->WriteTo(asio::buffer(msg), c->peer())) co_return e;
      auto d = co_await net::Run(net::WithTimeout(net::Background(), 5s), c->ReadFrom(asio::buffer(buf)));
      if (d.ok()) {
        EXPECT_EQ(std::string(buf, d->size), msg);
        EXPECT_EQ(d->from, c->peer());
        ++answered;
      }
      if (i % 4 == 3) c->HopNow();  // on this strand: at once
    }
    hops = c->hops();
    c->Close();
    co_return nullptr;
  }());
  ASSERT_FALSE(err) << base::Text(err);
  EXPECT_EQ(answered, 40);
  EXPECT_EQ(hops, 10);
  // Every hop moves to another port, so more than one port has served.
  std::lock_guard lock(servers.mu);
  int ports_used = 0;
  for (auto& [port, n] : servers.received) ports_used += n > 0;
  EXPECT_GE(ports_used, 2);
}

// A UDP server on loopback that answers each datagram once it is told to (a
// thread on a plain socket, bounded by its poll time-outs).
struct HeldEcho {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  uint16_t port = 0;
  std::atomic<bool> stop{false};
  std::atomic<int> received{0};
  std::atomic<bool> release{false};
  std::thread t;
  HeldEcho() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    t = std::thread([this] {
      char buf[2048];
      while (!stop) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
        if (n <= 0) continue;
        ++received;
        release.wait(false);  // the destructor releases it too
        sendto(fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), flen);
      }
    });
  }
  ~HeldEcho() {
    stop = true;
    release = true;
    release.notify_all();
    t.join();
    close(fd);
  }
};

// The server answers the address a packet came from; an answer that arrives
// just after a hop reaches the socket we left, which still receives until the
// next hop.
TEST(HoppingConn, TheSocketLeftBehindStillReceivesUntilTheNextHop) {
  HeldEcho echo;
  HopAddress addr{asio::ip::make_address("127.0.0.1"), {echo.port}};
  std::string got;
  int hops_before_answer = 0;
  Err err = net::RunSync(net::Background(), [&]() -> net::Task<Err> {
    auto ex = co_await asio::this_coro::executor;
    auto c = *HoppingConn::New(addr, 1h, {}, {}, ex);
    std::string msg = "answered late";
    if (Err e = co_await c->WriteTo(asio::buffer(msg), c->peer())) co_return e;
    // Sent from the first socket; the answer comes only after a hop.
    for (int i = 0; i < 1000 && echo.received == 0; ++i) co_await sleepFor(5ms);
    if (echo.received == 0) co_return base::New("the echo got nothing");
    c->HopNow();
    echo.release = true;
    echo.release.notify_all();
    char buf[64];
    auto d = co_await net::Run(net::WithTimeout(net::Background(), 5s), c->ReadFrom(asio::buffer(buf)));
    hops_before_answer = c->hops();
    c->Close();
    if (!d.ok()) co_return d.error();
    EXPECT_EQ(d->from, c->peer());
    got.assign(buf, d->size);
    co_return nullptr;
  }());
  ASSERT_FALSE(err) << base::Text(err);
  EXPECT_EQ(got, "answered late");
  EXPECT_EQ(hops_before_answer, 1);
}

TEST(HoppingConn, RefusesAnEmptySetAndEndsAPendingReadOnClose) {
  auto ex = net::NewStrand();
  EXPECT_FALSE(HoppingConn::New(HopAddress{asio::ip::make_address("127.0.0.1"), {}}, 1s, {}, {}, ex).ok());
  EchoServers servers(1);
  Err err = net::RunSync(net::Background(), [&]() -> net::Task<Err> {
    auto ex = co_await asio::this_coro::executor;
    HopAddress addr{asio::ip::make_address("127.0.0.1"), servers.ports()};
    auto c = *HoppingConn::New(addr, 1h, {}, {}, ex);
    asio::steady_timer t(ex, 50ms);
    t.async_wait([c](const asio::error_code&) { c->Close(); });
    char buf[16];
    auto d = co_await c->ReadFrom(asio::buffer(buf));
    EXPECT_FALSE(d.ok());
    co_return nullptr;
  }());
  EXPECT_FALSE(err);
}

TEST(SalamanderConn, ObfuscatesOnTheWireAndDropsRunts) {
  auto key = *Salamander::New("obfs-pw");
  EchoServers servers(1, key);
  uint16_t port = servers.ports()[0];
  Err err = net::RunSync(net::Background(), [&]() -> net::Task<Err> {
    auto sock = net::UdpSocket::Bind("127.0.0.1:0");
    if (!sock.ok()) co_return sock.error();
    auto raw = *sock;
    auto conn = WithSalamander(WrapSocket(raw), key);
    asio::ip::udp::endpoint server(asio::ip::make_address("127.0.0.1"), port);
    // A runt from elsewhere arrives first and is skipped.
    auto stray = *net::UdpSocket::Bind("127.0.0.1:0");
    co_await stray->SendTo(asio::buffer("abc", 3), raw->LocalEndpoint());
    co_await sleepFor(20ms);
    std::string msg = "a QUIC packet, in the clear";
    if (Err e = co_await conn->WriteTo(asio::buffer(msg), server)) co_return e;
    char buf[128];
    auto d = co_await net::Run(net::WithTimeout(net::Background(), 2s), conn->ReadFrom(asio::buffer(buf)));
    if (!d.ok()) co_return d.error();
    EXPECT_EQ(std::string(buf, d->size), msg);
    EXPECT_EQ(d->from, server);
    conn->Close();
    co_return nullptr;
  }());
  ASSERT_FALSE(err) << base::Text(err);
  // The echo server only answered because it could undo the obfuscation.
  std::lock_guard lock(servers.mu);
  EXPECT_EQ(servers.received[port], 1);
}


// Packets of one size sent as one batch arrive as the same packets, in order,
// whether the receiver takes them coalesced (our socket, with GRO) or one by
// one (a plain socket), with and without Salamander.
TEST(UdpConn, ABatchArrivesAsItsPackets) {
  // Five full packets and a shorter last one, each filled with its own byte.
  const size_t seg = 1200;
  std::vector<size_t> sizes{seg, seg, seg, seg, seg, 333};
  std::string batch;
  for (size_t i = 0; i < sizes.size(); ++i) batch.append(sizes[i], static_cast<char>('a' + i));
  for (bool obfs : {false, true}) {
    SCOPED_TRACE(obfs ? "salamander" : "plain");
    auto key = *Salamander::New("batch-pw");
    auto wrap = [&](PacketConnPtr c) { return obfs ? WithSalamander(std::move(c), key) : c; };
    // A plain socket sees every packet of the batch on the wire.
    int plain = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in pa{};
    pa.sin_family = AF_INET;
    pa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(plain, reinterpret_cast<sockaddr*>(&pa), sizeof pa), 0);
    socklen_t plen = sizeof pa;
    getsockname(plain, reinterpret_cast<sockaddr*>(&pa), &plen);
    Err err = net::RunSync(net::Background(), [&]() -> net::Task<Err> {
      auto a = *net::UdpSocket::Bind("127.0.0.1:0");
      auto b = *net::UdpSocket::Bind("127.0.0.1:0");
      auto sender = wrap(WrapSocket(a));
      auto receiver = wrap(WrapSocket(b));
      // Twice to our receiver (coalesced reads are handed out across calls).
      for (int round = 0; round < 2; ++round)
        if (Err e = co_await sender->WriteBatch(asio::buffer(batch), seg, b->LocalEndpoint())) co_return e;
      asio::ip::udp::endpoint to_plain(asio::ip::make_address("127.0.0.1"), ntohs(pa.sin_port));
      if (Err e = co_await sender->WriteBatch(asio::buffer(batch), seg, to_plain)) co_return e;
      std::vector<char> buf(kMaxUDPPayload);
      for (int round = 0; round < 2; ++round) {
        size_t off = 0;
        for (size_t i = 0; i < sizes.size(); ++i) {
          auto d = co_await net::Run(net::WithTimeout(net::Background(), 2s), receiver->ReadFrom(asio::buffer(buf)));
          if (!d.ok()) co_return d.error();
          EXPECT_EQ(d->from, a->LocalEndpoint());
          EXPECT_EQ(std::string(buf.data(), d->size), batch.substr(off, sizes[i])) << "round " << round << " packet " << i;
          off += sizes[i];
        }
      }
      sender->Close();
      receiver->Close();
      co_return nullptr;
    }());
    ASSERT_FALSE(err) << base::Text(err);
    size_t extra = obfs ? Salamander::kSaltLen : 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
      pollfd p{plain, POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, 2000), 1) << "packet " << i;
      char wire[2048];
      ssize_t n = recv(plain, wire, sizeof wire, 0);
      EXPECT_EQ(n, static_cast<ssize_t>(sizes[i] + extra)) << "packet " << i;
    }
    close(plain);
  }
}

}  // namespace
}  // namespace velkin::hysteria
