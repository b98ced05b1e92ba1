#include "hysteria/packetconn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "net/run.h"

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
      net::Spawn(net::Background(), loop(*sock));
    }
  }
  // A socket is used only on its own strand: each is closed there, and the
  // destructor returns once every echo loop has ended (bounded).
  ~EchoServers() {
    for (auto& s : sockets) asio::post(s->socket().get_executor(), [s] { s->Close(); });
    for (int i = 0; i < 1000 && running > 0; ++i) std::this_thread::sleep_for(5ms);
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
    auto conn = HoppingConn::New(addr, 25ms, {}, {}, ex);
    if (!conn.ok()) co_return conn.error();
    auto c = *conn;
    EXPECT_EQ(c->peer(), asio::ip::udp::endpoint(addr.ip, addr.ports.front()));
    char buf[64];
    for (int i = 0; i < 40; ++i) {
      std::string msg = "ping " + std::to_string(i);
      if (Err e = co_await c->WriteTo(asio::buffer(msg), c->peer())) co_return e;
      auto d = co_await net::Run(net::WithTimeout(net::Background(), 200ms), c->ReadFrom(asio::buffer(buf)));
      if (d.ok()) {
        EXPECT_EQ(std::string(buf, d->size), msg);
        EXPECT_EQ(d->from, c->peer());
        ++answered;
      }
      co_await sleepFor(10ms);
    }
    hops = c->hops();
    c->Close();
    co_return nullptr;
  }());
  ASSERT_FALSE(err) << base::Text(err);
  // A reply that races a hop is lost with the old socket; nearly all come back.
  EXPECT_GE(answered, 30);
  EXPECT_GE(hops, 5);
  std::lock_guard lock(servers.mu);
  int ports_used = 0;
  for (auto& [port, n] : servers.received) ports_used += n > 0;
  EXPECT_GE(ports_used, 2);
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

}  // namespace
}  // namespace velkin::hysteria
