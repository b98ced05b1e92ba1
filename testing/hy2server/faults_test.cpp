// Our Hysteria2 client against a misbehaving server: every fault gives a clear
// error within a bounded time, leaves nothing growing, and a server that behaves
// again is usable at once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "base/format.h"
#include "hysteria/client.h"
#include "hysteria/errors.h"
#include "hysteria/frames.h"
#include "net/run.h"
#include "testing/hy2server/e2e_peers.h"
#include "testing/hy2server/server.h"

namespace velkin::hysteria {
namespace {

using namespace std::chrono_literals;
using velkin::testing::Hy2Fault;
using velkin::testing::Hy2Server;
using Clock = std::chrono::steady_clock;

class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = hy2peers::HttpPeer::Start();
    ASSERT_TRUE(h.ok()) << base::Text(h.error());
    http_ = std::move(*h);
    auto s = Hy2Server::Start({});
    ASSERT_TRUE(s.ok()) << base::Text(s.error());
    srv_ = std::move(*s);
  }
  void TearDown() override {
    if (client_) client_->Close();
  }

  std::shared_ptr<Client> client(std::chrono::milliseconds handshake_timeout = 10s) {
    ClientConfig cfg;
    cfg.auth = "secret";
    cfg.tls.pin_sha256 = srv_->PinSHA256();
    cfg.server = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), srv_->Ports().front());
    cfg.handshake_timeout = handshake_timeout;
    client_ = Client::New([cfg](net::Ctx) -> net::Task<Result<ClientConfig>> { co_return cfg; },
                          [this](const HandshakeInfo&, int) { ++connections_; });
    return client_;
  }

  Result<std::string> fetch(std::chrono::milliseconds timeout = 5s) {
    return hy2peers::FetchThrough(client_, http_->port(), "/", timeout);
  }

  std::unique_ptr<hy2peers::HttpPeer> http_;
  std::unique_ptr<Hy2Server> srv_;
  std::shared_ptr<Client> client_;
  std::atomic<int> connections_{0};
};

// The time a failing call took, and its error.
struct Timed {
  Err err;
  std::chrono::milliseconds took;
};

template <class F>
Timed timed(F&& f) {
  auto start = Clock::now();
  Err e = f();
  return {e, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)};
}

// A server that takes every packet and answers none, and one that completes the
// handshake but never answers the authentication: both end in the client's own
// time-out, well before the caller's deadline.
TEST_F(Faults, SilenceEndsInATimeout) {
  for (auto fault : {Hy2Fault::DropAllPackets, Hy2Fault::NeverAnswerAuth}) {
    SCOPED_TRACE(static_cast<int>(fault));
    srv_->SetFault(fault);
    client(1500ms);
    auto t = timed([&] {
      auto r = fetch(20s);
      return r.ok() ? nullptr : r.error();
    });
    ASSERT_TRUE(t.err);
    std::string text = base::Text(t.err);
    EXPECT_NE(base::Text(t.err).find("timeout"), std::string::npos) << text;
    EXPECT_FALSE(base::Is(t.err, net::DeadlineExceeded())) << "the caller's deadline, not the client's: " << text;
    EXPECT_LT(t.took, 6s) << text;
    EXPECT_EQ(connections_, 0);
    client_->Close();
  }
  EXPECT_EQ(srv_->Counters().auth_ok, 0u);
}

// Garbage, or an answer whose padding never ends, instead of the proxy answer:
// the stream fails with a malformed-input error after a bounded read, and the
// connection itself stays usable.
TEST_F(Faults, BadProxyAnswersFailTheStreamOnly) {
  client();
  ASSERT_TRUE(fetch().ok());
  for (auto fault : {Hy2Fault::MalformedTCPResponse, Hy2Fault::EndlessTCPResponse}) {
    SCOPED_TRACE(static_cast<int>(fault));
    srv_->SetFault(fault);
    auto t = timed([&] {
      auto r = fetch(10s);
      return r.ok() ? nullptr : r.error();
    });
    ASSERT_TRUE(t.err) << "a bad answer was taken";
    EXPECT_TRUE(base::Is(t.err, ErrMalformed())) << base::Text(t.err);
    EXPECT_LT(t.took, 5s);
    srv_->SetFault(Hy2Fault::None);
    auto ok = fetch();
    ASSERT_TRUE(ok.ok()) << base::Text(ok.error());
    EXPECT_EQ(hy2peers::BodyOf(*ok), hy2peers::kHelloBody);
  }
  EXPECT_EQ(connections_, 1);
  EXPECT_EQ(srv_->Counters().handshakes, 1u);
}

// Stray datagrams at the client's own socket: empty ones (and, with Salamander,
// ones no longer than the salt, which decode to nothing) are not QUIC packets
// and must not end the connection.
TEST_F(Faults, EmptyDatagramsAtTheClientsSocketAreIgnored) {
  for (bool salamander : {false, true}) {
    SCOPED_TRACE(salamander ? "salamander" : "plain");
    velkin::testing::Hy2ServerOptions o;
    if (salamander) o.salamander_password = "obfs";
    auto srv = Hy2Server::Start(o);
    ASSERT_TRUE(srv.ok()) << base::Text(srv.error());
    uint16_t local = 0;
    ClientConfig cfg;
    cfg.auth = "secret";
    cfg.tls.pin_sha256 = (*srv)->PinSHA256();
    cfg.server = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), (*srv)->Ports().front());
    if (salamander) cfg.salamander_password = "obfs";
    cfg.listen_udp = [&local]() -> Result<std::shared_ptr<net::UdpSocket>> {
      auto s = net::UdpSocket::Bind("127.0.0.1:0");
      if (s.ok()) local = (*s)->LocalEndpoint().port();
      return s;
    };
    std::atomic<int> connections{0};
    auto c = Client::New([cfg](net::Ctx) -> net::Task<Result<ClientConfig>> { co_return cfg; },
                         [&connections](const HandshakeInfo&, int) { ++connections; });
    auto first = hy2peers::FetchThrough(c, http_->port(), "/", 5s);
    ASSERT_TRUE(first.ok()) << base::Text(first.error());
    ASSERT_NE(local, 0);
    int stray = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(local);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    char salt[8] = {};
    for (int i = 0; i < 3; ++i) {
      sendto(stray, salt, 0, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      sendto(stray, salt, sizeof salt, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    close(stray);
    std::this_thread::sleep_for(100ms);
    auto second = hy2peers::FetchThrough(c, http_->port(), "/", 5s);
    ASSERT_TRUE(second.ok()) << base::Text(second.error());
    EXPECT_EQ(hy2peers::BodyOf(*second), hy2peers::kHelloBody);
    EXPECT_EQ(connections, 1) << "the stray datagrams ended the connection";
    c->Close();
  }
}

namespace {
net::Task<Result<UDPDatagram>> exchange(std::shared_ptr<UDPSession> s, std::string payload, std::string target) {
  if (Err e = co_await s->Send(std::move(payload), std::move(target))) co_return e;
  co_return co_await s->Receive();
}
}  // namespace

// UDP answers that come as fragments adding up to far more than any datagram
// are dropped (nothing is delivered, the buffer stays capped); once the server
// behaves, the same session gets its answers.
TEST_F(Faults, OversizedFragmentsAreDropped) {
  auto dns = hy2peers::DnsPeer::Start();
  ASSERT_TRUE(dns.ok());
  client();
  auto session = net::RunSync(net::Background(), client_->NewUDP(net::Background()));
  ASSERT_TRUE(session.ok()) << base::Text(session.error());
  std::string target = "127.0.0.1:" + std::to_string((*dns)->port());
  auto ask = [&](uint16_t id, std::chrono::milliseconds timeout) {
    auto ctx = net::WithTimeout(net::Background(), timeout);
    return net::RunSync(ctx, net::Run(ctx, exchange(*session, hy2peers::DnsQuery(id, "a.test", 1), target)));
  };
  srv_->SetFault(Hy2Fault::OversizedUDPFragments);
  for (uint16_t id = 1; id <= 8; ++id) {
    auto got = ask(id, 250ms);
    EXPECT_FALSE(got.ok()) << "an oversized answer was delivered (" << got->payload.size() << " bytes)";
  }
  EXPECT_GE((*dns)->queries(), 4) << "the queries did reach the far end";
  srv_->SetFault(Hy2Fault::None);
  Result<UDPDatagram> got = base::New("not asked");
  for (uint16_t id = 100; id < 104 && !got.ok(); ++id) got = ask(id, 2s);
  ASSERT_TRUE(got.ok()) << base::Text(got.error());
  auto reply = hy2peers::ParseDnsReply(got->payload);
  ASSERT_TRUE(reply.ok()) << base::Text(reply.error());
  EXPECT_EQ(reply->a, std::vector<std::string>{"192.0.2.53"});
  (*session)->Close();
}

// After authentication the server opens a unidirectional stream of an unknown
// type and a bidirectional stream towards the client. The client leaves them
// alone: the connection keeps serving requests, with no reconnect.
TEST_F(Faults, UnexpectedStreamsFromTheServerAreIgnored) {
  srv_->SetFault(Hy2Fault::UnexpectedStreamType);
  client();
  auto first = fetch();
  ASSERT_TRUE(first.ok()) << base::Text(first.error());
  EXPECT_EQ(hy2peers::BodyOf(*first), hy2peers::kHelloBody);
  // By now the server's streams have surely arrived.
  std::this_thread::sleep_for(200ms);
  auto second = fetch();
  ASSERT_TRUE(second.ok()) << base::Text(second.error());
  EXPECT_EQ(hy2peers::BodyOf(*second), hy2peers::kHelloBody);
  EXPECT_EQ(connections_, 1);
  EXPECT_EQ(srv_->Counters().handshakes, 1u);
}

}  // namespace
}  // namespace velkin::hysteria
