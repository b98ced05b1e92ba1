// Downloads against a local HTTPS subscription server (and openssl s_server for a
// TLS 1.2-only peer), all on loopback with a test CA made by the test.
#include "engine/sub/fetch.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/format.h"
#include "engine/sub/download.h"
#include "engine/sub/errors.h"
#include "net/run.h"
#include "testing/testkit/eventually.h"
#include "testing/testkit/process.h"
#include "testing/testkit/sockets.h"
#include "testing/testkit/sserver.h"
#include "testing/testkit/tempdir.h"
#include "testing/testkit/testca.h"
#include "testing/ports/ports.h"
#include "testing/subserver/subserver.h"

namespace velkin::sub {
namespace {

namespace tu = testkit;
using std::chrono::milliseconds;
using testing::SubServer;

// A link the parser accepts, so a body made of it yields exactly one server.
constexpr const char* kLink = "hy2://pass@198.51.100.7:443?sni=a.example#Frankfurt";

// Fixture whose certificates are made once for the suite, while each test starts the servers it
// needs.
class Fetching : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new tu::TempDir();
    pki_ = new tu::Pki();
    std::string why;
    // The reason is kept rather than reported here, so that SetUp can fail each test with it
    // before the certificates are used.
    if (!tu::MakePki(dir_->path(), pki_, &why)) pkiError_ = why;
    std::ifstream in(pki_->ca);
    caPEM_ = std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete dir_;
  }
  void SetUp() override {
    if (!pkiError_.empty()) GTEST_FAIL() << pkiError_;
  }

  static std::unique_ptr<SubServer> server() {
    auto s = SubServer::Start(pki_->good_cert, pki_->good_key);
    EXPECT_TRUE(s.ok()) << base::Text(s.error());
    return std::move(*s);
  }
  // Trusts the test CA alone; with the system store off, results do not depend on the certificates
  // installed on the machine.
  static FetchTrust trust() { return FetchTrust{{caPEM_}, false}; }
  static std::string url(const SubServer& s, const std::string& path, const char* host = "localhost") {
    return base::Sprintf("https://%s:%d%s", host, s.port(), path);
  }
  static base::Result<FetchResult> fetch(const std::string& u, std::vector<std::string> mirrors = {},
                                         milliseconds timeout = milliseconds(5000), std::string hwid = "dev-1") {
    // The 30 s limit bounds the whole call, mirrors included, while `timeout` applies to each
    // single attempt.
    auto ctx = net::WithTimeout(net::Background(), std::chrono::seconds(30));
    return net::RunSync(ctx, FetchWithMirrors(ctx, u, std::move(mirrors), "VelkinVPN/1.0 (linux; 12)", hwid, {},
                                              timeout, trust()));
  }
  // Turns a result into one comparable string, so a failed expectation prints the code that came
  // instead, or the text of an error of the wrong type.
  static std::string code(const base::Result<FetchResult>& r) {
    if (r.ok()) return "ok";
    const FetchError* fe = base::As<FetchError>(r.error());
    return fe ? fe->Code() : "not a FetchError: " + base::Text(r.error());
  }

  static inline tu::TempDir* dir_ = nullptr;
  static inline tu::Pki* pki_ = nullptr;
  static inline std::string pkiError_, caPEM_;
};

TEST_F(Fetching, DownloadSendsTheHeadersAndCollectsTheAnswer) {
  auto s = server();
  // The two spellings of X-Twice fall together once lower-cased, which checks that the first value
  // wins.
  s->route("/s/tok", {200, {{"Subscription-Userinfo", "upload=1"}, {"X-Twice", "first"}, {"x-twice", "second"}},
                      kLink});
  auto r = fetch(url(*s, "/s/tok?x=1"));
  ASSERT_TRUE(r.ok()) << base::Text(r.error());
  EXPECT_EQ(r->Status, 200);
  EXPECT_EQ(r->Body, kLink);
  EXPECT_EQ(r->Header["subscription-userinfo"], "upload=1");
  EXPECT_EQ(r->Header["x-twice"], "first");
  auto seen = s->requests();
  ASSERT_EQ(seen.size(), 1u);  // the browser-like attempt succeeded: no fallback
  EXPECT_EQ(seen[0].target, "/s/tok?x=1");
  EXPECT_EQ(seen[0].headers["user-agent"], "VelkinVPN/1.0 (linux; 12)");
  EXPECT_EQ(seen[0].headers["x-hwid"], "dev-1");
  EXPECT_EQ(seen[0].headers["accept"], "*/*");

  // An empty device id must leave the header out altogether, not send it empty.
  ASSERT_TRUE(fetch(url(*s, "/s/tok"), {}, milliseconds(5000), "").ok());
  EXPECT_EQ(s->requests().back().headers.count("x-hwid"), 0u);
}

TEST_F(Fetching, StatusCodesAndMirrors) {
  auto main = server();
  auto mirror = server();
  mirror->route("/s/tok", {200, {}, kLink});

  main->route("/s/tok", {404, {}, "gone"});
  auto r = fetch(url(*main, "/s/tok"), {url(*mirror, "/elsewhere", "127.0.0.1")});
  EXPECT_EQ(code(r), "http_404");
  EXPECT_NE(base::Text(r.error()).find("http 404"), std::string::npos);
  // Counted under /s/tok because a mirror is asked for the main link's path, never for its own
  // /elsewhere.
  EXPECT_EQ(mirror->hits("/s/tok"), 0u);
  EXPECT_EQ(main->hits("/s/tok"), 1u);  // an answer is never retried by the plain client

  // A 503 goes on to the mirrors; a mirror given as a full URL gives only its
  // scheme and host. Mirrors that do not parse or have no host are skipped.
  main->route("/s/tok", {503, {}, "busy"});
  r = fetch(url(*main, "/s/tok"), {"::bad", "https://", url(*mirror, "/elsewhere?q=1", "127.0.0.1")});
  ASSERT_TRUE(r.ok()) << code(r);
  EXPECT_EQ(r->Body, kLink);
  EXPECT_EQ(mirror->hits("/s/tok"), 1u);

  // Now both servers fail, and the main address's 503 must be reported rather than the mirror's
  // 429.
  mirror->route("/s/tok", {429, {}, ""});
  EXPECT_EQ(code(fetch(url(*main, "/s/tok"), {url(*mirror, "/", "127.0.0.1")})), "http_5xx");

  // The 302 carries a Location but still ends as "http_other": the browser path does not follow
  // it, and an HTTP answer keeps the plain client from trying.
  const std::pair<int, const char*> codes[] = {{401, "http_401"}, {403, "http_403"}, {429, "http_429"},
                                               {302, "http_other"}, {204, "http_other"}, {500, "http_5xx"}};
  for (auto [status, want] : codes) {
    main->route("/s/tok", {status, {{"Location", "/s/other"}}, ""});
    EXPECT_EQ(code(fetch(url(*main, "/s/tok"))), want) << status;
  }
}

TEST_F(Fetching, BodyLimit) {
  auto s = server();
  // The two routes sit on either side of the limit: 4194304 bytes pass and 4194305 do not.
  s->route("/exact", {200, {}, std::string(kMaxBodyBytes, 'a')});
  s->route("/over", {200, {}, std::string(kMaxBodyBytes + 1, 'a')});
  auto exact = fetch(url(*s, "/exact"));
  ASSERT_TRUE(exact.ok()) << code(exact);
  EXPECT_EQ(exact->Body.size(), kMaxBodyBytes);
  auto over = fetch(url(*s, "/over"));
  EXPECT_EQ(code(over), "too_large");
  EXPECT_EQ(base::Text(over.error()), "too_large: body over 4194304 bytes");
  // An oversized body counts as an answer, so the plain client must not download it a second time.
  EXPECT_EQ(s->hits("/over"), 1u);
}

TEST_F(Fetching, NetworkFailuresAreClassified) {
  int closed = velkin::testing::PeerPort();
  EXPECT_EQ(code(fetch(base::Sprintf("https://127.0.0.1:%d/s/x", closed))), "refused");

  auto s = server();
  s->route("/hang", {200, {}, "", true});
  s->route("/reset", {200, {}, "", false, true});
  // Each of the two attempts waits its own 300 ms, so this call takes about 600 ms.
  auto slow = fetch(url(*s, "/hang"), {}, milliseconds(300));
  EXPECT_EQ(code(slow), "timeout");
  EXPECT_EQ(s->hits("/hang"), 2u);  // the plain client tried too
  EXPECT_EQ(code(fetch(url(*s, "/reset"))), "reset");

  // Only the CA's "localhost" and 127.0.0.1 are in the certificate.
  static net::DialFunc plainTcp = net::TcpDialer({});
  // Ignores the address it is asked for and connects to the local server, so wrong.example needs
  // no DNS lookup and the certificate's name check is what fails.
  net::DialFunc toServer = [port = s->port()](net::Ctx ctx, std::string network, std::string) {
    return plainTcp(std::move(ctx), std::move(network), base::Sprintf("127.0.0.1:%d", port));
  };
  auto ctx = net::WithTimeout(net::Background(), std::chrono::seconds(30));
  auto wrongName = net::RunSync(
      ctx, Fetch(ctx, "https://wrong.example:443/hang", "ua", "", toServer, milliseconds(3000), trust()));
  EXPECT_EQ(code(wrongName), "cert");

  // These URLs are rejected before any attempt is made, so no server is needed.
  EXPECT_EQ(code(fetch("ftp://localhost/x")), "bad_url");
  EXPECT_EQ(code(fetch("https:///x")), "bad_url");
  EXPECT_EQ(base::Text(fetch("nonsense").error()), "bad_url: invalid subscription url");
}

TEST_F(Fetching, TlsTwelveOnlyServerIsServedByThePlainClient) {
  if (!tu::HaveProgram("openssl")) GTEST_SKIP() << "openssl not installed";
  tu::TempDir www;
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // server starts.
  std::ofstream(www.file("sub.txt")) << kLink;
  // The browser-like client speaks only TLS 1.3, so its handshake fails against this server and
  // the body can only come from the fallback.
  tu::SServer server(pki_->good_cert, pki_->good_key, {"-WWW", "-tls1_2"}, www.file("server.log"), www.path());
  ASSERT_NE(server.port(), 0) << server.log();
  auto r = fetch(base::Sprintf("https://localhost:%d/sub.txt", server.port()));
  ASSERT_TRUE(r.ok()) << code(r) << " " << base::Text(r.error());
  EXPECT_EQ(r->Body, kLink);
}

// The browser path speaks HTTP/2 as the browser does (its connection window and the
// priority on HEADERS, as nghttpd -v reports them), not the plain client's preface.
TEST_F(Fetching, BrowserPathSpeaksHttp2InTheBrowsersShape) {
  if (!tu::HaveProgram("nghttpd")) GTEST_SKIP() << "nghttpd not installed";
  tu::TempDir www;
  std::ofstream(www.file("sub.txt")) << kLink;
  int port = velkin::testing::PeerPort();
  tu::Child server({"nghttpd", "-v", "-a", "127.0.0.1", "-d", www.path(), std::to_string(port), pki_->good_key,
                    pki_->good_cert},
                   www.file("nghttpd.log"));
  // The child process needs a moment to start listening; fetching earlier could be refused.
  ASSERT_TRUE(tu::WaitForPort(port));
  auto r = fetch(base::Sprintf("https://localhost:%d/sub.txt", port));
  ASSERT_TRUE(r.ok()) << code(r) << " " << base::Text(r.error());
  EXPECT_EQ(r->Body, kLink);
  std::string log;
  // Another process writes the log, so the lines may appear after the fetch has returned.
  tu::Eventually([&] {
    log = tu::ReadFile(www.file("nghttpd.log"));
    return log.find("recv HEADERS frame") != std::string::npos;
  });
  // HTTP/2 connections start with a window of 65535 bytes; adding 15663105 gives 15728640, which
  // is 15 MiB.
  EXPECT_NE(log.find("(window_size_increment=15663105)"), std::string::npos) << log;
  EXPECT_NE(log.find("(padlen=0, dep_stream_id=0, weight=256, exclusive=1)"), std::string::npos) << log;
}

TEST_F(Fetching, DownloadParsesAndFallsBackFromTheTunnel) {
  auto s = server();
  s->route("/s/tok", {200, {{"profile-title", "Mine"}}, kLink});
  s->route("/s/page", {200, {}, "<!DOCTYPE html><html><body>login</body></html>"});
  auto ctx = net::WithTimeout(net::Background(), std::chrono::seconds(30));
  int tunnelCalls = 0;
  // Stands in for a tunnel whose dial fails at once and counts the calls, to prove that the tunnel
  // was tried before the direct download.
  net::DialFunc brokenTunnel = [&tunnelCalls](net::Ctx, std::string, std::string)
      -> net::Task<base::Result<net::StreamPtr>> {
    ++tunnelCalls;
    co_return base::New("tunnel is down");
  };
  auto d = net::RunSync(ctx, Download(ctx, url(*s, "/s/tok"), {}, "ua", "id", brokenTunnel, trust()));
  ASSERT_TRUE(d.ok()) << base::Text(d.error());
  // A lower bound, because the browser-like and the plain client each dial through the tunnel
  // before it is given up.
  EXPECT_GE(tunnelCalls, 1);
  ASSERT_EQ(d->profile.Servers.size(), 1u);
  EXPECT_EQ(d->profile.Meta.Title, "Mine");
  EXPECT_EQ(d->fetch.Body, kLink);

  // The page arrives with status 200, so the download itself succeeds and the error must be the
  // parser's, not a FetchError.
  auto html = net::RunSync(ctx, Download(ctx, url(*s, "/s/page"), {}, "ua", "id", {}, trust()));
  ASSERT_FALSE(html.ok());
  EXPECT_TRUE(base::Is(html.error(), ErrHTML));
}

}  // namespace
}  // namespace velkin::sub
