// The HTTP client against servers we did not write (python3 http.server,
// nghttpd, openssl s_server), and failure classes from real network conditions
// inside network namespaces made by the test.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "base/format.h"
#include "net/errors.h"
#include "net/http.h"
#include "net/run.h"
#include "net/tcp.h"
#include "testing/testkit/process.h"
#include "testing/testkit/sockets.h"
#include "testing/testkit/sserver.h"
#include "testing/testkit/tempdir.h"
#include "testing/testkit/testca.h"
#include "net/tls.h"

namespace velkin::net {
namespace {

using namespace std::chrono_literals;
namespace tu = testkit;

// Unlike a partial result, a failure sets only err: status stays 0 and the body stays empty, even
// when the error came after the headers.
struct Fetched {
  base::Err err;
  int status = 0;
  std::string proto, body;
  Headers headers;
};

Fetched Get(const std::string& url, ClientOptions opts = {}, const std::string& method = "GET") {
  auto op = [&]() -> Task<base::Result<Fetched>> {
    Request req;
    req.method = method;
    req.url = url;
    auto r = co_await Do(Background(), req, opts);
    if (!r.ok()) co_return r.error();
    Fetched f;
    f.status = r->status;
    f.proto = r->proto;
    f.headers = r->headers;
    // The cap of 64 MiB is far above the 3 MiB test file, so it does not shorten a body in these
    // tests.
    auto b = co_await r->body->ReadUpTo(64 << 20);
    if (!b.ok()) co_return b.error();
    f.body = *b;
    co_return f;
  };
  auto r = RunSync(WithTimeout(Background(), 30s), op());
  if (!r.ok()) return Fetched{.err = r.error()};
  return *r;
}

// The fixed seed gives the same bytes on every run, so a failure can be repeated.
std::string RandomBytes(size_t n) {
  std::mt19937_64 rng(42);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// The files, the certificates and the large body are made once for the suite and only read by the
// tests, so the tests do not depend on their order.
class Peers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new tu::TempDir();
    pki_ = new tu::Pki();
    std::string why;
    // The reason is kept, not reported here, and SetUp then fails each test with it.
    if (!tu::MakePki(dir_->path(), pki_, &why)) pki_error_ = why;
    std::string docs = dir_->file("docs");
    // Creates docs and docs/sub in one call. Each temporary ofstream below is closed at the end of
    // its statement, so the contents are on disk before a server starts.
    std::filesystem::create_directories(docs + "/sub");
    std::ofstream(docs + "/small.txt") << "hello from the docs\n";
    // 3 MiB is many times the size of one HTTP/2 frame or one socket read, so the body has to be
    // put together from many pieces.
    big_ = RandomBytes(3 << 20);
    std::ofstream(docs + "/big.bin", std::ios::binary) << big_;
    std::ofstream(docs + "/sub/index.html") << "<p>sub</p>";
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete dir_;
  }
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with missing
    // certificates.
    if (!pki_error_.empty()) GTEST_FAIL() << pki_error_;
  }
  // Options that accept the certificates of the test CA. A request made without them must fail
  // verification.
  ClientOptions Trusting() {
    ClientOptions o;
    o.tls.ca_file = pki_->ca;
    return o;
  }
  static inline tu::TempDir* dir_ = nullptr;
  static inline tu::Pki* pki_ = nullptr;
  static inline std::string pki_error_, big_;
};

TEST_F(Peers, PythonHttpServer) {
  int port = tu::PeerPort();
  tu::Child server({"python3", "-m", "http.server", std::to_string(port), "--bind", "127.0.0.1", "--directory",
                    dir_->file("docs")},
                   dir_->file("python.log"));
  // The child starts on its own time, so a request sent before the port answers would be refused.
  ASSERT_TRUE(tu::WaitForPort(port));
  std::string base = "http://127.0.0.1:" + std::to_string(port);

  auto small = Get(base + "/small.txt");
  ASSERT_EQ(small.err, nullptr) << base::Text(small.err);
  EXPECT_EQ(small.status, 200);
  EXPECT_EQ(small.body, "hello from the docs\n");
  // Asked for in lower case here and in mixed case further down: header lookup ignores case. The
  // text with its newline is 20 bytes long.
  EXPECT_EQ(small.headers.Get("content-length"), "20");

  auto big = Get(base + "/big.bin");
  ASSERT_EQ(big.err, nullptr) << base::Text(big.err);
  // Compared with == inside EXPECT_TRUE so that a mismatch prints the size and not 3 MiB of binary
  // data.
  EXPECT_TRUE(big.body == big_) << big.body.size();

  auto missing = Get(base + "/nothing-here");
  ASSERT_EQ(missing.err, nullptr);
  EXPECT_EQ(missing.status, 404);

  // The answer to HEAD declares 3145728 bytes but sends none. A client that trusted the length
  // would wait for them or report a short body.
  auto head = Get(base + "/big.bin", {}, "HEAD");
  ASSERT_EQ(head.err, nullptr);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.headers.Get("Content-Length"), std::to_string(big_.size()));

  // http.server redirects a folder without "/" to the folder with it.
  auto dir_plain = Get(base + "/sub");
  EXPECT_EQ(dir_plain.status, 301);
  ClientOptions follow;
  follow.follow_redirects = true;
  auto dir_followed = Get(base + "/sub", follow);
  ASSERT_EQ(dir_followed.err, nullptr) << base::Text(dir_followed.err);
  EXPECT_EQ(dir_followed.status, 200);
  EXPECT_EQ(dir_followed.body, "<p>sub</p>");
}

TEST_F(Peers, NghttpdOverTls) {
  int port = tu::PeerPort();
  tu::Child server({"nghttpd", "-a", "127.0.0.1", "-d", dir_->file("docs"), std::to_string(port), pki_->key,
                    pki_->good_cert},
                   dir_->file("nghttpd.log"));
  ASSERT_TRUE(tu::WaitForPort(port));
  std::string base = "https://localhost:" + std::to_string(port);

  auto small = Get(base + "/small.txt", Trusting());
  ASSERT_EQ(small.err, nullptr) << base::Text(small.err);
  // No option asks for HTTP/2, so this shows that the client offers it by default and follows the
  // server's choice.
  EXPECT_EQ(small.proto, "HTTP/2");
  EXPECT_EQ(small.status, 200);
  EXPECT_EQ(small.body, "hello from the docs\n");
  EXPECT_EQ(small.headers.Get("Content-Length"), "20");

  auto big = Get(base + "/big.bin", Trusting());
  ASSERT_EQ(big.err, nullptr) << base::Text(big.err);
  EXPECT_TRUE(big.body == big_) << big.body.size();

  auto missing = Get(base + "/nothing-here", Trusting());
  ASSERT_EQ(missing.err, nullptr) << base::Text(missing.err);
  EXPECT_EQ(missing.status, 404);

  auto head = Get(base + "/big.bin", Trusting(), "HEAD");
  ASSERT_EQ(head.err, nullptr) << base::Text(head.err);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");

  // Without the test CA the certificate does not verify.
  auto untrusted = Get(base + "/small.txt");
  ASSERT_NE(untrusted.err, nullptr);
  // The class must tell a certificate problem apart from a general network failure.
  EXPECT_EQ(Classify(untrusted.err), "cert") << base::Text(untrusted.err);
}

// DATA payloads go straight into the reader's buffer when one is waiting;
// buffers smaller than, equal to and larger than nghttpd's 16 KiB frames (and
// than its frame plus header) must all give the body exactly, in order.
TEST_F(Peers, NghttpdBodyReadWithUnevenBuffers) {
  int port = tu::PeerPort();
  tu::Child server({"nghttpd", "-a", "127.0.0.1", "-d", dir_->file("docs"), std::to_string(port), pki_->key,
                    pki_->good_cert},
                   dir_->file("nghttpd-uneven.log"));
  ASSERT_TRUE(tu::WaitForPort(port));
  std::string url = "https://localhost:" + std::to_string(port) + "/big.bin";
  // 16384 is the frame payload and 16393 adds the 9 byte frame header. The neighbours 16383 and
  // 16385 leave one byte over or reach one byte into the next frame, and the tiny sizes split a
  // frame across many reads.
  const size_t sizes[] = {1, 7, 9, 16383, 16384, 16385, 16393, 65536, 300000};
  auto op = [&]() -> Task<base::Result<std::string>> {
    Request req;
    req.url = url;
    auto r = co_await Do(Background(), req, Trusting());
    if (!r.ok()) co_return r.error();
    if (r->proto != "HTTP/2") co_return base::New("proto " + r->proto);
    std::string body;
    // As large as the largest entry in `sizes`, so every requested length fits.
    std::vector<char> buf(300000);
    // The sizes are used in turn, so a large read may follow a tiny one in the middle of a frame.
    // The bound on rounds ends the loop even if the end of the body is never reported.
    for (size_t i = 0; i < 100000; ++i) {
      size_t want = sizes[i % std::size(sizes)];
      auto n = co_await r->body->Read(asio::buffer(buf.data(), want));
      if (!n.ok()) co_return n.error();
      if (*n == 0) break;
      // Checked before the append, because a count above `want` would mean that the reader had
      // written past the space it was given.
      if (*n > want) co_return base::Errorf("read %d bytes into %d", *n, want);
      body.append(buf.data(), *n);
    }
    co_return body;
  };
  auto r = RunSync(WithTimeout(Background(), 30s), op());
  ASSERT_TRUE(r.ok()) << base::Text(r.error());
  EXPECT_TRUE(*r == big_) << r->size() << " bytes";
}

TEST_F(Peers, HttpsOverHttp11WithSServer) {
  // The server accepts just http/1.1, so the client has to fall back from its first offer.
  tu::SServer server(pki_->good_cert, pki_->key, {"-www", "-alpn", "http/1.1"}, dir_->file("s_server.log"));
  ASSERT_NE(server.port(), 0) << server.log();
  int port = server.port();
  // ALPN offers h2 first, the server picks http/1.1; s_server -www answers
  // HTTP/1.0 with a body that ends when the connection does.
  auto r = Get("https://127.0.0.1:" + std::to_string(port) + "/", Trusting());
  ASSERT_EQ(r.err, nullptr) << base::Text(r.err);
  EXPECT_EQ(r.proto, "HTTP/1.0");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("s_server"), std::string::npos) << r.body.substr(0, 200);
}

TEST_F(Peers, NghttpdEchoesUploadAndServesOnCallersStream) {
  int port = tu::PeerPort();
  tu::Child server({"nghttpd", "-a", "127.0.0.1", "--echo-upload", "-d", dir_->file("docs"), std::to_string(port),
                    pki_->key, pki_->good_cert},
                   dir_->file("nghttpd-echo.log"));
  ASSERT_TRUE(tu::WaitForPort(port));
  std::string url = "https://localhost:" + std::to_string(port) + "/small.txt";
  auto op = [&]() -> Task<base::Result<std::string>> {
    Request req;
    req.method = "POST";
    req.url = url;
    // 300000 bytes exceed HTTP/2's default flow control window of 65535, so under that default the
    // upload can finish only if the client waits for window updates and then continues.
    req.body = RandomBytes(300000);
    auto r = co_await Do(Background(), req, Trusting());
    if (!r.ok()) co_return r.error();
    auto echoed = co_await r->body->ReadUpTo(1 << 20);
    if (!echoed.ok()) co_return echoed.error();
    // Reports just the size, since the random bytes would be unreadable in a message.
    if (*echoed != req.body) co_return base::Errorf("echo differs: %d bytes", echoed->size());

    // The caller dials and runs TLS itself, then hands the stream over.
    auto ctx = WithTimeout(Background(), 10s);
    auto tcp = co_await DialTcp(ctx, "127.0.0.1:" + std::to_string(port));
    if (!tcp.ok()) co_return tcp.error();
    TlsConfig tls;
    // The connection goes to an IP address, so the name to verify in the certificate has to be
    // given separately.
    tls.server_name = "localhost";
    tls.ca_file = pki_->ca;
    tls.alpn = {"h2"};
    auto t = co_await TlsConnect(ctx, *tcp, tls);
    if (!t.ok()) co_return t.error();
    Request get;
    get.url = url;
    // DoOnStream is told which protocol to speak, so the flag is taken from what TLS really
    // negotiated. The proto check after it confirms that the flag was followed.
    auto r2 = co_await DoOnStream(ctx, *t, (*t)->Alpn() == "h2", get);
    if (!r2.ok()) co_return r2.error();
    if (r2->proto != "HTTP/2") co_return base::New("proto " + r2->proto);
    co_return co_await r2->body->ReadUpTo(1 << 20);
  };
  auto r = RunSync(WithTimeout(Background(), 30s), op());
  ASSERT_TRUE(r.ok()) << base::Text(r.error());
  EXPECT_EQ(*r, "hello from the docs\n");
}

// A TLS server that picks "h2" and then misbehaves.
TEST_F(Peers, Http2BadPeers) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string_view want_class;
  };
  // The second reply gives its length because its bytes include NULs. It is one frame header with
  // an empty payload, so the stream ends between frames and not inside one: that is a "reset",
  // while text that is no frame is a "network" error.
  const Case cases[] = {
      {"garbage instead of frames", "this is not http/2 at all, just text that goes on and on", "network"},
      {"settings, then the connection ends", std::string("\0\0\0\x04\0\0\0\0\0", 9), "reset"},
  };
  for (const auto& c : cases) {
    auto l = TcpListener::Listen("127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    auto ctx = WithTimeout(Background(), 10s);
    // Takes everything as parameters and captures nothing. Parameters live in the coroutine frame,
    // whereas captures would live in the lambda object, which is gone once this round of the loop
    // ends.
    auto serve = [](std::shared_ptr<TcpListener> l, TlsServerConfig cfg, std::string bytes, Ctx ctx) -> Task<void> {
      auto conn = co_await l->Accept();
      if (!conn.ok()) co_return;
      auto tls = co_await TlsAccept(ctx, *conn, cfg);
      if (!tls.ok()) co_return;
      // 24 bytes is the length of the HTTP/2 client preface. Reading it first means the client has
      // begun to speak HTTP/2 before the bad bytes arrive.
      std::vector<char> preface(24);
      co_await ReadFull(**tls, asio::buffer(preface));
      co_await (*tls)->Write(asio::buffer(bytes));
      co_await (*tls)->ShutdownWrite();
    };
    // The listener is bound before this point, so the client can connect even if the accept has
    // not started yet.
    Spawn(ctx, serve(*l, TlsServerConfig{pki_->good_cert, pki_->key, {"h2"}}, c.bytes, ctx));
    auto got = Get("https://localhost:" + std::to_string((*l)->Port()) + "/", Trusting());
    ASSERT_NE(got.err, nullptr) << c.name;
    EXPECT_EQ(Classify(got.err), c.want_class) << c.name << ": " << base::Text(got.err);
    // The text must name the protocol layer, so that the failure is not mistaken for one from TCP
    // or TLS.
    EXPECT_NE(base::Text(got.err).find("http2"), std::string::npos) << c.name << ": " << base::Text(got.err);
  }
}

// A network namespace that the test creates and removes.
class NetNs {
 public:
  // The process id and the tag keep names apart between parallel runs and between tests in one
  // run.
  explicit NetNs(const std::string& tag) : name_("velkin-net-" + std::to_string(getpid()) + "-" + tag) {
    // A new namespace starts with its loopback down. It is brought up here because the resolver
    // test sends its queries to 127.0.0.1.
    ok_ = tu::RunCommand({"ip", "netns", "add", name_}) == 0 &&
          tu::RunCommand({"ip", "-n", name_, "link", "set", "lo", "up"}) == 0;
  }
  ~NetNs() {
    tu::RunCommand({"ip", "netns", "del", name_});
    // The error_code overload does not throw for file system errors, which matters in a
    // destructor. It also makes a directory that was never created harmless, as most tests set no
    // resolver.
    std::error_code ec;
    std::filesystem::remove_all("/etc/netns/" + name_, ec);
  }
  bool ok() const { return ok_; }
  bool run(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"ip", "-n", name_};
    argv.insert(argv.end(), args.begin(), args.end());
    return tu::RunCommand(argv) == 0;
  }
  // Gives the namespace its own resolv.conf (ip netns exec mounts it).
  bool setResolver(const std::string& text) {
    std::error_code ec;
    std::filesystem::create_directories("/etc/netns/" + name_, ec);
    std::ofstream("/etc/netns/" + name_ + "/resolv.conf") << text;
    return !ec;
  }
  // Runs net_probe inside; returns {class, error text}.
  std::pair<std::string, std::string> probe(const std::string& kind, const std::string& target, int timeout_ms,
                                            const std::string& out) {
    // Some tests reuse one output path for two probes. With the old file removed, a probe that did
    // not run gives an empty class and not the earlier answer.
    std::remove(out.c_str());
    // The exit status is not used, because the outcome is read from the output: the class on the
    // first line, the error text on the second.
    tu::RunCommand({"ip", "netns", "exec", name_, NET_PROBE_PATH, kind, target, std::to_string(timeout_ms)}, out);
    std::ifstream in(out);
    std::string cls, text;
    std::getline(in, cls);
    std::getline(in, text);
    return {cls, text};
  }

 private:
  std::string name_;
  bool ok_ = false;
};

class NetNsClassify : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also skips the test body, so nothing tries to create a namespace without the
    // rights or the tool for it.
    if (!tu::IsRoot()) GTEST_SKIP() << "network namespaces need root";
    if (!tu::HaveProgram("ip")) GTEST_SKIP() << "iproute2 is not installed";
  }
  tu::TempDir dir_;
};

TEST_F(NetNsClassify, BlackHoledAddressTimesOut) {
  NetNs ns("blackhole");
  ASSERT_TRUE(ns.ok());
  // A veth pair whose far end has no address, and a fixed neighbour entry
  // with a hardware address nobody owns: SYNs to 10.203.0.2 leave and vanish.
  ASSERT_TRUE(ns.run({"link", "add", "v0", "type", "veth", "peer", "name", "v1"}));
  ASSERT_TRUE(ns.run({"addr", "add", "10.203.0.1/24", "dev", "v0"}));
  ASSERT_TRUE(ns.run({"link", "set", "v0", "up"}));
  // The far end has to be up as well, or v0 would have no carrier and packets would not leave.
  ASSERT_TRUE(ns.run({"link", "set", "v1", "up"}));
  // The permanent entry answers the address lookup in advance. Without it the kernel would ask by
  // ARP, get no reply and could report the host as unreachable, which is a different failure from
  // a timeout.
  ASSERT_TRUE(ns.run({"neigh", "add", "10.203.0.2", "lladdr", "02:00:5e:00:53:01", "dev", "v0", "nud", "permanent"}));
  auto start = Clock::now();
  auto [cls, text] = ns.probe("dial", "10.203.0.2:80", 300, dir_.file("out"));
  EXPECT_EQ(cls, "timeout") << text;
  EXPECT_LT(Clock::now() - start, 10s);
  // The same black hole through the HTTP client: the class must survive the extra layer.
  auto [hcls, htext] = ns.probe("get", "http://10.203.0.2/", 300, dir_.file("out"));
  EXPECT_EQ(hcls, "timeout") << htext;
}

TEST_F(NetNsClassify, LookupTimesOutAgainstSilentResolver) {
  NetNs ns("silentdns");
  ASSERT_TRUE(ns.ok());
  // The resolver sits behind the same black hole: queries leave and vanish.
  ASSERT_TRUE(ns.run({"link", "add", "v0", "type", "veth", "peer", "name", "v1"}));
  ASSERT_TRUE(ns.run({"addr", "add", "10.203.0.1/24", "dev", "v0"}));
  ASSERT_TRUE(ns.run({"link", "set", "v0", "up"}));
  ASSERT_TRUE(ns.run({"link", "set", "v1", "up"}));
  ASSERT_TRUE(ns.run({"neigh", "add", "10.203.0.2", "lladdr", "02:00:5e:00:53:01", "dev", "v0", "nud", "permanent"}));
  // Left to itself, the resolver would try twice for 5 s each. The probe's limit of 300 ms has to
  // cut that short.
  ASSERT_TRUE(ns.setResolver("nameserver 10.203.0.2\noptions timeout:5 attempts:2\n"));
  auto start = Clock::now();
  auto [cls, text] = ns.probe("lookup", "velkin-missing-host.test", 300, dir_.file("out"));
  // A lookup that runs out of time still counts as "dns" and not as "timeout". Just the text shows
  // that time was the cause.
  EXPECT_EQ(cls, "dns") << text;
  EXPECT_NE(text.find("timed out"), std::string::npos) << text;
  // Far less than the resolver's own 10 seconds.
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST_F(NetNsClassify, NoRouteIsOffline) {
  NetNs ns("noroute");
  ASSERT_TRUE(ns.ok());
  // The namespace has nothing but loopback, so the connect fails at once for lack of a route. The
  // limit of 2000 ms leaves room for that error to come before a timeout.
  auto [cls, text] = ns.probe("dial", "10.203.0.2:80", 2000, dir_.file("out"));
  EXPECT_EQ(cls, "offline") << text;
  // The IPv6 address checks that the other address family gives the same class, this time through
  // the HTTP client.
  auto [v6, v6text] = ns.probe("get", "http://[2001:db8::1]:80/", 2000, dir_.file("out"));
  EXPECT_EQ(v6, "offline") << v6text;
}

TEST_F(NetNsClassify, FailedLookupIsDns) {
  NetNs ns("dns");
  ASSERT_TRUE(ns.ok());
  // The namespace's resolver is its own loopback, where nothing answers.
  ASSERT_TRUE(ns.setResolver("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n"));
  // One attempt of one second fits well inside the 5000 ms given to the probe, so the lookup fails
  // by itself before the request's limit.
  auto [cls, text] = ns.probe("get", "http://velkin-missing-host.test/", 5000, dir_.file("out"));
  EXPECT_EQ(cls, "dns") << text;
}

}  // namespace
}  // namespace velkin::net
