// Our QUIC and HTTP/3 client set-up against ngtcp2's own example server
// (gtlsserver): the handshake with normal verification, a certificate pin, and
// one HTTP/3 request.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include "base/files.h"
#include "base/process.h"
#include "hysteria/client.h"
#include "hysteria/errors.h"
#include "hysteria/quic.h"
#include "net/run.h"
#include "testing/ports/ports.h"

namespace velkin::hysteria {
namespace {

using namespace std::chrono_literals;

// Reads the whole file as bytes. A file that can't be opened gives an empty string, not an error.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// One server process, one certificate chain and one port serve the whole suite: they are set up
// once, kept in static members and only read by the tests. Each test makes its own connections, so
// none depends on what another left open.
class GtlsServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Leaving here keeps server_ null and dir_ empty, which SetUp turns into a skip and
    // TearDownTestSuite takes as nothing to delete.
    if (access("/usr/sbin/gtlsserver", X_OK) != 0) return;
    char tmpl[] = "/tmp/hy2-interop-XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::ofstream(dir_ + "/ext.cnf") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
    std::string out;
    auto run = [&](std::vector<std::string> argv) {
      argv.insert(argv.begin(), "/usr/bin/openssl");
      Err e = base::RunTool(base::ProcessOptions{argv, 20s, true}, &out);
      ASSERT_FALSE(e) << base::Text(e) << out;
    };
    std::string d = dir_;
    run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", d + "/ca.key",
         "-out", d + "/ca.pem", "-days", "2", "-subj", "/CN=Interop Test CA"});
    run({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", d + "/key.pem", "-out",
         d + "/srv.csr", "-subj", "/CN=localhost"});
    // The CA signs the request here. The alternative names have to come in through -extfile, as
    // the request carries only a subject.
    run({"x509", "-req", "-in", d + "/srv.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key", "-CAcreateserial", "-out",
         d + "/cert.pem", "-days", "2", "-extfile", d + "/ext.cnf"});
    // The pin is a hash over the DER form of the certificate, so the PEM file is converted before
    // it is hashed.
    run({"x509", "-in", d + "/cert.pem", "-outform", "DER", "-out", d + "/cert.der"});
    run({"dgst", "-sha256", "-r", d + "/cert.der"});
    // With -r the digest comes first on the line, then the file name. SHA-256 is 32 bytes, hence
    // 64 hex digits.
    pin_ = out.substr(0, 64);
    mkdir((d + "/htdocs").c_str(), 0755);
    std::ofstream(d + "/htdocs/hello.txt") << "hello over h3\n";
    port_ = velkin::testing::PeerPort();
    auto child = base::Child::Start({"/usr/sbin/gtlsserver", "-q", "--no-quic-dump", "--no-http-dump", "-d", d + "/htdocs",
                                     "127.0.0.1", std::to_string(port_), d + "/key.pem", d + "/cert.pem"});
    ASSERT_TRUE(child.ok()) << base::Text(child.error());
    server_ = std::move(*child);
  }
  static void TearDownTestSuite() {
    // The server is let go before the directory holding its key, certificate and documents is
    // removed.
    server_.reset();
    if (!dir_.empty()) base::RunTool(base::ProcessOptions{{"/bin/rm", "-rf", dir_}}, nullptr);
  }
  // A skip here keeps the test body from running, so the tests use port_, pin_ and dir_ without
  // checking them.
  void SetUp() override {
    if (!server_) GTEST_SKIP() << "gtlsserver (package ngtcp2-server) is not installed";
  }

  // Options under which the handshake passes full verification: a name the certificate carries,
  // and the suite's CA as an extra root. The failure tests start from these and spoil one thing at
  // a time.
  QuicOptions verified() {
    QuicOptions o;
    o.tls.server_name = "localhost";
    o.extra_roots_pem = {readFile(dir_ + "/ca.pem")};
    o.handshake_timeout = 3s;
    return o;
  }

  // Connects (the server may still be starting: a few quick attempts) and runs
  // one GET.
  Result<H3Response> get(QuicOptions opts, std::string path) {
    // The lambda is a coroutine that captures by reference. Its closure is a temporary living
    // until the end of this full expression, which is enough because RunSync returns only when the
    // task is over; a task kept for later would refer to a dead closure.
    return net::RunSync(net::WithTimeout(net::Background(), 15s), [&]() -> net::Task<Result<H3Response>> {
      auto ex = co_await asio::this_coro::executor;
      asio::ip::udp::endpoint peer(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port_));
      Err last;
      for (int attempt = 0; attempt < 10; ++attempt) {
        auto pc = ListenPacket({});
        if (!pc.ok()) co_return pc.error();
        QuicOptions o = opts;
        // The first try gets 500 ms, later ones the caller's limit. With the 3 s of verified(),
        // ten silent tries would need 0.5 + 9 * 3 = 27.5 s, so the 15 s given to RunSync run out
        // before the attempts do.
        o.handshake_timeout = attempt == 0 ? 500ms : opts.handshake_timeout;
        auto conn = co_await QuicConnect(net::WithTimeout(net::Background(), o.handshake_timeout), *pc, peer, o, ex);
        if (!conn.ok()) {
          last = conn.error();
          // Only time-outs are retried, recognised by their text. "certificate pin mismatch"
          // contains neither word, so it is returned at once and unchanged, as
          // PinReplacesVerification expects.
          if (base::Text(last).find("timeout") == std::string::npos && base::Text(last).find("deadline") == std::string::npos)
            co_return last;  // a real refusal, not a server that is still starting
          continue;
        }
        auto c = *conn;
        // HTTP/3 requires the pseudo-headers, those starting with a colon, to come before ordinary
        // fields such as user-agent.
        std::vector<std::pair<std::string, std::string>> headers{{":method", "GET"},
                                                                  {":scheme", "https"},
                                                                  {":authority", "localhost"},
                                                                  {":path", path},
                                                                  {"user-agent", "velkin-interop-test"}};
        auto resp = co_await c->Request(net::WithTimeout(net::Background(), 5s), std::move(headers), false);
        c->Close();
        co_return resp;
      }
      co_return last;
    }());
  }

  static inline std::string dir_, pin_;
  static inline int port_ = 0;
  static inline std::unique_ptr<base::Child> server_;
};

TEST_F(GtlsServer, VerifiedHandshakeAndOneRequest) {
  auto r = get(verified(), "/hello.txt");
  ASSERT_TRUE(r.ok()) << base::Text(r.error());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello over h3\n");
  // An HTTP error status is still a successful Result: the 404 arrives in status, not as an Err.
  auto missing = get(verified(), "/nothing-here");
  ASSERT_TRUE(missing.ok()) << base::Text(missing.error());
  EXPECT_EQ(missing->status, 404);
}

TEST_F(GtlsServer, PinReplacesVerification) {
  QuicOptions o;
  o.tls.server_name = "not-the-name.example";  // neither name nor CA matter with a pin
  o.tls.pin_sha256 = pin_;
  auto r = get(o, "/hello.txt");
  ASSERT_TRUE(r.ok()) << base::Text(r.error());
  EXPECT_EQ(r->status, 200);

  std::string wrong = pin_;
  // Changing one hex digit keeps the pin well-formed, so what fails is the comparison and not the
  // parsing. A pin starting with "0" now starts with "1"; any other start becomes "0".
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  o.tls.pin_sha256 = wrong;
  auto bad = get(o, "/hello.txt");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(base::Text(bad.error()), "certificate pin mismatch");
}

TEST_F(GtlsServer, UnknownAuthorityOrWrongNameFails) {
  QuicOptions o = verified();
  // Without the extra root nothing vouches for the CA made in SetUpTestSuite, though the name
  // still matches.
  o.extra_roots_pem.clear();
  auto r = get(o, "/hello.txt");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(base::Text(r.error()).find("tls"), std::string::npos) << base::Text(r.error());

  o = verified();
  o.tls.server_name = "other.example";
  r = get(o, "/hello.txt");
  EXPECT_FALSE(r.ok());

  // The wrong name stays in place, so success here shows that the refusal above came from the
  // check and not from the server.
  o.tls.insecure_skip_verify = true;  // the same server accepted without checks
  r = get(o, "/hello.txt");
  ASSERT_TRUE(r.ok()) << base::Text(r.error());
  EXPECT_EQ(r->status, 200);
}

// The address a certificate is checked against belongs to its connection: a
// second handshake set up on the same thread while the first one waits for
// the server does not change what the first one accepts.
TEST_F(GtlsServer, EachConnectionChecksTheCertificateAgainstItsOwnAddress) {
  // get() retries while the server starts, but connect below tries only once, so a slow start
  // would otherwise look like a refused certificate.
  ASSERT_TRUE(get(verified(), "/hello.txt").ok());  // the server is up
  QuicOptions other = verified(), own = verified();
  other.tls.server_name = "127.0.0.2";  // the certificate names 127.0.0.1 only
  own.tls.server_name = "127.0.0.1";
  for (int round = 0; round < 4; ++round) {
    auto both = net::RunSync(net::WithTimeout(net::Background(), 15s), [&]() -> net::Task<Result<std::pair<Err, Err>>> {
      using namespace asio::experimental::awaitable_operators;
      auto ex = co_await asio::this_coro::executor;
      asio::ip::udp::endpoint peer(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port_));
      // Gives null on success. The options are taken by value, so each coroutine keeps its own
      // copy while it is suspended.
      auto connect = [&](QuicOptions o) -> net::Task<Err> {
        auto pc = ListenPacket({});
        if (!pc.ok()) co_return pc.error();
        auto c = co_await QuicConnect(net::WithTimeout(net::Background(), 5s), *pc, peer, o, ex);
        if (!c.ok()) co_return c.error();
        (*c)->Close();
        co_return nullptr;
      };
      // Both run on this executor's one thread; the first is set up, then
      // waits for the server while the second is set up.
      auto [a, b] = co_await (connect(other) && connect(own));
      co_return std::make_pair(a, b);
    }());
    ASSERT_TRUE(both.ok()) << base::Text(both.error());
    auto [wrong, right] = *both;
    EXPECT_TRUE(wrong) << "round " << round << ": a certificate for 127.0.0.1 was accepted for 127.0.0.2";
    if (wrong) {
      // A time-out would also set wrong; the text makes sure that TLS refused the certificate.
      EXPECT_NE(base::Text(wrong).find("tls"), std::string::npos) << base::Text(wrong);
    }
    EXPECT_FALSE(right) << "round " << round << ": " << base::Text(right);
  }
}

// A plain HTTP/3 server has no /auth: the answer is not 233, so the client
// reports an authentication error, and asks for a fresh configuration on every
// attempt.
TEST_F(GtlsServer, PlainHttp3ServerRejectsTheAuthentication) {
  ASSERT_TRUE(get(verified(), "/hello.txt").ok());  // the server is up
  int configs = 0, connected = 0;
  auto client = Client::New(
      [&](net::Ctx) -> net::Task<Result<ClientConfig>> {
        ++configs;
        ClientConfig c;
        c.auth = "secret";
        // With certificate checks off, the failure has to come from the authentication step.
        c.tls.insecure_skip_verify = true;
        c.server = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port_));
        co_return c;
      },
      [&](const HandshakeInfo&, int) { ++connected; });
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto s = net::RunSync(net::WithTimeout(net::Background(), 5s), client->DialTCP(net::Background(), "example.com:80"));
    ASSERT_FALSE(s.ok());
    auto* auth = base::As<AuthError>(s.error());
    ASSERT_NE(auth, nullptr) << base::Text(s.error());
    EXPECT_EQ(auth->status(), 404);
  }
  // One configuration per dial: a client that kept the first one after the failure would leave
  // this at 1.
  EXPECT_EQ(configs, 2);
  EXPECT_EQ(connected, 0);
  client->Close();
}

}  // namespace
}  // namespace velkin::hysteria
