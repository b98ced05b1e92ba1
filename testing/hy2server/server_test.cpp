// The test server driven by our own client on loopback: authentication, the TCP
// and UDP relays, Salamander, several ports with a hopping client, the refuse
// switch and a restart on the same port.
#include "testing/hy2server/server.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <random>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/format.h"
#include "base/process.h"
#include "hysteria/client.h"
#include "hysteria/errors.h"
#include "net/run.h"
#include "testing/ports/ports.h"
#include "testing/testkit/eventually.h"

namespace velkin::testing {
namespace {

using namespace std::chrono_literals;
using base::Err;
using base::Result;

// A TCP echo server, a TCP source and a UDP echo server on 127.0.0.1, on a thread of their own.
class EchoPeers {
 public:
  EchoPeers()
      : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}),
        source_(io_, {asio::ip::make_address("127.0.0.1"), 0}),
        udp_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    accept();
    receive();
    serveSource();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~EchoPeers() {
    io_.stop();
    thread_.join();
  }
  std::string tcpAddr() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  // Sends sourceData() on every connection and closes it: a bulk part at once,
  // then small pieces a few milliseconds apart (each its own read at the server).
  std::string sourceAddr() const { return "127.0.0.1:" + std::to_string(source_.local_endpoint().port()); }
  static std::string sourceBulk() {
    std::string d(9 << 20, '\0');
    for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<char>(i * 13 + i / 65536);
    return d;
  }
  static std::string sourcePiece(int i) { return "piece " + std::to_string(i) + "\n"; }
  static constexpr int kSourcePieces = 40;
  static std::string sourceData() {
    std::string d = sourceBulk();
    for (int i = 0; i < kSourcePieces; ++i) d += sourcePiece(i);
    return d;
  }
  std::string udpAddr() const { return "127.0.0.1:" + std::to_string(udp_.local_endpoint().port()); }

 private:
  void accept() {
    acceptor_.async_accept([this](const asio::error_code& ec, asio::ip::tcp::socket s) {
      if (ec) return;
      echo(std::make_shared<asio::ip::tcp::socket>(std::move(s)), std::make_shared<std::vector<char>>(65536));
      accept();
    });
  }
  static void echo(std::shared_ptr<asio::ip::tcp::socket> s, std::shared_ptr<std::vector<char>> buf) {
    s->async_read_some(asio::buffer(*buf), [s, buf](const asio::error_code& ec, size_t n) {
      if (ec) {
        asio::error_code ignored;
        s->shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        return;
      }
      asio::async_write(*s, asio::buffer(buf->data(), n), [s, buf](const asio::error_code& wec, size_t) {
        if (!wec) echo(s, buf);
      });
    });
  }
  struct SourceConn {
    explicit SourceConn(asio::ip::tcp::socket s) : sock(std::move(s)), timer(sock.get_executor()) {}
    asio::ip::tcp::socket sock;
    asio::steady_timer timer;
    std::string bulk = sourceBulk(), piece;
  };
  static void sendPieces(std::shared_ptr<SourceConn> c, int i) {
    if (i == kSourcePieces) {
      asio::error_code ignored;
      c->sock.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
      return;
    }
    c->timer.expires_after(std::chrono::milliseconds(5));
    c->timer.async_wait([c, i](const asio::error_code& ec) {
      if (ec) return;
      c->piece = sourcePiece(i);
      asio::async_write(c->sock, asio::buffer(c->piece), [c, i](const asio::error_code& wec, size_t) {
        if (!wec) sendPieces(c, i + 1);
      });
    });
  }
  void serveSource() {
    source_.async_accept([this](const asio::error_code& ec, asio::ip::tcp::socket s) {
      if (ec) return;
      auto c = std::make_shared<SourceConn>(std::move(s));
      asio::error_code ignored;
      c->sock.set_option(asio::ip::tcp::no_delay(true), ignored);
      asio::async_write(c->sock, asio::buffer(c->bulk), [c](const asio::error_code& wec, size_t) {
        if (!wec) sendPieces(c, 0);
      });
      serveSource();
    });
  }
  void receive() {
    udp_.async_receive_from(asio::buffer(ubuf_), ufrom_, [this](const asio::error_code& ec, size_t n) {
      if (ec) return;
      asio::error_code ignored;
      udp_.send_to(asio::buffer(ubuf_.data(), n), ufrom_, 0, ignored);
      receive();
    });
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_, source_;
  asio::ip::udp::socket udp_;
  std::vector<char> ubuf_ = std::vector<char>(65536);
  asio::ip::udp::endpoint ufrom_;
  std::thread thread_;
};

std::unique_ptr<Hy2Server> startServer(Hy2ServerOptions o) {
  auto s = Hy2Server::Start(std::move(o));
  EXPECT_TRUE(s.ok()) << base::Text(s.error());
  return s.ok() ? std::move(*s) : nullptr;
}

hysteria::ClientConfig clientFor(const Hy2Server& s, std::string auth = "secret") {
  hysteria::ClientConfig c;
  c.auth = std::move(auth);
  c.tls.server_name = "localhost";
  c.tls.pin_sha256 = s.PinSHA256();
  c.server = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), s.Ports().front());
  return c;
}

Result<hysteria::Connection> connectOnce(hysteria::ClientConfig cfg, std::chrono::milliseconds limit = 5s) {
  return net::RunSync(net::WithTimeout(net::Background(), limit), [](hysteria::ClientConfig c,
                                                                     std::chrono::milliseconds l) -> net::Task<Result<hysteria::Connection>> {
    auto ex = co_await asio::this_coro::executor;
    co_return co_await hysteria::Connect(net::WithTimeout(net::Background(), l), std::move(c), ex);
  }(std::move(cfg), limit));
}

// Writes `data` on a fresh proxied stream to `target`, half-closes, and reads
// everything that comes back.
Result<std::string> roundTrip(hysteria::Client& client, std::string target, std::string data,
                              size_t piece = 256 << 10) {
  return net::RunSync(net::WithTimeout(net::Background(), 10s),
                      [](hysteria::Client* c, std::string t, std::string d, size_t piece) -> net::Task<Result<std::string>> {
                        auto s = co_await c->DialTCP(net::Background(), t);
                        if (!s.ok()) co_return s.error();
                        auto stream = *s;
                        // Write in pieces so both directions are busy at once.
                        for (size_t off = 0; off < d.size(); off += piece) {
                          if (Err e = co_await stream->Write(asio::buffer(d.data() + off, std::min(piece, d.size() - off))))
                            co_return e;
                        }
                        if (Err e = co_await stream->ShutdownWrite()) co_return e;
                        std::string got;
                        std::vector<char> buf(65536);
                        for (int i = 0; i < 100000; ++i) {
                          auto n = co_await stream->ReadSome(asio::buffer(buf));
                          if (!n.ok()) co_return n.error();
                          if (*n == 0) break;
                          got.append(buf.data(), *n);
                        }
                        stream->Close();
                        co_return got;
                      }(&client, std::move(target), std::move(data), piece));
}

// Sends each payload to `target` over a fresh UDP session and collects the
// replies (in order; the echo answers each at once).
// Sends each payload in one UDP session and waits for its echo. UDP may lose a
// datagram (a loaded machine drops them too), so a payload whose echo does not
// come within a fifth of `limit` is sent again, up to five times, as a UDP
// client would; `sends` (when given) counts the datagrams sent.
Result<std::vector<hysteria::UDPDatagram>> udpRoundTrip(hysteria::Client& client, std::string target,
                                                       std::vector<std::string> payloads,
                                                       std::chrono::milliseconds limit = 5s, int* sends = nullptr) {
  int sent = 0;
  auto r = net::RunSync(net::WithTimeout(net::Background(), limit + 1s),
                        [](hysteria::Client* c, std::string t, std::vector<std::string> ps, std::chrono::milliseconds each,
                           int* sent) -> net::Task<Result<std::vector<hysteria::UDPDatagram>>> {
                          auto s = co_await c->NewUDP(net::Background());
                          if (!s.ok()) co_return s.error();
                          auto session = *s;
                          std::vector<hysteria::UDPDatagram> got;
                          for (auto& p : ps) {
                            Result<hysteria::UDPDatagram> d = base::New("not sent");
                            for (int attempt = 0; attempt < 5 && !d.ok(); ++attempt) {
                              if (Err e = co_await session->Send(p, t)) co_return e;
                              ++*sent;
                              auto wait = net::WithTimeout(net::Background(), each);
                              // A late echo of an earlier send is not this one's.
                              do {
                                d = co_await net::Run(wait, session->Receive());
                              } while (d.ok() && d->payload != p);
                            }
                            if (!d.ok()) co_return d.error();
                            got.push_back(std::move(*d));
                          }
                          session->Close();
                          co_return got;
                        }(&client, std::move(target), std::move(payloads), limit / 5, &sent));
  if (sends) *sends = sent;
  return r;
}

std::shared_ptr<hysteria::Client> newClient(std::function<hysteria::ClientConfig()> cfg, std::atomic<int>* connected = nullptr) {
  return hysteria::Client::New(
      [cfg](net::Ctx) -> net::Task<Result<hysteria::ClientConfig>> { co_return cfg(); },
      [connected](const hysteria::HandshakeInfo&, int) {
        if (connected) ++*connected;
      });
}

class Hy2ServerTest : public ::testing::Test {
 protected:
  EchoPeers peers_;
};

TEST_F(Hy2ServerTest, AuthenticatesAndRelaysTCPBothWays) {
  Hy2ServerOptions o;
  o.rx_rate = "1250000";
  auto srv = startServer(o);
  ASSERT_TRUE(srv);
  EXPECT_EQ(srv->PinSHA256().size(), 64u);
  EXPECT_NE(srv->CertificatePem().find("BEGIN CERTIFICATE"), std::string::npos);

  auto conn = connectOnce([&] {
    auto c = clientFor(*srv);
    c.max_send_rate = 5000000;
    return c;
  }());
  ASSERT_TRUE(conn.ok()) << base::Text(conn.error());
  EXPECT_TRUE(conn->info.udp);
  EXPECT_EQ(conn->info.send_rate, 1250000u);  // the server's receive rate is the smaller one
  conn->quic->Close();

  auto client = newClient([&] { return clientFor(*srv); });
  auto small = roundTrip(*client, peers_.tcpAddr(), "hello through the server");
  ASSERT_TRUE(small.ok()) << base::Text(small.error());
  EXPECT_EQ(*small, "hello through the server");
  // More than the stream windows and the server's read-ahead: flow control
  // has to work in both directions for this to arrive whole.
  std::string big(12 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  auto large = roundTrip(*client, peers_.tcpAddr(), big);
  ASSERT_TRUE(large.ok()) << base::Text(large.error());
  EXPECT_TRUE(*large == big) << "got " << large->size() << " bytes";
  client->Close();

  auto n = srv->Counters();
  EXPECT_EQ(n.handshakes, 2u);
  EXPECT_EQ(n.auth_ok, 2u);
  EXPECT_EQ(n.auth_rejected, 0u);
  EXPECT_EQ(n.tcp_requests, 2u);
  EXPECT_EQ(n.tcp_refused, 0u);
  EXPECT_EQ(n.bytes_from_clients, big.size() + 24);
  EXPECT_EQ(n.bytes_to_clients, big.size() + 24);
  EXPECT_GT(n.packets_per_port[srv->Ports().front()], 0u);
}

// Hundreds of small writes are still queued in our client when the stream is
// shut down: the end of the stream must come after the last of them, not with
// the first packet that carries the shutdown.
TEST_F(Hy2ServerTest, ManySmallWritesThenShutdownArriveWhole) {
  // A send rate of 100 kB/s agreed with the server keeps the pieces queued
  // behind the pacing.
  Hy2ServerOptions o;
  o.rx_rate = "100000";
  auto srv = startServer(o);
  ASSERT_TRUE(srv);
  auto client = newClient([&] {
    auto c = clientFor(*srv);
    c.max_send_rate = 100000;
    return c;
  });
  // Pieces small enough that many fit one packet.
  std::string data(64 << 10, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 11 + i / 1000);
  auto got = roundTrip(*client, peers_.tcpAddr(), data, 64);
  ASSERT_TRUE(got.ok()) << base::Text(got.error());
  EXPECT_TRUE(*got == data) << "got " << got->size() << " of " << data.size() << " bytes";
  client->Close();
}

// Many streams at once on one connection, each with its own data: every one
// arrives whole, none waits for the others to finish.
TEST_F(Hy2ServerTest, ConcurrentStreamsOnOneConnectionEachArriveWhole) {
  auto srv = startServer({});
  ASSERT_TRUE(srv);
  auto client = newClient([&] { return clientFor(*srv); });
  ASSERT_TRUE(roundTrip(*client, peers_.tcpAddr(), "warm").ok());  // one connection for all
  constexpr int kStreams = 16;
  std::vector<std::thread> threads;
  std::vector<Result<std::string>> got(kStreams, Result<std::string>(base::New("not run")));
  std::vector<std::string> sent(kStreams);
  for (int i = 0; i < kStreams; ++i) {
    sent[i] = std::string(512 << 10, static_cast<char>('A' + i));
    threads.emplace_back([&, i] { got[i] = roundTrip(*client, peers_.tcpAddr(), sent[i]); });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kStreams; ++i) {
    ASSERT_TRUE(got[i].ok()) << i << ": " << base::Text(got[i].error());
    EXPECT_TRUE(*got[i] == sent[i]) << i << ": " << got[i]->size() << " bytes";
  }
  EXPECT_EQ(srv->Counters().handshakes, 1u);
  EXPECT_EQ(srv->Counters().tcp_requests, kStreams + 1u);
  client->Close();
}

// A target that never reads and then resets, with or without ending its own
// direction first: the stream ends, and a writer waiting for room on it (all
// the windows and buffers on the way are full) learns that at once instead of
// waiting for acknowledgements that will never come.
TEST_F(Hy2ServerTest, AWriterWaitingForRoomFailsWhenTheTargetGoes) {
  auto srv = startServer({});
  ASSERT_TRUE(srv);
  auto client = newClient([&] { return clientFor(*srv); });
  for (bool endFirst : {false, true}) {
    SCOPED_TRACE(endFirst ? "the target ends its direction, then resets" : "the target resets");
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    std::string target = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    std::thread resetter([&acceptor, &io, endFirst] {
      pollfd p{acceptor.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 5000) != 1) return;
      asio::error_code ec;
      asio::ip::tcp::socket s(io);
      acceptor.accept(s, ec);
      if (ec) return;
      if (endFirst) s.shutdown(asio::socket_base::shutdown_send, ec);
      std::this_thread::sleep_for(1500ms);  // never reads; the writer fills everything meanwhile
      s.set_option(asio::socket_base::linger(true, 0), ec);
      s.close(ec);
    });
    size_t written = 0;
    auto start = std::chrono::steady_clock::now();
    Err err = net::RunSync(net::WithTimeout(net::Background(), 20s),
                           [](hysteria::Client* c, std::string t, size_t* written) -> net::Task<Err> {
                             auto s = co_await c->DialTCP(net::Background(), t);
                             if (!s.ok()) co_return s.error();
                             std::string chunk(1 << 20, 'x');
                             for (int i = 0; i < 1024; ++i) {  // far more than fits on the way
                               if (Err e = co_await (*s)->Write(asio::buffer(chunk))) co_return e;
                               *written += chunk.size();
                             }
                             co_return base::New("every write went through");
                           }(client.get(), target, &written));
    auto took = std::chrono::steady_clock::now() - start;
    resetter.join();
    ASSERT_NE(err, nullptr);
    EXPECT_FALSE(base::Is(err, net::DeadlineExceeded())) << base::Text(err);
    EXPECT_NE(base::Text(err), "every write went through");
    EXPECT_GE(written, size_t{8} << 20);  // the writer had to wait for room
    EXPECT_LT(took, 10s) << base::Text(err);
  }
  client->Close();
}

TEST_F(Hy2ServerTest, WrongPasswordGetsAnOrdinary404AndNoProxying) {
  Hy2ServerOptions no_password;
  no_password.password.clear();
  EXPECT_FALSE(Hy2Server::Start(no_password).ok());  // an empty one would match a missing header
  auto srv = startServer({});
  ASSERT_TRUE(srv);
  auto conn = connectOnce(clientFor(*srv, "not the password"));
  ASSERT_FALSE(conn.ok());
  auto* auth = base::As<hysteria::AuthError>(conn.error());
  ASSERT_NE(auth, nullptr) << base::Text(conn.error());
  EXPECT_EQ(auth->status(), 404);
  auto n = srv->Counters();
  EXPECT_EQ(n.handshakes, 1u);
  EXPECT_EQ(n.auth_ok, 0u);
  EXPECT_EQ(n.auth_rejected, 1u);
  EXPECT_EQ(n.tcp_requests, 0u);
}

// A target that sends a burst and closes at once, to a client that reads
// late: the server has a lot queued and unsent when the target's end comes, and
// the stream's end must still come after the last byte.
TEST_F(Hy2ServerTest, ATargetThatClosesAfterABurstArrivesWhole) {
  auto srv = startServer({});
  ASSERT_TRUE(srv);
  auto client = newClient([&] { return clientFor(*srv); });
  auto r = net::RunSync(net::WithTimeout(net::Background(), 10s),
                        [](hysteria::Client* c, std::string t) -> net::Task<Result<std::string>> {
                          auto s = co_await c->DialTCP(net::Background(), t);
                          if (!s.ok()) co_return s.error();
                          auto stream = *s;
                          asio::steady_timer late(co_await asio::this_coro::executor, 600ms);
                          co_await late.async_wait(asio::use_awaitable);
                          std::string got;
                          std::vector<char> buf(16384);  // small reads: the window opens bit by bit
                          for (int i = 0; i < 100000; ++i) {
                            auto n = co_await stream->ReadSome(asio::buffer(buf));
                            if (!n.ok()) co_return n.error();
                            if (*n == 0) break;
                            got.append(buf.data(), *n);
                          }
                          stream->Close();
                          co_return got;
                        }(client.get(), peers_.sourceAddr()));
  ASSERT_TRUE(r.ok()) << base::Text(r.error());
  EXPECT_EQ(r->size(), EchoPeers::sourceData().size());
  EXPECT_TRUE(*r == EchoPeers::sourceData());
  client->Close();
}

// Proxy requests on raw QUIC streams: without authentication, and after a
// failed one, the stream is reset and nothing is dialled.
TEST_F(Hy2ServerTest, NothingIsProxiedBeforeAuthentication) {
  auto srv = startServer({});
  ASSERT_TRUE(srv);
  for (bool try_wrong_password : {false, true}) {
    SCOPED_TRACE(try_wrong_password ? "after a 404" : "no authentication");
    auto r = net::RunSync(
        net::WithTimeout(net::Background(), 5s),
        [](uint16_t port, std::string pin, std::string target, bool wrong) -> net::Task<Result<net::StreamPtr>> {
          auto ex = co_await asio::this_coro::executor;
          auto pc = hysteria::ListenPacket({});
          if (!pc.ok()) co_return pc.error();
          hysteria::QuicOptions qo;
          qo.tls.pin_sha256 = pin;
          auto conn = co_await hysteria::QuicConnect(net::Background(), *pc,
                                                     asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port), qo, ex);
          if (!conn.ok()) co_return conn.error();
          if (wrong) {
            auto resp = co_await (*conn)->Request(net::Background(), hysteria::AuthRequestHeaders("wrong", 0), true);
            if (!resp.ok()) co_return resp.error();
            if (resp->status != 404) co_return base::Errorf("status %d", resp->status);
          }
          auto stream = co_await (*conn)->OpenStream(net::Background());
          if (!stream.ok()) co_return stream.error();
          auto proxied = co_await hysteria::ProxyRequest(*stream, target);
          (*conn)->Close();
          co_return proxied;
        }(srv->Ports().front(), srv->PinSHA256(), peers_.tcpAddr(), try_wrong_password));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(base::As<hysteria::DialError>(r.error()), nullptr) << base::Text(r.error());
  }
  auto n = srv->Counters();
  EXPECT_EQ(n.tcp_requests, 0u);
  EXPECT_EQ(n.auth_rejected, 1u);
  EXPECT_EQ(n.auth_ok, 0u);
}

TEST_F(Hy2ServerTest, RefusalsAreDialErrorsOnAHealthyConnection) {
  auto srv = startServer({});
  ASSERT_TRUE(srv);
  // A port nobody listens on: a listener that is closed again at once.
  std::string closed_port;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = "127.0.0.1:" + std::to_string(a.local_endpoint().port());
  }
  struct Case {
    const char* name;
    bool refuse;
    std::string target;
    const char* message_part;
  } cases[] = {
      {"refuse switch", true, peers_.tcpAddr(), "refused"},
      {"nothing listening", false, closed_port, "refused"},
      {"not an address", false, "no-port-here", "bad address"},
  };
  auto client = newClient([&] { return clientFor(*srv); });
  uint64_t refused = 0;
  for (const auto& c : cases) {
    srv->SetRefuse(c.refuse);
    auto r = roundTrip(*client, c.target, "x");
    ASSERT_FALSE(r.ok()) << c.name;
    auto* dial = base::As<hysteria::DialError>(r.error());
    ASSERT_NE(dial, nullptr) << c.name << ": " << base::Text(r.error());
    EXPECT_NE(dial->message().find(c.message_part), std::string::npos) << c.name << ": " << dial->message();
    EXPECT_EQ(srv->Counters().tcp_refused, ++refused) << c.name;
  }
  // The connection survived every refusal.
  srv->SetRefuse(false);
  auto ok = roundTrip(*client, peers_.tcpAddr(), "still here");
  ASSERT_TRUE(ok.ok()) << base::Text(ok.error());
  EXPECT_EQ(*ok, "still here");
  EXPECT_EQ(srv->Counters().handshakes, 1u);
  client->Close();
}

TEST_F(Hy2ServerTest, RelaysUDPWithFragmentsBothWays) {
  auto srv = startServer({});
  ASSERT_TRUE(srv);
  auto client = newClient([&] { return clientFor(*srv); });
  // One that fits a datagram, one that needs several fragments each way.
  std::string big(5000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
  int sends = 0;
  auto r = udpRoundTrip(*client, peers_.udpAddr(), {"ping", big}, 5s, &sends);
  ASSERT_TRUE(r.ok()) << base::Text(r.error());
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].payload, "ping");
  EXPECT_EQ((*r)[0].from, peers_.udpAddr());
  EXPECT_TRUE((*r)[1].payload == big) << (*r)[1].payload.size();
  auto n = srv->Counters();
  if (sends == 2) {  // nothing was lost: every message counted once
    EXPECT_EQ(n.udp_messages_in, 2u);
    EXPECT_EQ(n.udp_messages_out, 2u);
    EXPECT_EQ(n.bytes_from_clients, 5004u);
    EXPECT_EQ(n.bytes_to_clients, 5004u);
  } else {  // a datagram was sent again: at most each send counted
    EXPECT_GE(n.udp_messages_in, 2u);
    EXPECT_LE(n.udp_messages_in, static_cast<uint64_t>(sends));
    EXPECT_LE(n.udp_messages_out, n.udp_messages_in);
  }

  // Refused: the message is dropped, nothing comes back.
  srv->SetRefuse(true);
  auto none = udpRoundTrip(*client, peers_.udpAddr(), {"dropped"}, 500ms);
  EXPECT_FALSE(none.ok());
  EXPECT_EQ(srv->Counters().udp_messages_out, n.udp_messages_out);
  client->Close();
}

// The protocol has no end of a session, so a long connection keeps making new
// ones: past the server's cap the idlest gives way and new sessions still work.
TEST_F(Hy2ServerTest, MoreUDPSessionsThanTheCapStillGetAnswers) {
  auto srv = startServer({});
  ASSERT_TRUE(srv);
  auto client = newClient([&] { return clientFor(*srv); });
  auto r = net::RunSync(net::WithTimeout(net::Background(), 20s),
                        [](hysteria::Client* c, std::string t) -> net::Task<Result<int>> {
                          std::vector<std::shared_ptr<hysteria::UDPSession>> open;  // all kept open
                          int answered = 0;
                          for (int i = 0; i < 300; ++i) {
                            auto s = co_await c->NewUDP(net::Background());
                            if (!s.ok()) co_return s.error();
                            open.push_back(*s);
                            if (Err e = co_await (*s)->Send("n" + std::to_string(i), t)) co_return e;
                            auto d = co_await (*s)->Receive();
                            if (!d.ok()) co_return d.error();
                            if (d->payload == "n" + std::to_string(i)) ++answered;
                          }
                          for (auto& s : open) s->Close();
                          co_return answered;
                        }(client.get(), peers_.udpAddr()));
  ASSERT_TRUE(r.ok()) << base::Text(r.error());
  EXPECT_EQ(*r, 300);
  client->Close();
}

TEST_F(Hy2ServerTest, WithoutUDPTheAnswerSaysSoAndSessionsAreRefused) {
  Hy2ServerOptions o;
  o.udp = false;
  auto srv = startServer(o);
  ASSERT_TRUE(srv);
  auto client = newClient([&] { return clientFor(*srv); });
  auto r = udpRoundTrip(*client, peers_.udpAddr(), {"ping"});
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(srv->Counters().auth_ok, 1u);
  EXPECT_EQ(srv->Counters().udp_messages_out, 0u);
  client->Close();
}

TEST_F(Hy2ServerTest, SalamanderOnEveryPortAndOnlyForClientsThatSpeakIt) {
  Hy2ServerOptions o;
  o.salamander_password = "obfs-pw";
  auto srv = startServer(o);
  ASSERT_TRUE(srv);
  struct Case {
    const char* name;
    std::string password;
    bool works;
  } cases[] = {{"same password", "obfs-pw", true}, {"no salamander", "", false}, {"other password", "other", false}};
  for (const auto& c : cases) {
    auto cfg = clientFor(*srv);
    cfg.salamander_password = c.password;
    auto conn = connectOnce(cfg, c.works ? 5s : 700ms);
    EXPECT_EQ(conn.ok(), c.works) << c.name << ": " << (conn.ok() ? "connected" : base::Text(conn.error()));
    if (conn.ok()) {
      auto client = newClient([cfg] { return cfg; });
      auto r = roundTrip(*client, peers_.tcpAddr(), "obfuscated");
      ASSERT_TRUE(r.ok()) << base::Text(r.error());
      EXPECT_EQ(*r, "obfuscated");
      client->Close();
      conn->quic->Close();
    }
  }
  EXPECT_EQ(srv->Counters().handshakes, 2u);  // the direct connect and the client's
}

TEST_F(Hy2ServerTest, AHoppingClientKeepsItsConnectionAcrossPorts) {
  Hy2ServerOptions o;
  o.salamander_password = "hop";
  uint16_t a = static_cast<uint16_t>(PeerPort()), b = static_cast<uint16_t>(PeerPort());
  for (int i = 0; i < 10 && a == b; ++i) b = static_cast<uint16_t>(PeerPort());
  o.ports = {a, b};
  auto srv = startServer(o);
  ASSERT_TRUE(srv);
  std::atomic<int> connected{0};
  auto client = newClient(
      [&] {
        auto c = clientFor(*srv);
        c.salamander_password = "hop";
        c.server.reset();
        c.hop = hysteria::HopAddress{asio::ip::make_address("127.0.0.1"), {std::min(a, b), std::max(a, b)}};
        c.hop_interval = 60ms;
        return c;
      },
      &connected);
  // One stream busy for about a second, across many hops to random ports of
  // the two. The client keeps sending all along: after a hop the server learns
  // the client's new socket only from the client's next packet.
  std::string sent;
  for (int i = 0; i < 40; ++i) sent += std::string(64 << 10, static_cast<char>('a' + i % 26));
  auto r = net::RunSync(net::WithTimeout(net::Background(), 10s),
                        [](hysteria::Client* c, std::string t, std::string d) -> net::Task<Result<std::string>> {
                          auto s = co_await c->DialTCP(net::Background(), t);
                          if (!s.ok()) co_return s.error();
                          auto stream = *s;
                          asio::steady_timer gap(co_await asio::this_coro::executor);
                          for (size_t off = 0; off < d.size(); off += 64 << 10) {
                            if (Err e = co_await stream->Write(asio::buffer(d.data() + off, 64 << 10))) co_return e;
                            gap.expires_after(25ms);
                            co_await gap.async_wait(asio::use_awaitable);
                          }
                          if (Err e = co_await stream->ShutdownWrite()) co_return e;
                          std::string got;
                          std::vector<char> buf(65536);
                          for (int i = 0; i < 100000; ++i) {
                            auto n = co_await stream->ReadSome(asio::buffer(buf));
                            if (!n.ok()) co_return n.error();
                            if (*n == 0) break;
                            got.append(buf.data(), *n);
                          }
                          stream->Close();
                          co_return got;
                        }(client.get(), peers_.tcpAddr(), sent));
  ASSERT_TRUE(r.ok()) << base::Text(r.error());
  EXPECT_TRUE(*r == sent) << r->size();
  auto n = srv->Counters();
  EXPECT_GT(n.packets_per_port[a], 0u);
  EXPECT_GT(n.packets_per_port[b], 0u);
  EXPECT_EQ(n.handshakes, 1u);
  EXPECT_EQ(connected.load(), 1);
  client->Close();
}

TEST_F(Hy2ServerTest, RestartOnTheSamePortAndTheClientReconnects) {
  Hy2ServerOptions o;
  o.ports = {static_cast<uint16_t>(PeerPort())};
  auto srv = startServer(o);
  ASSERT_TRUE(srv);
  std::atomic<int> connected{0};
  std::string pin = srv->PinSHA256();
  auto client = newClient(
      [&] {
        auto c = clientFor(*srv);
        c.tls.pin_sha256 = pin;
        return c;
      },
      &connected);
  auto first = roundTrip(*client, peers_.tcpAddr(), "before");
  ASSERT_TRUE(first.ok()) << base::Text(first.error());

  srv->Stop();
  srv->Stop();  // idempotent
  srv = startServer(o);
  ASSERT_TRUE(srv);
  EXPECT_EQ(srv->Ports(), o.ports);
  EXPECT_EQ(srv->PinSHA256(), pin);  // the same certificate after a restart

  // The old connection was closed by the server, so the next request makes a
  // new one. Bounded: a few quick attempts while the close reaches the client.
  Result<std::string> again = base::New("not tried");
  testkit::Eventually(
      [&] {
        again = roundTrip(*client, peers_.tcpAddr(), "after");
        return again.ok();
      },
      10s);
  ASSERT_TRUE(again.ok()) << base::Text(again.error());
  EXPECT_EQ(*again, "after");
  EXPECT_EQ(connected.load(), 2);
  EXPECT_EQ(srv->Counters().handshakes, 1u);
  client->Close();
}

// ngtcp2's own example client completes the handshake and gets the ordinary 404
// that any request other than the authentication gets.
// A crash tells the client nothing; the server started again answers its next
// packet with a stateless reset, and the client reconnects at once instead of
// waiting for its idle timeout (30 s).
TEST_F(Hy2ServerTest, AfterACrashTheRestartedServerResetsTheOldConnection) {
  Hy2ServerOptions o;
  o.ports = {static_cast<uint16_t>(PeerPort())};
  auto srv = startServer(o);
  ASSERT_TRUE(srv);
  std::atomic<int> connected{0};
  auto client = newClient([&] { return clientFor(*srv); }, &connected);
  ASSERT_TRUE(roundTrip(*client, peers_.tcpAddr(), "before").ok());
  srv->Crash();
  srv = startServer(o);
  ASSERT_TRUE(srv);
  auto start = std::chrono::steady_clock::now();
  Result<std::string> again = base::New("not tried");
  for (int i = 0; i < 5 && !again.ok(); ++i) again = roundTrip(*client, peers_.tcpAddr(), "after");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(again.ok()) << base::Text(again.error());
  EXPECT_LT(took, 5s);
  EXPECT_EQ(connected.load(), 2);
  client->Close();
}

// Datagrams that are no QUIC, or QUIC headers with nothing behind them, change
// nothing: the server goes on serving, with and without Salamander.
TEST_F(Hy2ServerTest, GarbageDatagramsLeaveTheServerServing) {
  for (std::string obfs : {"", "pw"}) {
    SCOPED_TRACE(obfs.empty() ? "plain" : "salamander");
    Hy2ServerOptions o;
    o.salamander_password = obfs;
    auto srv = startServer(o);
    ASSERT_TRUE(srv);
    asio::io_context io;
    asio::ip::udp::socket sock(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), srv->Ports().front());
    std::mt19937 rng(7);
    for (int i = 0; i < 600; ++i) {
      size_t len = i < 10 ? static_cast<size_t>(i) : rng() % 1400;
      std::string d(len, '\0');
      for (auto& c : d) c = static_cast<char>(rng());
      if (len > 0 && i % 3 == 0) d[0] = static_cast<char>(0xc0);  // a long header: a would-be Initial
      if (len > 0 && i % 3 == 1) d[0] = static_cast<char>(0x40);  // a short header for no connection
      asio::error_code ec;
      sock.send_to(asio::buffer(d), to, 0, ec);
    }
    // Most of them reach the server (a full socket buffer may drop some).
    EXPECT_TRUE(testkit::Eventually([&] { return srv->Counters().packets_per_port[srv->Ports().front()] >= 300u; }));
    auto client = newClient([&] {
      auto c = clientFor(*srv);
      c.salamander_password = obfs;
      return c;
    });
    auto r = roundTrip(*client, peers_.tcpAddr(), "still serving");
    ASSERT_TRUE(r.ok()) << base::Text(r.error());
    EXPECT_EQ(*r, "still serving");
    EXPECT_EQ(srv->Counters().handshakes, 1u);
    client->Close();
  }
}

TEST_F(Hy2ServerTest, ListensOnIPv6Loopback) {
  Hy2ServerOptions o;
  o.ip = "::1";
  auto s = Hy2Server::Start(o);
  if (!s.ok()) GTEST_SKIP() << "no IPv6 loopback: " << base::Text(s.error());
  auto& srv = *s;
  auto client = newClient([&] {
    auto c = clientFor(*srv);
    c.server = asio::ip::udp::endpoint(asio::ip::make_address("::1"), srv->Ports().front());
    return c;
  });
  auto r = roundTrip(*client, peers_.tcpAddr(), "over ipv6");
  ASSERT_TRUE(r.ok()) << base::Text(r.error());
  EXPECT_EQ(*r, "over ipv6");
  client->Close();
}

TEST_F(Hy2ServerTest, NgtcpExampleClientGetsThe404) {
  if (access("/usr/bin/gtlsclient", X_OK) != 0) GTEST_SKIP() << "gtlsclient (package ngtcp2-client) is not installed";
  auto srv = startServer({});
  ASSERT_TRUE(srv);
  std::string port = std::to_string(srv->Ports().front());
  std::string out;
  Err e = base::RunTool(base::ProcessOptions{{"/usr/bin/gtlsclient", "--exit-on-all-streams-close", "--no-quic-dump", "--timeout=5s",
                                              "127.0.0.1", port, "https://127.0.0.1:" + port + "/index.html"},
                                             10s,
                                             true},
                        &out);
  ASSERT_FALSE(e) << base::Text(e) << out;
  EXPECT_NE(out.find("QUIC handshake has been confirmed"), std::string::npos) << out;
  EXPECT_NE(out.find("[:status: 404]"), std::string::npos) << out;
  EXPECT_NE(out.find("body 19 bytes"), std::string::npos) << out;  // "404 page not found\\n"
  auto n = srv->Counters();
  EXPECT_EQ(n.handshakes, 1u);
  EXPECT_EQ(n.auth_rejected, 1u);
}

// The executable: its ready line names the ports, it serves our client with its
// password and Salamander, and it ends cleanly on SIGTERM.
TEST_F(Hy2ServerTest, ExecutableServesUntilSIGTERM) {
  std::string a = std::to_string(PeerPort()), b = std::to_string(PeerPort());
  for (int i = 0; i < 10 && a == b; ++i) b = std::to_string(PeerPort());
  auto child = base::Child::Start({HY2_TEST_SERVER_PATH, "--ip", "127.0.0.1", "--ports", a + "," + b, "--password", "pw",
                                   "--obfs", "ob", "--no-udp"});
  ASSERT_TRUE(child.ok()) << base::Text(child.error());
  auto line = (*child)->ReadLine(10s);
  ASSERT_TRUE(line.ok()) << base::Text(line.error());
  EXPECT_EQ(*line, "listening 127.0.0.1:" + a + "," + b);

  hysteria::ClientConfig cfg;
  cfg.auth = "pw";
  cfg.tls.insecure_skip_verify = true;  // its certificate is made in that process
  cfg.salamander_password = "ob";
  cfg.server = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(std::stoi(b)));
  auto conn = connectOnce(cfg);
  ASSERT_TRUE(conn.ok()) << base::Text(conn.error());
  EXPECT_FALSE(conn->info.udp);
  conn->quic->Close();

  int status = (*child)->Stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace velkin::testing
