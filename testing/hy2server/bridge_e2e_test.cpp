// The bridge end to end with real peers: curl (or a raw SOCKS5 UDP client) in
// front, our Hysteria2 client, our Hysteria2 test server (or ngtcp2's example
// HTTP/3 server) and a loopback HTTP server or DNS responder as the far end.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "base/format.h"
#include "base/process.h"
#include "engine/hy2bridge/bridge.h"
#include "net/run.h"
#include "testing/hy2server/e2e_peers.h"
#include "testing/hy2server/server.h"
#include "testing/ports/ports.h"

namespace velkin::hy2bridge {
namespace {

using namespace std::chrono_literals;

// curl → the bridge's SOCKS5 → our client → a plain HTTP/3 server (ngtcp2's
// gtlsserver), which answers the authentication with 404: the bridge reports
// "auth_rejected".
TEST(Bridge, RejectedAuthenticationShowsInTheHealth) {
  if (access("/usr/sbin/gtlsserver", X_OK) != 0 || access("/usr/bin/curl", X_OK) != 0)
    GTEST_SKIP() << "needs gtlsserver (ngtcp2-server) and curl";
  char tmpl[] = "/tmp/hy2-bridge-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string out;
  Err e = base::RunTool(base::ProcessOptions{{"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                              "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", dir + "/key.pem", "-out",
                                              dir + "/cert.pem", "-days", "2", "-subj", "/CN=localhost"},
                                             20s, true},
                        &out);
  ASSERT_FALSE(e) << out;
  int port = velkin::testing::PeerPort();
  auto server = base::Child::Start({"/usr/sbin/gtlsserver", "-q", "--no-quic-dump", "--no-http-dump", "-d", dir, "127.0.0.1",
                                    std::to_string(port), dir + "/key.pem", dir + "/cert.pem"});
  ASSERT_TRUE(server.ok());
  sub::Server s;
  s.ID = "hy-test";
  s.Protocol = "hysteria2";
  s.Host = "127.0.0.1";
  s.Port = port;
  s.Auth = "secret";
  s.Insecure = true;
  auto b = Bridge::Start(Options{}, s);
  ASSERT_TRUE(b.ok()) << base::Text(b.error());
  auto& br = **b;
  std::string proxy = "socks5h://" + br.SocksUser() + ":" + br.SocksPass() + "@127.0.0.1:" + std::to_string(br.SocksAddr().port());
  // The first attempt may beat the server's start (a handshake time-out); a few tries.
  for (int attempt = 0; attempt < 5 && br.Health().State != "auth_rejected"; ++attempt) {
    auto r = base::RunProcess(base::ProcessOptions{{"/usr/bin/curl", "-s", "-m", "5", "-x", proxy, "http://example.com/"}, 10s});
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->success());  // nothing gets through a refused connection
  }
  auto h = br.Health();
  EXPECT_EQ(h.State, "auth_rejected");
  EXPECT_EQ(h.LastError, "authentication failed (status 404)");
  EXPECT_FALSE(br.Close());
  (*server)->Stop();
  base::RunTool(base::ProcessOptions{{"/bin/rm", "-rf", dir}}, nullptr);
}

}  // namespace
}  // namespace velkin::hy2bridge

namespace velkin::hy2bridge {
namespace {

using namespace std::chrono_literals;
using velkin::testing::Hy2Server;
using velkin::testing::Hy2ServerOptions;

// The pin in the form people paste it: upper case, ":" between the bytes.
std::string colonPin(const std::string& pin) {
  std::string out;
  for (size_t i = 0; i < pin.size(); i += 2) {
    if (!out.empty()) out += ':';
    out += pin.substr(i, 2);
  }
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
  return out;
}

// curl → the bridge's SOCKS5 → our client → our Hysteria2 test server → a
// loopback HTTP server.
class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!hy2peers::HaveCurl()) GTEST_SKIP() << "needs curl";
    auto h = hy2peers::HttpPeer::Start();
    ASSERT_TRUE(h.ok()) << base::Text(h.error());
    http_ = std::move(*h);
  }
  void TearDown() override {
    for (auto& b : bridges_) b->Close();
  }

  std::unique_ptr<Hy2Server> startServer(Hy2ServerOptions o = {}) {
    auto s = Hy2Server::Start(std::move(o));
    EXPECT_TRUE(s.ok()) << base::Text(s.error());
    return s.ok() ? std::move(*s) : nullptr;
  }

  // The server record a subscription would give for `srv`, pinned to its leaf.
  static sub::Server recordFor(const Hy2Server& srv) {
    sub::Server s;
    s.ID = "hy2-e2e";
    s.Protocol = "hysteria2";
    s.Host = "127.0.0.1";
    s.Port = srv.Ports().front();
    s.Auth = "secret";
    s.PinSHA256 = srv.PinSHA256();
    return s;
  }

  Bridge& startBridge(sub::Server s, Options o = {}) {
    o.Logf = [this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    };
    auto b = Bridge::Start(std::move(o), std::move(s));
    EXPECT_TRUE(b.ok()) << base::Text(b.error());
    bridges_.push_back(*b);
    return **b;
  }

  base::ProcessResult fetch(Bridge& b, const std::string& path, int max_seconds = 10) {
    auto r = hy2peers::CurlVia(b.SocksAddr().port(), b.SocksUser(), b.SocksPass(), http_->url(path), max_seconds);
    EXPECT_TRUE(r.ok()) << base::Text(r.error());
    return r.ok() ? *r : base::ProcessResult{};
  }

  std::vector<std::string> connectedLines() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (auto& l : lines_)
      if (l.find(" connected (") != std::string::npos) out.push_back(l);
    return out;
  }

  std::unique_ptr<hy2peers::HttpPeer> http_;
  std::vector<std::shared_ptr<Bridge>> bridges_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(EndToEnd, FetchesWithAndWithoutSalamander) {
  struct Case {
    const char* name;
    std::string obfs, password;
    bool colon_pin;
  } cases[] = {{"plain", "", "", false}, {"salamander", "Salamander", "obfs-secret", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Hy2ServerOptions o;
    o.salamander_password = c.password;
    auto srv = startServer(o);
    ASSERT_TRUE(srv);
    sub::Server rec = recordFor(*srv);
    rec.Obfs = c.obfs;
    rec.ObfsPassword = c.password;
    if (c.colon_pin) rec.PinSHA256 = colonPin(rec.PinSHA256);
    Bridge& b = startBridge(rec);
    // 300 kB: several flow-control windows of the stream, so that the relay has
    // to keep going rather than fit in one burst.
    auto r = fetch(b, "/bytes/300000");
    ASSERT_TRUE(r.success()) << r.failure() << " " << r.err;
    EXPECT_TRUE(r.out == hy2peers::PatternBytes(300000)) << "body of " << r.out.size() << " bytes differs";
    auto h = b.Health();
    EXPECT_EQ(h.State, "ok");
    EXPECT_EQ(h.LastError, "");
    auto n = srv->Counters();
    EXPECT_EQ(n.auth_ok, 1u);
    EXPECT_EQ(n.tcp_requests, 1u);
    EXPECT_GE(n.bytes_to_clients, 300000u);
    auto lines = connectedLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "hysteria hy2-e2e connected (udp=true, brutal tx=0 B/s, reconnects=0)");
    b.Close();
    lines_.clear();
  }
}

// A record that names its server: the name is resolved by the system for the
// connection attempt and doubles as the TLS name. (Which address wins when a
// name has both families is checked with a scripted resolver in hy2bridge_test.)
TEST_F(EndToEnd, HostNameIsResolvedForTheAttempt) {
  auto srv = startServer();
  ASSERT_TRUE(srv);
  sub::Server rec = recordFor(*srv);
  rec.Host = "localhost";
  Bridge& b = startBridge(rec);
  auto r = fetch(b, "/");
  ASSERT_TRUE(r.success()) << r.failure() << " " << r.err;
  EXPECT_EQ(r.out, hy2peers::kHelloBody);
  EXPECT_EQ(srv->Counters().handshakes, 1u);
}

// A bridge whose server does not speak Salamander, or speaks it with another
// key, never gets an answer: the packets do not decode.
TEST_F(EndToEnd, SalamanderKeyMustMatch) {
  Hy2ServerOptions o;
  o.salamander_password = "server-key";
  auto srv = startServer(o);
  ASSERT_TRUE(srv);
  sub::Server rec = recordFor(*srv);
  rec.Obfs = "salamander";
  rec.ObfsPassword = "another-key";
  Bridge& b = startBridge(rec);
  auto r = fetch(b, "/", 3);
  EXPECT_FALSE(r.success());
  EXPECT_EQ(srv->Counters().handshakes, 0u);
}

TEST_F(EndToEnd, DnsOverTheUdpAssociation) {
  auto dns = hy2peers::DnsPeer::Start();
  ASSERT_TRUE(dns.ok()) << base::Text(dns.error());
  auto srv = startServer();
  ASSERT_TRUE(srv);
  Bridge& b = startBridge(recordFor(*srv));
  auto assoc = hy2peers::SocksUdpClient::Open(b.SocksAddr().port(), b.SocksUser(), b.SocksPass());
  ASSERT_TRUE(assoc.ok()) << base::Text(assoc.error());
  // UDP may lose the first datagram while the connection comes up: a few tries.
  Result<std::string> got = base::New("not sent");
  for (int i = 0; i < 4 && !got.ok(); ++i)
    got = (*assoc)->Exchange(hy2peers::DnsQuery(0x4A21, "www.example.test", 1), (*dns)->port(), 2s);
  ASSERT_TRUE(got.ok()) << base::Text(got.error());
  auto reply = hy2peers::ParseDnsReply(*got);
  ASSERT_TRUE(reply.ok()) << base::Text(reply.error());
  EXPECT_EQ(reply->id, 0x4A21);
  EXPECT_EQ(reply->a, std::vector<std::string>{"192.0.2.53"});

  // An answer of 4000 bytes does not fit one QUIC datagram: it comes back in
  // fragments and must be put together whole.
  got = base::New("not sent");
  for (int i = 0; i < 4 && !got.ok(); ++i)
    got = (*assoc)->Exchange(hy2peers::DnsQuery(0x4A22, "big.test", 16), (*dns)->port(), 2s);
  ASSERT_TRUE(got.ok()) << base::Text(got.error());
  reply = hy2peers::ParseDnsReply(*got);
  ASSERT_TRUE(reply.ok()) << base::Text(reply.error());
  EXPECT_EQ(reply->id, 0x4A22);
  EXPECT_EQ(reply->txt_bytes, 16u * 239u);

  auto n = srv->Counters();
  EXPECT_GE(n.udp_messages_in, 2u);
  EXPECT_GE(n.udp_messages_out, 2u);
  EXPECT_EQ(b.Health().State, "ok");  // from the handshake the association caused
}

// A record the configuration function refuses: the error of the request that
// tried to connect reaches the health.
TEST_F(EndToEnd, UnsupportedObfsReachesTheHealth) {
  auto srv = startServer();
  ASSERT_TRUE(srv);
  sub::Server rec = recordFor(*srv);
  rec.Obfs = "xor";
  Bridge& b = startBridge(rec);
  EXPECT_FALSE(fetch(b, "/", 5).success());
  auto h = b.Health();
  EXPECT_EQ(h.State, "error");
  EXPECT_EQ(h.LastError, "unsupported obfs \"xor\"");
  EXPECT_EQ(srv->Counters().handshakes, 0u);
}

// Distinct ports below the ephemeral range for a server that must keep them
// over a restart, or serve several of them.
std::vector<uint16_t> peerPorts(size_t n) {
  std::vector<uint16_t> ports;
  for (int tries = 0; tries < 100 && ports.size() < n; ++tries) {
    auto p = static_cast<uint16_t>(velkin::testing::PeerPort());
    if (std::find(ports.begin(), ports.end(), p) == ports.end()) ports.push_back(p);
  }
  return ports;
}

// The record's own port is dead; only its hop ports lead to the server.
TEST_F(EndToEnd, BridgeUsesTheHopPorts) {
  Hy2ServerOptions o;
  o.ports = peerPorts(3);
  ASSERT_EQ(o.ports.size(), 3u);
  auto srv = startServer(o);
  ASSERT_TRUE(srv);
  sub::Server rec = recordFor(*srv);
  rec.Port = velkin::testing::PeerPort();  // nothing listens there
  rec.HopPorts = base::Sprintf("%d,%d-%d", o.ports[2], o.ports[0], o.ports[0]) + "," + std::to_string(o.ports[1]);
  Options opts;
  opts.HopInterval = 1s;  // clamped to 5 s
  Bridge& b = startBridge(rec, opts);
  EXPECT_EQ(b.options().HopInterval, 5s);
  auto r = fetch(b, "/");
  ASSERT_TRUE(r.success()) << r.failure() << " " << r.err;
  EXPECT_EQ(r.out, hy2peers::kHelloBody);
  uint64_t on_hop_ports = 0;
  for (auto& [port, count] : srv->Counters().packets_per_port) on_hop_ports += count;
  EXPECT_GT(on_hop_ports, 0u);
}

// A test server on three ports, and a client configuration that hops over
// them every `interval` (the client alone: the bridge clamps the interval to
// 5 s or more).
struct HoppingServer {
  std::unique_ptr<Hy2Server> srv;
  hysteria::ClientConfig cfg;
};

Result<HoppingServer> startHoppingServer(std::chrono::milliseconds interval) {
  Hy2ServerOptions o;
  o.ports = peerPorts(3);
  if (o.ports.size() != 3) return base::New("no three free ports");
  auto srv = Hy2Server::Start(o);
  if (!srv.ok()) return srv.error();
  auto hop = hysteria::ParseHopAddress(base::Sprintf("127.0.0.1:%d,%d,%d", o.ports[0], o.ports[1], o.ports[2]));
  if (!hop.ok()) return hop.error();
  HoppingServer h{std::move(*srv), {}};
  h.cfg.auth = "secret";
  h.cfg.tls.pin_sha256 = h.srv->PinSHA256();
  h.cfg.hop = *hop;
  h.cfg.hop_interval = interval;
  return h;
}

TEST(PortHopping, SpreadsPacketsOverTheServersPorts) {
  auto http = hy2peers::HttpPeer::Start();
  ASSERT_TRUE(http.ok());
  auto hopping = startHoppingServer(150ms);
  ASSERT_TRUE(hopping.ok()) << base::Text(hopping.error());
  auto& [srv, cfg] = *hopping;
  int connections = 0;
  auto client = hysteria::Client::New(
      [cfg](net::Ctx) -> net::Task<Result<hysteria::ClientConfig>> { co_return cfg; },
      [&connections](const hysteria::HandshakeInfo&, int) { ++connections; });
  auto portsSeen = [&] {
    size_t n = 0;
    for (auto& [port, count] : srv->Counters().packets_per_port) n += count > 0;
    return n;
  };
  // Fetches keep packets flowing while the socket hops: for at least 2 s (some
  // thirteen hops, each of them a new path for the server's QUIC stack) and
  // until every port has had packets; bounded in count and time.
  auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::steady_clock::now() - start; };
  int fetches = 0;
  while ((portsSeen() < 3 || elapsed() < 2s) && elapsed() < 8s && fetches < 400) {
    auto got = hy2peers::FetchThrough(client, (*http)->port(), "/bytes/20000", 5s);
    ASSERT_TRUE(got.ok()) << base::Text(got.error());
    EXPECT_TRUE(hy2peers::BodyOf(*got) == hy2peers::PatternBytes(20000));
    ++fetches;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(portsSeen(), 3u) << "after " << fetches << " fetches";
  // One QUIC connection the whole time: hopping is invisible above the socket.
  EXPECT_EQ(connections, 1);
  EXPECT_EQ(srv->Counters().handshakes, 1u);
  client->Close();
}

namespace {
net::Task<Result<hysteria::UDPDatagram>> askOnce(std::shared_ptr<hysteria::Client> client, std::string query,
                                                 std::string target) {
  auto s = co_await client->NewUDP(net::Background());
  if (!s.ok()) co_return s.error();
  if (Err e = co_await (*s)->Send(std::move(query), std::move(target))) co_return e;
  auto got = co_await (*s)->Receive();
  (*s)->Close();
  co_return got;
}
}  // namespace

// A hopping client that only waits (a DNS answer that takes several hop
// intervals): the server can answer it only at the address of our latest
// packet, so the client must keep sending from each new socket while the one it
// left still receives.
TEST(PortHopping, AWaitingClientStaysReachable) {
  auto dns = hy2peers::DnsPeer::Start(900ms);
  ASSERT_TRUE(dns.ok());
  auto hopping = startHoppingServer(200ms);  // the answer comes four and a half intervals later
  ASSERT_TRUE(hopping.ok()) << base::Text(hopping.error());
  auto& [srv, cfg] = *hopping;
  auto client = hysteria::Client::New([cfg](net::Ctx) -> net::Task<Result<hysteria::ClientConfig>> { co_return cfg; }, {});
  auto ctx = net::WithTimeout(net::Background(), 5s);
  auto got = net::RunSync(ctx, net::Run(ctx, askOnce(client, hy2peers::DnsQuery(77, "slow.test", 1),
                                                     "127.0.0.1:" + std::to_string((*dns)->port()))));
  ASSERT_TRUE(got.ok()) << base::Text(got.error());
  auto reply = hy2peers::ParseDnsReply(got->payload);
  ASSERT_TRUE(reply.ok()) << base::Text(reply.error());
  EXPECT_EQ(reply->id, 77);
  client->Close();
}

TEST_F(EndToEnd, RejectedAuthenticationShowsInTheHealth) {
  auto srv = startServer();
  ASSERT_TRUE(srv);
  sub::Server rec = recordFor(*srv);
  rec.Auth = "not-the-password";
  Bridge& b = startBridge(rec);
  auto r = fetch(b, "/", 5);
  EXPECT_FALSE(r.success());
  auto h = b.Health();
  EXPECT_EQ(h.State, "auth_rejected");
  EXPECT_EQ(h.LastError, "authentication failed (status 404)");
  EXPECT_EQ(srv->Counters().auth_rejected, 1u);
  EXPECT_EQ(srv->Counters().tcp_requests, 0u);
  EXPECT_TRUE(connectedLines().empty());
}

TEST_F(EndToEnd, WrongPinFailsTheHandshake) {
  auto srv = startServer();
  ASSERT_TRUE(srv);
  sub::Server rec = recordFor(*srv);
  std::string wrong = rec.PinSHA256;
  wrong[10] = wrong[10] == '0' ? '1' : '0';
  rec.PinSHA256 = wrong;
  Bridge& b = startBridge(rec);
  auto r = fetch(b, "/", 5);
  EXPECT_FALSE(r.success());
  auto h = b.Health();
  EXPECT_EQ(h.State, "error");
  EXPECT_NE(h.LastError.find("certificate pin mismatch"), std::string::npos) << h.LastError;
  EXPECT_EQ(srv->Counters().auth_ok + srv->Counters().auth_rejected, 0u);
}

// The server refuses the destination; the connection to it is fine, so the
// bridge stays healthy.
TEST_F(EndToEnd, RefusedDialLeavesTheHealthAlone) {
  auto srv = startServer();
  ASSERT_TRUE(srv);
  Bridge& b = startBridge(recordFor(*srv));
  ASSERT_TRUE(fetch(b, "/").success());
  ASSERT_EQ(b.Health().State, "ok");
  srv->SetRefuse(true);
  auto r = fetch(b, "/", 5);
  EXPECT_FALSE(r.success());
  EXPECT_GE(srv->Counters().tcp_refused, 1u);
  auto h = b.Health();
  EXPECT_EQ(h.State, "ok");
  EXPECT_EQ(h.LastError, "");
  srv->SetRefuse(false);
  r = fetch(b, "/");
  EXPECT_TRUE(r.success()) << r.failure() << " " << r.err;
  EXPECT_EQ(srv->Counters().handshakes, 1u) << "the same connection throughout";
}

TEST_F(EndToEnd, ReconnectsAfterTheServerRestarts) {
  Hy2ServerOptions o;
  o.ports = peerPorts(1);
  ASSERT_EQ(o.ports.size(), 1u);
  auto srv = startServer(o);
  ASSERT_TRUE(srv);
  std::string pin = srv->PinSHA256();
  Bridge& b = startBridge(recordFor(*srv));
  auto r = fetch(b, "/");
  ASSERT_TRUE(r.success()) << r.failure() << " " << r.err;

  srv->Stop();
  srv = startServer(o);
  ASSERT_TRUE(srv);
  ASSERT_EQ(srv->PinSHA256(), pin) << "the pinned record must still fit the restarted server";
  // The client learns of the closed connection from the server's close; a
  // request that still raced it may fail, the next one reconnects.
  for (int attempt = 0; attempt < 3; ++attempt) {
    r = fetch(b, "/");
    if (r.success()) break;
  }
  ASSERT_TRUE(r.success()) << r.failure() << " " << r.err;
  EXPECT_EQ(r.out, hy2peers::kHelloBody);
  EXPECT_EQ(srv->Counters().handshakes, 1u);
  auto lines = connectedLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("reconnects=0)"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("reconnects=1)"), std::string::npos) << lines[1];
  EXPECT_EQ(b.Health().State, "ok");
}

}  // namespace
}  // namespace velkin::hy2bridge
