// Handshakes of the client against real servers on loopback: openssl s_server and
// nghttpd.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "net/browsertls/client.h"
#include "net/browsertls/hello.h"
#include "testing/testkit/bytes.h"
#include "testing/testkit/process.h"
#include "testing/testkit/sockets.h"
#include "testing/testkit/sserver.h"
#include "testing/testkit/tempdir.h"
#include "testing/testkit/testca.h"
#include "net/errors.h"

namespace velkin::net::browsertls {
namespace {

using testkit::KeyKind;
using testkit::Pem;

struct Outcome {
  base::Err err;
  bool handshake = false;
  std::string received;
  Bytes sentAfterFailure;  // what the client sent once it failed (its alert)
};

// Runs `client` over a connected socket: the handshake, then `request`, then reads
// until the server closes, `until` appears in the data, or the time runs out.
Outcome Drive(Client& client, int fd, const std::string& request, const std::string& until = "",
              int timeoutMs = 5000, size_t untilBytes = 0) {
  Outcome o;
  auto flush = [&] {
    Bytes out = client.takeOutput();
    if (client.error()) o.sentAfterFailure.insert(o.sentAfterFailure.end(), out.begin(), out.end());
    size_t off = 0;
    while (off < out.size()) {
      ssize_t n = ::write(fd, out.data() + off, out.size() - off);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  };
  o.err = client.start();
  flush();
  bool sent = false;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!o.err && std::chrono::steady_clock::now() < end) {
    if (client.handshakeComplete() && !sent) {
      o.handshake = true;
      sent = true;
      if (!request.empty()) {
        o.err = client.write(ByteView(reinterpret_cast<const uint8_t*>(request.data()), request.size()));
        flush();
      }
    }
    if (!until.empty() && o.received.find(until) != std::string::npos) break;
    if (untilBytes > 0 && o.received.size() >= untilBytes) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    uint8_t buf[16384];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    o.err = client.feed(ByteView(buf, static_cast<size_t>(n)));
    flush();
    Bytes app = client.takeAppData();
    o.received.append(app.begin(), app.end());
    if (client.peerClosed()) break;
  }
  if (client.handshakeComplete()) o.handshake = true;
  if (!o.err && !o.handshake) o.err = base::New("test: no handshake before the time-out");
  return o;
}

// openssl s_server with a leaf of the test CA, on a port it picks itself.
class SServer {
 public:
  SServer(const Pem& leaf, std::vector<std::string> extra) {
    extra.insert(extra.begin(), "-www");
    server_ = std::make_unique<testkit::SServer>(testkit::WriteTemp("cert.pem", leaf.cert),
                                                 testkit::WriteTemp("key.pem", leaf.key), extra,
                                                 testkit::WriteTemp("s_server.log", ""));
    EXPECT_NE(server_->port(), 0) << "openssl s_server did not start: " << server_->log();
  }
  int connect() const {
    return server_->port() == 0 ? -1 : testkit::ConnectLoopback(server_->port(), std::chrono::milliseconds(2000));
  }

 private:
  std::unique_ptr<testkit::SServer> server_;
};

struct Pki {
  Pem ca = testkit::MakeCa(KeyKind::EcdsaP256, "Velkin Test Root");
  std::shared_ptr<const TrustStore> roots = *TrustStore::Make(false, {ca.cert});
  Pem leaf(KeyKind kind, std::vector<std::string> names = {"a.example", "127.0.0.1"}, int nb = -1, int na = 30) {
    return testkit::MakeLeaf(ca, kind, names, nb, na);
  }
};

Pki& SharedPki() {
  static Pki pki;
  return pki;
}

Config ConfigFor(const std::string& name) {
  Config c;
  c.serverName = name;
  c.roots = SharedPki().roots;
  return c;
}

Outcome HandshakeWith(SServer& server, Config cfg) {
  int fd = server.connect();
  EXPECT_GE(fd, 0);
  Client client(std::move(cfg));
  Outcome o = Drive(client, fd, "GET / HTTP/1.0\r\n\r\n");
  ::close(fd);
  return o;
}

Config ConfigFor(const std::string& name, Fingerprint fp) {
  Config c = ConfigFor(name);
  c.fingerprint = fp;
  return c;
}

constexpr Fingerprint kFingerprints[] = {Fingerprint::Chrome, Fingerprint::Firefox};

TEST(HandshakeOpenSsl, EachCipherSuite) {
  Pem leaf = SharedPki().leaf(KeyKind::EcdsaP256);
  for (Fingerprint fp : kFingerprints) {
    for (auto [name, id] : {std::pair{"TLS_AES_128_GCM_SHA256", 0x1301}, std::pair{"TLS_AES_256_GCM_SHA384", 0x1302},
                            std::pair{"TLS_CHACHA20_POLY1305_SHA256", 0x1303}}) {
      SCOPED_TRACE(std::string(FingerprintName(fp)) + " " + name);
      SServer server(leaf, {"-ciphersuites", name});
      int fd = server.connect();
      Client client(ConfigFor("a.example", fp));
      Outcome o = Drive(client, fd, "GET / HTTP/1.0\r\n\r\n");
      ::close(fd);
      ASSERT_EQ(o.err, nullptr) << base::Text(o.err);
      EXPECT_EQ(client.cipherSuite(), id);
      EXPECT_EQ(client.group(), wire::kGroupX25519);
      EXPECT_FALSE(client.helloRetried());
      // s_server's status page names the cipher it used; the whole page came through.
      EXPECT_NE(o.received.find(name), std::string::npos) << o.received.substr(0, 300);
      EXPECT_NE(o.received.find("</BODY></HTML>"), std::string::npos);
    }
  }
}

TEST(HandshakeOpenSsl, EachCertificateKind) {
  struct Case {
    const char* name;
    KeyKind kind;
    bool offerEd25519;
  };
  for (Fingerprint fp : kFingerprints) {
    for (const Case& c : {Case{"rsa-pss", KeyKind::Rsa, false}, Case{"ecdsa-p256", KeyKind::EcdsaP256, false},
                          Case{"ecdsa-p384", KeyKind::EcdsaP384, false}, Case{"ed25519", KeyKind::Ed25519, true}}) {
      SCOPED_TRACE(std::string(FingerprintName(fp)) + " " + c.name);
      SServer server(SharedPki().leaf(c.kind), {});
      Config cfg = ConfigFor("a.example", fp);
      cfg.offerEd25519 = c.offerEd25519;
      Outcome o = HandshakeWith(server, cfg);
      EXPECT_EQ(o.err, nullptr) << base::Text(o.err);
      EXPECT_NE(o.received.find("Ciphers supported"), std::string::npos);
    }
  }
}

TEST(HandshakeOpenSsl, Ed25519OnlyServerFailsWithTheBrowserProfile) {
  // The browser does not offer ed25519, so neither does the default hello.
  SServer server(SharedPki().leaf(KeyKind::Ed25519), {});
  Outcome o = HandshakeWith(server, ConfigFor("a.example"));
  ASSERT_NE(o.err, nullptr);
  EXPECT_EQ(Classify(o.err), "tls") << base::Text(o.err);
  EXPECT_NE(base::Text(o.err).find("remote error"), std::string::npos) << base::Text(o.err);
}

TEST(HandshakeOpenSsl, HelloRetryForTheServersGroup) {
  Pem leaf = SharedPki().leaf(KeyKind::EcdsaP256);
  struct Case {
    Fingerprint fp;
    const char* groups;
    uint16_t id;
    bool retried;  // Firefox sends a P-256 share in its first flight
  };
  const Case cases[] = {
      {Fingerprint::Chrome, "P-256", wire::kGroupSecp256r1, true},
      {Fingerprint::Chrome, "P-384", wire::kGroupSecp384r1, true},
      {Fingerprint::Firefox, "P-256", wire::kGroupSecp256r1, false},
      {Fingerprint::Firefox, "P-384", wire::kGroupSecp384r1, true},
      {Fingerprint::Firefox, "P-521", wire::kGroupSecp521r1, true},
      {Fingerprint::Firefox, "ffdhe2048", wire::kGroupFfdhe2048, true},
      {Fingerprint::Firefox, "ffdhe3072", wire::kGroupFfdhe3072, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(FingerprintName(c.fp)) + " " + c.groups);
    SServer server(leaf, {"-groups", c.groups});
    int fd = server.connect();
    Client client(ConfigFor("a.example", c.fp));
    Outcome o = Drive(client, fd, "GET / HTTP/1.0\r\n\r\n");
    ::close(fd);
    ASSERT_EQ(o.err, nullptr) << base::Text(o.err);
    EXPECT_EQ(client.helloRetried(), c.retried);
    EXPECT_EQ(client.group(), c.id);
    EXPECT_NE(o.received.find("Ciphers supported"), std::string::npos);
  }
}

TEST(HandshakeOpenSsl, VerifiesAddressesAndNames) {
  SServer server(SharedPki().leaf(KeyKind::EcdsaP256), {});
  for (const char* name : {"a.example", "127.0.0.1", "A.EXAMPLE", "a.example."}) {
    SCOPED_TRACE(name);
    Outcome o = HandshakeWith(server, ConfigFor(name));
    EXPECT_EQ(o.err, nullptr) << base::Text(o.err);
  }
}

TEST(HandshakeOpenSsl, ChainThroughAnIntermediate) {
  Pki& pki = SharedPki();
  Pem inter = testkit::MakeIntermediate(pki.ca, KeyKind::EcdsaP384, "Velkin Test Intermediate");
  Pem leaf = testkit::MakeLeaf(inter, KeyKind::Rsa, {"a.example"});
  {
    SCOPED_TRACE("intermediate sent");
    SServer server(leaf, {"-cert_chain", testkit::WriteTemp("chain.pem", inter.cert)});
    int fd = server.connect();
    Client client(ConfigFor("a.example"));
    Outcome o = Drive(client, fd, "GET / HTTP/1.0\r\n\r\n");
    ::close(fd);
    EXPECT_EQ(o.err, nullptr) << base::Text(o.err);
    EXPECT_EQ(client.peerCertificates().size(), 2u);
  }
  {
    SCOPED_TRACE("intermediate missing");
    SServer server(leaf, {});
    Outcome o = HandshakeWith(server, ConfigFor("a.example"));
    ASSERT_NE(o.err, nullptr);
    EXPECT_EQ(Classify(o.err), "cert") << base::Text(o.err);
  }
}

TEST(HandshakeOpenSsl, CertificateFailuresClassifyAsCert) {
  Pki& pki = SharedPki();
  Pem good = pki.leaf(KeyKind::EcdsaP256);
  Pem expired = pki.leaf(KeyKind::EcdsaP256, {"a.example"}, -30, -1);
  Pem otherCa = testkit::MakeLeaf(testkit::MakeCa(KeyKind::Rsa, "Somebody Else"), KeyKind::Rsa, {"a.example"});
  struct Case {
    const char* name;
    const Pem* leaf;
    std::string host;
    std::string text;
    uint8_t alert;
  };
  for (const Case& c : {Case{"wrong name", &good, "b.example", "not valid for b.example", 42},
                        Case{"unknown authority", &otherCa, "a.example", "unknown authority", 48},
                        Case{"expired", &expired, "a.example", "expired", 45}}) {
    SCOPED_TRACE(c.name);
    SServer server(*c.leaf, {});
    Outcome o = HandshakeWith(server, ConfigFor(c.host));
    ASSERT_NE(o.err, nullptr);
    EXPECT_EQ(Classify(o.err), "cert") << base::Text(o.err);
    EXPECT_NE(base::Text(o.err).find(c.text), std::string::npos) << base::Text(o.err);
    // The alert went out encrypted (a 2-byte alert in a protected record).
    ASSERT_GE(o.sentAfterFailure.size(), 5u);
    EXPECT_EQ(o.sentAfterFailure[0], 23);
  }
}

TEST(HandshakeOpenSsl, Tls12OnlyServerIsRefused) {
  SServer server(SharedPki().leaf(KeyKind::EcdsaP256), {"-tls1_2"});
  Outcome o = HandshakeWith(server, ConfigFor("a.example"));
  ASSERT_NE(o.err, nullptr);
  EXPECT_EQ(Classify(o.err), "tls") << base::Text(o.err);
  EXPECT_NE(base::Text(o.err).find("TLS version 1.2"), std::string::npos) << base::Text(o.err);
  // A plaintext fatal protocol_version alert.
  ASSERT_EQ(o.sentAfterFailure.size(), 7u);
  EXPECT_EQ(testkit::ToHex(o.sentAfterFailure), "15030300020246");
}

TEST(HandshakeOpenSsl, KeyUpdatesBothWays) {
  // s_server without -www echoes nothing useful; use -rev, which reverses each line.
  Pem leaf = SharedPki().leaf(KeyKind::EcdsaP256);
  SServer server(leaf, {"-rev"});
  int fd = server.connect();
  Client client(ConfigFor("a.example"));
  Outcome o = Drive(client, fd, "", "", 300);
  ASSERT_TRUE(o.handshake) << base::Text(o.err);
  std::string got;
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(client.keyUpdate(/*requestPeerUpdate=*/true), nullptr);
    std::string line = "velkin" + std::to_string(round) + "\n";
    ASSERT_EQ(client.write(ByteView(reinterpret_cast<const uint8_t*>(line.data()), line.size())), nullptr);
    Bytes out = client.takeOutput();
    ASSERT_EQ(::write(fd, out.data(), out.size()), static_cast<ssize_t>(out.size()));
    std::string want(line.rbegin() + 1, line.rend());  // the line reversed, without its newline
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (got.find(want) == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      uint8_t buf[4096];
      ssize_t n = ::read(fd, buf, sizeof buf);
      ASSERT_GT(n, 0);
      ASSERT_EQ(client.feed(ByteView(buf, static_cast<size_t>(n))), nullptr);
      Bytes more = client.takeOutput();  // our answer to the server's own KeyUpdate
      if (!more.empty()) {
        ASSERT_EQ(::write(fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
      }
      Bytes app = client.takeAppData();
      got.append(app.begin(), app.end());
    }
    EXPECT_NE(got.find(want), std::string::npos) << got;
  }
  ::close(fd);
}

TEST(HandshakeNghttpd, NegotiatesH2) {
  Pem leaf = SharedPki().leaf(KeyKind::EcdsaP256);
  int port = testkit::PeerPort();
  std::string key = testkit::WriteTemp("key.pem", leaf.key);
  std::string cert = testkit::WriteTemp("cert.pem", leaf.cert);
  testkit::Child server({"nghttpd", "-a", "127.0.0.1", std::to_string(port), key, cert});
  int fd = testkit::ConnectLoopback(port, std::chrono::milliseconds(5000));
  ASSERT_GE(fd, 0);
  ::close(fd);
  fd = testkit::ConnectLoopback(port, std::chrono::milliseconds(2000));
  Client client(ConfigFor("a.example"));
  // The HTTP/2 preface and an empty SETTINGS frame; the server answers with its own
  // SETTINGS frame (type 4) first.
  std::string preface = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\x04\0\0\0\0\0", 9);
  Outcome o = Drive(client, fd, preface, "", 5000, 9);
  ::close(fd);
  ASSERT_TRUE(o.handshake) << base::Text(o.err);
  EXPECT_EQ(client.alpn(), "h2");
  ASSERT_GE(o.received.size(), 9u);
  EXPECT_EQ(o.received[3], 0x04) << "first frame is SETTINGS";
}

}  // namespace
}  // namespace velkin::net::browsertls

#include "net/browsertls/stream.h"
#include "net/run.h"
#include "net/tcp.h"

namespace velkin::net::browsertls {
namespace {

// The handshake and a request over net's TCP stream, with the caller's deadline.
Task<base::Result<std::string>> FetchStatusPage(int port, Config cfg) {
  auto tcp = co_await DialTcp(Background(), "127.0.0.1:" + std::to_string(port));
  if (!tcp.ok()) co_return tcp.error();
  auto tls = co_await TlsStream::Handshake(*tcp, std::move(cfg));
  if (!tls.ok()) co_return tls.error();
  std::string req = "GET / HTTP/1.0\r\n\r\n";
  if (base::Err e = co_await (*tls)->Write(asio::buffer(req))) co_return e;
  std::string page;
  char buf[1000];
  for (int i = 0; i < 10000; ++i) {
    auto n = co_await (*tls)->ReadSome(asio::buffer(buf));
    if (!n.ok()) co_return n.error();
    if (*n == 0) co_return page;
    page.append(buf, *n);
  }
  co_return base::New("test: page never ended");
}

int PortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

TEST(TlsStreamOverTcp, FetchesAndEndsCleanly) {
  SServer server(SharedPki().leaf(KeyKind::Rsa), {});
  int fd = server.connect();
  int port = PortOf(fd);
  ::close(fd);
  auto page = RunSync(WithTimeout(Background(), std::chrono::seconds(10)), FetchStatusPage(port, ConfigFor("a.example")));
  ASSERT_TRUE(page.ok()) << base::Text(page.error());
  EXPECT_NE(page->find("Ciphers supported"), std::string::npos);
  EXPECT_NE(page->find("</BODY></HTML>"), std::string::npos);
}

TEST(TlsStreamOverTcp, DialTlsIsBoundedByTheContext) {
  SServer server(SharedPki().leaf(KeyKind::EcdsaP256), {});
  int fd = server.connect();
  int port = PortOf(fd);
  ::close(fd);
  auto ok = RunSync(WithTimeout(Background(), std::chrono::seconds(10)),
                    DialTls(WithTimeout(Background(), std::chrono::seconds(10)), {},
                            "127.0.0.1:" + std::to_string(port), ConfigFor("a.example")));
  ASSERT_TRUE(ok.ok()) << base::Text(ok.error());
  EXPECT_EQ((*ok)->Alpn(), "");  // s_server -www offers no ALPN
  (*ok)->Close();

  // A listener that accepts and never answers: the handshake ends with the deadline.
  int silent = testkit::ListenLoopback(4);
  ASSERT_GE(silent, 0);
  auto start = std::chrono::steady_clock::now();
  auto timedOut = RunSync(WithTimeout(Background(), std::chrono::seconds(10)),
                          DialTls(WithTimeout(Background(), std::chrono::milliseconds(300)), {},
                                  "127.0.0.1:" + std::to_string(testkit::PortOf(silent)), ConfigFor("a.example")));
  ::close(silent);
  ASSERT_FALSE(timedOut.ok());
  EXPECT_EQ(Classify(timedOut.error()), "timeout") << base::Text(timedOut.error());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST(TlsStreamOverTcp, HandshakeErrorsKeepTheirClass) {
  struct Case {
    std::vector<std::string> serverArgs;
    std::string host;
    std::string cls;
  };
  for (const Case& c : {Case{{}, "wrong.example", "cert"}, Case{{"-tls1_2"}, "a.example", "tls"}}) {
    SCOPED_TRACE(c.cls);
    SServer server(SharedPki().leaf(KeyKind::EcdsaP256), c.serverArgs);
    int fd = server.connect();
    int port = PortOf(fd);
    ::close(fd);
    auto page = RunSync(WithTimeout(Background(), std::chrono::seconds(10)), FetchStatusPage(port, ConfigFor(c.host)));
    ASSERT_FALSE(page.ok());
    EXPECT_EQ(Classify(page.error()), c.cls) << base::Text(page.error());
  }
}

}  // namespace
}  // namespace velkin::net::browsertls

#include <filesystem>
#include <fstream>

#include "net/browsertls/h2_shape.h"
#include "net/http2.h"
#include "net/url.h"
#include "testing/testkit/eventually.h"

namespace velkin::net::browsertls {
namespace {

// What a subscription download does on the browser path: our handshake with
// ALPN, then HTTP/2 on the TLS stream when the server picks "h2".
Task<base::Result<std::string>> GetOverH2(int port, std::string path, Http2Shape shape = Http2Shape::Standard) {
  auto tcp = co_await DialTcp(Background(), "127.0.0.1:" + std::to_string(port));
  if (!tcp.ok()) co_return tcp.error();
  auto tls = co_await TlsStream::Handshake(*tcp, ConfigFor("a.example"));
  if (!tls.ok()) co_return tls.error();
  if ((*tls)->Alpn() != "h2") co_return base::New("test: server did not pick h2");
  auto url = ParseHttpUrl("https://a.example:" + std::to_string(port) + path);
  if (!url.ok()) co_return url.error();
  Request req;
  req.url = url->String();
  req.headers.Add("Accept", "*/*");
  auto resp = co_await http2::RoundTrip(*tls, req, *url, 256 * 1024, Background(), shape);
  if (!resp.ok()) co_return resp.error();
  if (resp->status != 200) co_return base::New("test: status " + std::to_string(resp->status));
  co_return co_await resp->body->ReadUpTo(1 << 20);
}

TEST(HandshakeNghttpd, ServesAFileOverH2) {
  Pem leaf = SharedPki().leaf(KeyKind::Rsa);
  std::string key = testkit::WriteTemp("key.pem", leaf.key);
  std::string cert = testkit::WriteTemp("cert.pem", leaf.cert);
  std::string docroot = std::filesystem::path(testkit::WriteTemp("sub.txt", "")).parent_path();
  std::string body;
  for (int i = 0; i < 5000; ++i) body += "vless://line-" + std::to_string(i) + "\n";  // several records
  std::ofstream(docroot + "/sub.txt") << body;
  int port = testkit::PeerPort();
  testkit::Child server({"nghttpd", "-a", "127.0.0.1", "-d", docroot, std::to_string(port), key, cert});
  int probe = testkit::ConnectLoopback(port, std::chrono::milliseconds(5000));
  ASSERT_GE(probe, 0);
  ::close(probe);
  auto got = RunSync(WithTimeout(Background(), std::chrono::seconds(10)), GetOverH2(port, "/sub.txt"));
  ASSERT_TRUE(got.ok()) << base::Text(got.error());
  EXPECT_EQ(*got, body);
}

// The first frames of our HTTP/2 connection as nghttpd -v reports them: the
// browser's preface in the Chromium shape (compared with the browser's own, in
// testdata), and this client's own preface otherwise.
TEST(HandshakeNghttpd, Http2PrefaceInEachShape) {
  Pem leaf = SharedPki().leaf(KeyKind::EcdsaP256);
  std::string key = testkit::WriteTemp("key.pem", leaf.key);
  std::string cert = testkit::WriteTemp("cert.pem", leaf.cert);
  std::string docroot = std::filesystem::path(testkit::WriteTemp("index.html", "hello")).parent_path();
  std::vector<std::string> browser =
      testutil::H2PrefaceShape(testkit::ReadFile("net/browsertls/testdata/chromium_h2_nghttpd.txt"));
  ASSERT_EQ(browser.size(), 3u);
  struct Case {
    const char* name;
    Http2Shape shape;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"chromium", Http2Shape::Chromium, browser},
      {"standard", Http2Shape::Standard,
       {"SETTINGS 0x02:0 0x04:16777216 0x06:262144", "WINDOW_UPDATE stream=0 16711681",
        "HEADERS flags=0x05 :method :scheme :authority :path"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int port = testkit::PeerPort();
    testkit::TempDir dir;
    testkit::Child server({"nghttpd", "-v", "-a", "127.0.0.1", "-d", docroot, std::to_string(port), key, cert},
                          dir.file("nghttpd.log"));
    int probe = testkit::ConnectLoopback(port, std::chrono::milliseconds(5000));
    ASSERT_GE(probe, 0);
    ::close(probe);
    auto got = RunSync(WithTimeout(Background(), std::chrono::seconds(10)), GetOverH2(port, "/index.html", c.shape));
    ASSERT_TRUE(got.ok()) << base::Text(got.error());
    EXPECT_EQ(*got, "hello");
    std::vector<std::string> shape;
    testkit::Eventually([&] {
      shape = testutil::H2PrefaceShape(testkit::ReadFile(dir.file("nghttpd.log")));
      return !shape.empty();
    });
    EXPECT_EQ(shape, c.want);
  }
}

}  // namespace
}  // namespace velkin::net::browsertls
