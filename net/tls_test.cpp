// TLS against openssl s_server with a test CA made by the test.
#include "net/tls.h"

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "net/errors.h"
#include "net/run.h"
#include "net/tcp.h"
#include "testing/testkit/process.h"
#include "testing/testkit/sockets.h"
#include "testing/testkit/sserver.h"
#include "testing/testkit/tempdir.h"
#include "testing/testkit/testca.h"

namespace velkin::net {
namespace {

using namespace std::chrono_literals;
namespace tu = testkit;

// Gives the tests below one certificate set per suite, a local openssl s_server and a client that
// runs from dial to first reply line. The suite setup makes the temporary directory and
// certificates once, and a test then picks a certificate for StartServer and passes the returned
// port to Connect with a client config. Connect folds every failure into Outcome::err, so tests
// check the error's class or verify result instead of handling each stage. Tests that need control
// over the server's side use the certificates with a TcpListener and TlsAccept.
class TlsPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new tu::TempDir();
    pki_ = new tu::Pki();
    std::string why;
    // A failure here is only stored, and SetUp reports it for each test. A fatal failure in SetUp
    // keeps the test body from running, so no test works with a half-made certificate set.
    if (!tu::MakePki(dir_->path(), pki_, &why)) pki_error_ = why;
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete dir_;
  }
  void SetUp() override {
    if (!pki_error_.empty()) GTEST_FAIL() << pki_error_;
  }

  // Starts s_server with a leaf certificate and extra flags; returns its port.
  int StartServer(const std::string& cert, std::vector<std::string> flags) {
    // With -www s_server answers a GET with an HTTP status page, which is where the "HTTP/1.0 200"
    // line that tests look for comes from. The vector is taken by value, so the caller's list
    // stays unchanged.
    flags.insert(flags.begin(), "-www");
    server_.reset();  // the one before, if any, first
    server_ = std::make_unique<tu::SServer>(cert, pki_->key, flags, dir_->file("s_server.log"));
    EXPECT_NE(server_->port(), 0) << "s_server did not start: " << server_->log();
    return server_->port();
  }

  // When err is set the strings are empty, because Connect then builds a fresh Outcome from the
  // error alone. Check err before reading the other members.
  struct Outcome {
    base::Err err;
    std::string version, alpn, first_line;
  };

  // Connects, handshakes, sends a GET and reads the status line.
  Outcome Connect(int port, TlsConfig cfg) {
    auto op = [&]() -> Task<base::Result<Outcome>> {
      // This deadline covers dial, handshake and exchange. It is shorter than the 15 s given to
      // RunSync below, so a stalled step meets its own limit before the outer one.
      auto ctx = WithTimeout(Background(), 10s);
      auto tcp = co_await DialTcp(ctx, "127.0.0.1:" + std::to_string(port));
      if (!tcp.ok()) co_return tcp.error();
      auto tls = co_await TlsConnect(ctx, *tcp, cfg);
      if (!tls.ok()) co_return tls.error();
      Outcome o;
      o.version = (*tls)->Version();
      o.alpn = (*tls)->Alpn();
      std::string req = "GET / HTTP/1.0\r\n\r\n";
      if (auto e = co_await (*tls)->Write(asio::buffer(req))) co_return e;
      std::string got;
      std::array<char, 4096> buf;
      // A read may return only part of the status line, so bytes are gathered until the first
      // CRLF. The loop also stops at end of stream (0 bytes) or after 1000 reads, which keeps a
      // misbehaving peer from holding the test.
      for (int i = 0; i < 1000 && got.find("\r\n") == std::string::npos; ++i) {
        auto n = co_await (*tls)->ReadSome(asio::buffer(buf));
        if (!n.ok()) co_return n.error();
        if (*n == 0) break;
        got.append(buf.data(), *n);
      }
      // If no CRLF arrived, find gives npos and substr keeps everything received, so a failed
      // check prints what the server did send.
      o.first_line = got.substr(0, got.find("\r\n"));
      co_return o;
    };
    auto r = RunSync(WithTimeout(Background(), 15s), op());
    if (!r.ok()) return Outcome{.err = r.error()};
    return *r;
  }

  // The name is what the certificate is checked against. The test CA comes on top of the system
  // roots, so a rejection under this config is not caused by the test CA being absent.
  TlsConfig Trusting(std::string name = "localhost") {
    TlsConfig cfg;
    cfg.server_name = std::move(name);
    cfg.ca_file = pki_->ca;
    cfg.use_system_roots = true;
    return cfg;
  }

  // Turns the output of openssl x509 into the form of pin_sha256: a line ending in "=AB:CD:..."
  // becomes "abcd...", 64 digits for the 32 bytes of a SHA-256.
  static std::string Fingerprint(const std::string& cert) {
    std::string out = dir_->file("fp.txt");
    // Removes the result of an earlier call. If the command then fails, the line read is empty and
    // so is the returned string, rather than the fingerprint of another certificate.
    std::remove(out.c_str());
    tu::RunCommand({"openssl", "x509", "-in", cert, "-noout", "-fingerprint", "-sha256"}, out);
    std::ifstream in(out);
    std::string line;
    std::getline(in, line);
    std::string hex;
    for (char c : line.substr(line.find('=') + 1))
      if (c != ':') hex.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return hex;
  }

  // Static because the suite setup runs without a fixture object, while each test gets a new one.
  // The certificates are thus shared by the whole suite, but server_ belongs to a single test.
  static inline tu::TempDir* dir_ = nullptr;
  static inline tu::Pki* pki_ = nullptr;
  static inline std::string pki_error_;
  std::unique_ptr<tu::SServer> server_;
};

TEST_F(TlsPeer, VersionsAndAlpnWithTrustedCa) {
  struct Case {
    std::vector<std::string> flags;
    std::string want_version;
  };
  // The server flag pins the version and the client keeps its default range of 1.2 to 1.3, so each
  // case shows that the client can settle on that version. Both sides list h2 first, which makes
  // it the expected choice.
  for (const Case& c : {Case{{"-tls1_3", "-alpn", "h2,http/1.1"}, "TLSv1.3"},
                        Case{{"-tls1_2", "-alpn", "h2,http/1.1"}, "TLSv1.2"}}) {
    int port = StartServer(pki_->good_cert, c.flags);
    auto cfg = Trusting();
    cfg.alpn = {"h2", "http/1.1"};
    auto o = Connect(port, cfg);
    ASSERT_EQ(o.err, nullptr) << base::Text(o.err);
    EXPECT_EQ(o.version, c.want_version);
    EXPECT_EQ(o.alpn, "h2");
    // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
    // reason phrase after the code is left open.
    EXPECT_EQ(o.first_line.rfind("HTTP/1.0 200", 0), 0u) << o.first_line;
  }
}

TEST_F(TlsPeer, IpLiteralVerifiedAgainstIpSan) {
  int port = StartServer(pki_->good_cert, {});
  auto o = Connect(port, Trusting("127.0.0.1"));
  EXPECT_EQ(o.err, nullptr) << base::Text(o.err);
}

TEST_F(TlsPeer, CertificateFailuresClassifyAsCert) {
  struct Case {
    const char* name;
    std::string cert;
    std::string server_name;
    long want_verify;
  };
  // The first two rows reach the same mismatch from both sides: a certificate for another host,
  // and a good certificate asked for under another name. In the last row the issuer is in neither
  // the system roots nor the test CA file.
  const Case cases[] = {
      {"wrong host", pki_->wrong_host_cert, "localhost", X509_V_ERR_HOSTNAME_MISMATCH},
      {"name not in cert", pki_->good_cert, "example.test", X509_V_ERR_HOSTNAME_MISMATCH},
      {"expired", pki_->expired_cert, "localhost", X509_V_ERR_CERT_HAS_EXPIRED},
      {"unknown ca", pki_->unknown_cert, "localhost", X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
  };
  for (const auto& c : cases) {
    int port = StartServer(c.cert, {});
    auto o = Connect(port, Trusting(c.server_name));
    ASSERT_NE(o.err, nullptr) << c.name;
    EXPECT_EQ(Classify(o.err), "cert") << c.name << ": " << base::Text(o.err);
    // The class "cert" alone would not tell an expired certificate from a wrong name. The NetError
    // carries the X509 code, and the null check must stop the test before it is dereferenced.
    auto* ne = base::As<NetError>(o.err);
    ASSERT_NE(ne, nullptr) << c.name;
    EXPECT_EQ(ne->verify_result(), c.want_verify) << c.name << ": " << base::Text(o.err);
  }
}

// The system roots are loaded once and shared; roots a connection adds must
// stay with that connection.
TEST_F(TlsPeer, AddedRootsStayWithTheirConnection) {
  std::ifstream in(pki_->ca);
  std::stringstream ca_pem;
  ca_pem << in.rdbuf();
  TlsConfig system_only;
  system_only.server_name = "localhost";
  TlsConfig with_pem = system_only;
  with_pem.extra_roots_pem = {ca_pem.str()};
  struct Step {
    const char* name;
    TlsConfig cfg;
    bool trusted;
  };
  // The order matters: each step that adds the CA is followed by one with system roots only. If
  // the added root leaked into the shared store, that next step would connect instead of failing.
  // The last step shows that adding the root still works after a rejection.
  const Step steps[] = {
      {"system and CA file", Trusting(), true},
      {"system only, after a CA file", system_only, false},
      {"system and CA text", with_pem, true},
      {"system only, after CA text", system_only, false},
      {"system and CA file again", Trusting(), true},
  };
  for (const auto& step : steps) {
    int port = StartServer(pki_->good_cert, {});
    auto o = Connect(port, step.cfg);
    if (step.trusted) {
      EXPECT_EQ(o.err, nullptr) << step.name << ": " << base::Text(o.err);
      EXPECT_EQ(o.first_line.rfind("HTTP/1.0 200", 0), 0u) << step.name << ": " << o.first_line;
      continue;
    }
    ASSERT_NE(o.err, nullptr) << step.name;
    auto* ne = base::As<NetError>(o.err);
    ASSERT_NE(ne, nullptr) << step.name << ": " << base::Text(o.err);
    EXPECT_EQ(ne->verify_result(), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY) << step.name;
  }
}

// Handshakes on several run-loop threads at once share the one system store
// (first use included) while some of them add a root of their own.
TEST_F(TlsPeer, ConcurrentHandshakesShareTheSystemRoots) {
  constexpr int kClients = 8;
  auto l = TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  auto ctx = WithTimeout(Background(), 20s);
  TlsServerConfig scfg{pki_->good_cert, pki_->key, {"http/1.1"}};
  // The coroutine takes what it needs as parameters, which are copied into its frame. Captures
  // would stay in the lambda object and could be gone when the coroutine resumes.
  auto handshake = [](StreamPtr c, TlsServerConfig scfg, Ctx ctx) -> Task<void> {
    auto s = co_await TlsAccept(ctx, c, scfg);  // a client that rejects us ends it with an alert
    if (s.ok()) co_await (*s)->ShutdownWrite();
  };
  auto serve = [handshake](std::shared_ptr<TcpListener> l, TlsServerConfig scfg, Ctx ctx) -> Task<void> {
    for (int i = 0; i < kClients; ++i) {
      auto c = co_await l->Accept();
      if (!c.ok()) co_return;
      // Each handshake is spawned on its connection's executor, so the accept loop goes straight
      // on to the next client and the handshakes can overlap.
      Spawn((*c)->GetExecutor(), ctx, handshake(*c, scfg, ctx));
    }
  };
  Spawn(ctx, serve(*l, scfg, ctx));
  std::string address = (*l)->Address();
  std::vector<base::Err> results(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    // Odd clients add the test CA and even ones have system roots only. Of the eight, 1, 3, 5 and
    // 7 must connect and 0, 2, 4 and 6 must be rejected, all against the same server certificate.
    TlsConfig cfg = i % 2 ? Trusting() : TlsConfig{.server_name = "localhost"};
    // i and cfg are copied because the loop changes or ends them while the thread runs. The rest
    // is held by reference, which is valid because the threads are joined before the test returns.
    threads.emplace_back([&, i, cfg] {
      auto op = [&]() -> Task<base::Err> {
        auto tcp = co_await DialTcp(ctx, address);
        if (!tcp.ok()) co_return tcp.error();
        auto tls = co_await TlsConnect(ctx, *tcp, cfg);
        co_return tls.ok() ? nullptr : tls.error();
      };
      // Each thread writes only its own element and the vector is never resized meanwhile, so no
      // lock is needed. The joins below make the results visible to the checks.
      results[i] = RunSync(ctx, op());
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kClients; ++i) {
    if (i % 2) {
      EXPECT_EQ(results[i], nullptr) << "client " << i << ": " << base::Text(results[i]);
      continue;
    }
    auto* ne = base::As<NetError>(results[i]);
    ASSERT_NE(ne, nullptr) << "client " << i << ": " << base::Text(results[i]);
    EXPECT_EQ(ne->verify_result(), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY) << "client " << i;
  }
  (*l)->Close();
}

TEST_F(TlsPeer, SkipVerifyAndPinning) {
  int port = StartServer(pki_->unknown_cert, {});
  TlsConfig skip;
  skip.server_name = "localhost";
  skip.insecure_skip_verify = true;
  EXPECT_EQ(Connect(port, skip).err, nullptr);

  port = StartServer(pki_->unknown_cert, {});
  // The certificate's issuer is unknown here, so chain verification would reject it. Success
  // therefore proves that the matching pin replaced that check.
  TlsConfig pinned;
  pinned.server_name = "localhost";
  pinned.pin_sha256 = Fingerprint(pki_->unknown_cert);
  // Guards against a failed openssl run: an empty pin would count as no pin at all, and the
  // connection would test something else.
  ASSERT_EQ(pinned.pin_sha256.size(), 64u);
  std::transform(pinned.pin_sha256.begin(), pinned.pin_sha256.end(), pinned.pin_sha256.begin(), ::toupper);
  EXPECT_EQ(Connect(port, pinned).err, nullptr) << "upper-case pin must match too";

  port = StartServer(pki_->unknown_cert, {});
  // The same config with another certificate's fingerprint must fail, and as a certificate error
  // rather than a general TLS one.
  pinned.pin_sha256 = Fingerprint(pki_->good_cert);
  auto o = Connect(port, pinned);
  ASSERT_NE(o.err, nullptr);
  EXPECT_EQ(Classify(o.err), "cert") << base::Text(o.err);
}

TEST_F(TlsPeer, VersionMismatchIsTls) {
  int port = StartServer(pki_->good_cert, {"-tls1_3"});
  auto cfg = Trusting();
  // The client stops at 1.2 and the server speaks only 1.3, so no common version exists. The CA is
  // trusted, which leaves the version as the reason for the failure.
  cfg.max_version = TlsVersion::Tls12;
  auto o = Connect(port, cfg);
  ASSERT_NE(o.err, nullptr);
  EXPECT_EQ(Classify(o.err), "tls") << base::Text(o.err);
}

TEST_F(TlsPeer, PlainServerEndingHandshakeIsReset) {
  // A TCP peer that closes as soon as the ClientHello arrives.
  auto l = TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  auto closer = [](std::shared_ptr<TcpListener> l) -> Task<base::Err> {
    auto c = co_await l->Accept();
    if (!c.ok()) co_return c.error();
    // A ClientHello is longer than 16 bytes, so part of it is still unread at the close. On Linux,
    // closing a socket with unread data sends RST instead of an orderly FIN.
    std::array<char, 16> buf;
    co_await (*c)->ReadSome(asio::buffer(buf));
    (*c)->Close();
    co_return nullptr;
  };
  Spawn(WithTimeout(Background(), 10s), closer(*l));
  auto o = Connect((*l)->Port(), Trusting());
  ASSERT_NE(o.err, nullptr);
  EXPECT_EQ(Classify(o.err), "reset") << base::Text(o.err);
}

// Accepts one TLS connection and echoes what it reads, `rounds` reads at most of
// up to `chunk` bytes; then ends with close_notify when `close_notify`.
Task<base::Err> TlsEcho(std::shared_ptr<TcpListener> l, TlsServerConfig scfg, Ctx ctx, size_t chunk, int rounds,
                        bool close_notify) {
  auto c = co_await l->Accept();
  if (!c.ok()) co_return c.error();
  auto s = co_await TlsAccept(ctx, *c, scfg);
  if (!s.ok()) co_return s.error();
  std::vector<char> buf(chunk);
  for (int i = 0; i < rounds; ++i) {
    auto n = co_await (*s)->ReadSome(asio::buffer(buf));
    if (!n.ok()) co_return n.error();
    // A read of 0 means the client has ended its sending side. Leaving the loop then lets the
    // server answer with its own close_notify.
    if (*n == 0) break;
    if (auto e = co_await (*s)->Write(asio::buffer(buf.data(), *n))) co_return e;
  }
  if (close_notify) co_return co_await (*s)->ShutdownWrite();
  co_return nullptr;
}

// Our own server and client: a large transfer in both directions at once, then
// close_notify ends the reader cleanly.
TEST_F(TlsPeer, OwnServerFullDuplexAndCloseNotify) {
  auto l = TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  auto ctx = WithTimeout(Background(), 20s);
  TlsServerConfig scfg{pki_->good_cert, pki_->key, {"http/1.1"}};
  Spawn(ctx, TlsEcho(*l, scfg, ctx, 32768, 100000, true));
  std::string payload(3 << 20, '\0');
  // The pattern repeats every 251 bytes, which does not line up with power-of-two buffers or
  // records, so a lost, repeated or swapped block shows up in the comparison.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 131 % 251);
  auto client = [&]() -> Task<base::Result<std::string>> {
    auto tcp = co_await DialTcp(ctx, (*l)->Address());
    if (!tcp.ok()) co_return tcp.error();
    auto cfg = Trusting();
    cfg.alpn = {"h2", "http/1.1"};
    auto tls = co_await TlsConnect(ctx, *tcp, cfg);
    if (!tls.ok()) co_return tls.error();
    // The client prefers h2 but the server accepts only http/1.1, so the result must be the one
    // protocol both share.
    if ((*tls)->Alpn() != "http/1.1") co_return base::New("alpn " + (*tls)->Alpn());
    auto s = *tls;
    auto ex = co_await asio::this_coro::executor;
    // Writer runs beside the reader on the same strand.
    auto writer = [](std::shared_ptr<TlsStream> s, const std::string* p) -> Task<base::Err> {
      // The 3145728 bytes go out as 31 writes of 100000 and a last one of 45728. A full write
      // exceeds the 16384 bytes a TLS record can hold, so it has to be split into at least seven
      // records.
      for (size_t off = 0; off < p->size(); off += 100000) {
        if (auto e = co_await s->Write(asio::buffer(p->data() + off, std::min<size_t>(100000, p->size() - off))))
          co_return e;
      }
      co_return co_await s->ShutdownWrite();
    };
    // Reading must start while the writer is still running. If the client sent everything first,
    // the echoes could fill the buffers, the server would stop in its write and no longer read,
    // and both sides would wait for each other. The payload is passed by pointer and must outlive
    // the writer.
    Spawn(ex, ctx, writer(s, &payload));
    std::string got;
    std::vector<char> buf(65536);
    for (int i = 0; i < 100000; ++i) {
      auto n = co_await s->ReadSome(asio::buffer(buf));
      if (!n.ok()) co_return n.error();
      if (*n == 0) break;
      got.append(buf.data(), *n);
    }
    co_return got;
  };
  auto got = RunSync(ctx, client());
  ASSERT_TRUE(got.ok()) << base::Text(got.error());
  // Compared inside EXPECT_TRUE so that a mismatch prints the size and not megabytes of data.
  EXPECT_TRUE(*got == payload) << "got " << got->size() << " bytes";
}

// Short messages back and forth on an open connection: each reply must come
// back as soon as it is there, never after waiting for more input or for a
// timer (50 round trips with even a 50 ms wait each would take 2.5 s), with
// both ways of reading the network.
TEST_F(TlsPeer, ShortRepliesComeBackAtOnce) {
  for (bool by_record : {true, false}) {
    SCOPED_TRACE(by_record ? "one record at a time" : "whatever is queued");
    auto l = TcpListener::Listen("127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    auto ctx = WithTimeout(Background(), 20s);
    TlsServerConfig scfg{pki_->good_cert, pki_->key, {"http/1.1"}};
    Spawn(ctx, TlsEcho(*l, scfg, ctx, 4096, 1000, false));
    auto client = [&]() -> Task<base::Result<std::chrono::steady_clock::duration>> {
      auto tcp = co_await DialTcp(ctx, (*l)->Address());
      if (!tcp.ok()) co_return tcp.error();
      auto cfg = Trusting();
      cfg.read_by_record = by_record;
      auto tls = co_await TlsConnect(ctx, *tcp, cfg);
      if (!tls.ok()) co_return tls.error();
      // The clock starts after the handshake, so only the 50 round trips count toward the limit.
      auto start = std::chrono::steady_clock::now();
      std::vector<char> buf(4096);
      for (size_t len = 1; len <= 50; ++len) {
        // Length and letter both change with each round ("b", then "cc", then "ddd"), so a
        // leftover from an earlier reply cannot pass for the current one.
        std::string msg(len, static_cast<char>('a' + len % 26));
        if (auto e = co_await (*tls)->Write(asio::buffer(msg))) co_return e;
        std::string got;
        for (int i = 0; i < 100 && got.size() < len; ++i) {
          auto n = co_await (*tls)->ReadSome(asio::buffer(buf));
          if (!n.ok()) co_return n.error();
          if (*n == 0) co_return base::New("closed early");
          got.append(buf.data(), *n);
        }
        if (got != msg) co_return base::New("echo " + got + " for " + msg);
      }
      co_return std::chrono::steady_clock::now() - start;
    };
    auto took = RunSync(ctx, client());
    ASSERT_TRUE(took.ok()) << base::Text(took.error());
    EXPECT_LT(*took, 2500ms);
  }
}

}  // namespace
}  // namespace velkin::net

namespace velkin::net {
namespace {

// How our own TLS server ends a connection after sending its data.
enum class Ending { CloseNotify, TcpCloseOnly, Reset };

// The server sends `first`, waits `pause`, sends `tail` (if any), then ends as
// told; records when the tail went out.
Task<base::Err> SendThenEnd(std::shared_ptr<TcpListener> l, TlsServerConfig scfg, Ctx ctx, const std::string* first,
                            std::chrono::milliseconds pause, std::string tail, Ending ending,
                            std::shared_ptr<std::chrono::steady_clock::time_point> tail_sent) {
  auto c = co_await l->Accept();
  if (!c.ok()) co_return c.error();
  // Kept beside the TLS stream so that the endings below can close the connection underneath it,
  // without going through the TLS layer.
  auto tcp = *c;
  auto s = co_await TlsAccept(ctx, tcp, scfg);
  if (!s.ok()) co_return s.error();
  if (auto e = co_await (*s)->Write(asio::buffer(*first))) co_return e;
  if (!tail.empty()) {
    // Waits without blocking the thread. The pause gives the client time to take in the first part
    // and be waiting in a read when the tail comes. The send time is noted before the write, so
    // the measured delay includes encrypting and sending.
    asio::steady_timer t(co_await asio::this_coro::executor, pause);
    co_await t.async_wait(asio::use_awaitable);
    *tail_sent = std::chrono::steady_clock::now();
    if (auto e = co_await (*s)->Write(asio::buffer(tail))) co_return e;
  }
  switch (ending) {
    case Ending::CloseNotify:
      co_return co_await (*s)->ShutdownWrite();
    case Ending::TcpCloseOnly:
      // Closing the TCP stream directly leaves out close_notify, so after the data the client
      // meets only the end of the TCP stream.
      tcp->Close();
      co_return nullptr;
    case Ending::Reset: {
      // Linger switched on with a time of zero also drops data not yet sent, so the client may not
      // receive all of `first` in this case.
      linger lg{1, 0};  // close() then sends RST
      setsockopt(tcp->socket().native_handle(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      tcp->Close();
      co_return nullptr;
    }
  }
  co_return nullptr;
}

struct Received {
  std::string data;
  base::Err err;  // how reading ended (null: a clean end)
  std::chrono::steady_clock::time_point tail_seen;
};

// Reads until the end of the stream, noting when more than
// `expect_before_tail` bytes had arrived.
Task<base::Result<Received>> ReadToEnd(std::shared_ptr<TlsStream> s, size_t expect_before_tail) {
  // A read error is stored in the result instead of being returned as one, so the caller keeps the
  // data that arrived before it and can check both.
  Received r;
  std::vector<char> buf(65536);
  for (int i = 0; i < 1000000; ++i) {
    auto n = co_await s->ReadSome(asio::buffer(buf));
    if (!n.ok()) {
      r.err = n.error();
      break;
    }
    if (*n == 0) break;
    r.data.append(buf.data(), *n);
    // The comparison is strict: with 4194304 bytes expected, byte 4194305 is the first of the
    // tail. The test for a default time point keeps the first moment, so later reads do not move
    // it.
    if (r.data.size() > expect_before_tail && r.tail_seen == std::chrono::steady_clock::time_point{})
      r.tail_seen = std::chrono::steady_clock::now();
  }
  co_return r;
}

// Direct reads of a bulk transfer: a short tail that follows after a pause
// must come through at once, not wait for bytes that never come.
TEST_F(TlsPeer, LateShortTailAfterBulkTransferArrivesAtOnce) {
  auto l = TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  auto ctx = WithTimeout(Background(), 20s);
  TlsServerConfig scfg{pki_->good_cert, pki_->key, {"http/1.1"}};
  std::string bulk(4 << 20, '\0');
  for (size_t i = 0; i < bulk.size(); ++i) bulk[i] = static_cast<char>(i * 7 % 253);
  // Shared between the test and the spawned server coroutine, so the time point stays alive for
  // whichever finishes last.
  auto tail_sent = std::make_shared<std::chrono::steady_clock::time_point>();
  Spawn(ctx, SendThenEnd(*l, scfg, ctx, &bulk, 300ms, "tail!", Ending::CloseNotify, tail_sent));
  auto client = [&]() -> Task<base::Result<Received>> {
    auto tcp = co_await DialTcp(ctx, (*l)->Address());
    if (!tcp.ok()) co_return tcp.error();
    auto tls = co_await TlsConnect(ctx, *tcp, Trusting());
    if (!tls.ok()) co_return tls.error();
    co_return co_await ReadToEnd(*tls, bulk.size());
  };
  auto got = RunSync(ctx, client());
  ASSERT_TRUE(got.ok()) << base::Text(got.error());
  EXPECT_EQ(got->err, nullptr) << base::Text(got->err);
  EXPECT_TRUE(got->data == bulk + "tail!") << got->data.size() << " bytes";
  // Allow for a busy machine.
  EXPECT_LT(got->tail_seen - *tail_sent, 100ms);
}

// Reading the socket directly after the handshake: the way the peer ends the
// connection still decides the outcome.
TEST_F(TlsPeer, EndOfStreamAfterTheHandshake) {
  struct Case {
    const char* name;
    Ending ending;
    const char* classified;  // nullptr: a clean end of stream
  };
  // An end of TCP without close_notify is expected to count as a clean end, just like close_notify
  // itself. Only the reset must surface as an error.
  for (const Case& c : {Case{"close_notify", Ending::CloseNotify, nullptr},
                        Case{"TCP close without close_notify", Ending::TcpCloseOnly, nullptr},
                        Case{"reset", Ending::Reset, "reset"}}) {
    SCOPED_TRACE(c.name);
    auto l = TcpListener::Listen("127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    auto ctx = WithTimeout(Background(), 20s);
    TlsServerConfig scfg{pki_->good_cert, pki_->key, {"http/1.1"}};
    std::string data(300000, 'd');
    auto unused = std::make_shared<std::chrono::steady_clock::time_point>();
    Spawn(ctx, SendThenEnd(*l, scfg, ctx, &data, 0ms, "", c.ending, unused));
    auto client = [&]() -> Task<base::Result<Received>> {
      auto tcp = co_await DialTcp(ctx, (*l)->Address());
      if (!tcp.ok()) co_return tcp.error();
      auto tls = co_await TlsConnect(ctx, *tcp, Trusting());
      if (!tls.ok()) co_return tls.error();
      co_return co_await ReadToEnd(*tls, data.size());
    };
    auto got = RunSync(ctx, client());
    ASSERT_TRUE(got.ok()) << base::Text(got.error());
    if (c.classified == nullptr) {
      EXPECT_EQ(got->err, nullptr) << base::Text(got->err);
      // Both clean endings must also deliver all 300000 bytes. The reset case checks only the
      // error, since a reset can discard data on its way.
      EXPECT_EQ(got->data.size(), data.size());
    } else {
      ASSERT_NE(got->err, nullptr);
      EXPECT_EQ(Classify(got->err), c.classified) << base::Text(got->err);
    }
  }
}

}  // namespace
}  // namespace velkin::net
