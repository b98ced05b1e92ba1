// The installed browsers still send the hellos (and Chromium the HTTP/2 preface)
// of the reference captures, and so ours: fresh captures from each browser,
// compared shape by shape. Skipped for a browser that is not installed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "net/browsertls/h2_shape.h"
#include "net/browsertls/hello_shape.h"
#include "testing/testkit/eventually.h"
#include "testing/testkit/testca.h"
#include "testing/testkit/process.h"
#include "testing/testkit/sockets.h"
#include "testing/testkit/tempdir.h"

namespace velkin::net::browsertls {
namespace {

// Waits up to `ms` for the first ClientHello record on any connection to `srv`.
// The browser may open connections it closes unused (preconnects, probes), and a
// loaded machine can take many seconds to start it, so every connection is
// watched until one carries a whole handshake record; empty on timeout.
Bytes FirstHello(int srv, int ms) {
  struct Conn {
    int fd;
    Bytes in;
  };
  std::vector<Conn> conns;
  Bytes hello;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (hello.empty() && std::chrono::steady_clock::now() < end && conns.size() < 64) {
    std::vector<pollfd> fds{{srv, POLLIN, 0}};
    for (const auto& c : conns) fds.push_back({c.fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (size_t i = conns.size(); i-- > 0;) {
      if (!(fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      Conn& c = conns[i];
      uint8_t buf[4096];
      ssize_t n = read(c.fd, buf, sizeof buf);
      if (n > 0) c.in.insert(c.in.end(), buf, buf + n);
      size_t need = c.in.size() >= 5 ? 5 + (size_t{c.in[3]} << 8 | c.in[4]) : SIZE_MAX;
      if (c.in.size() >= need && c.in[0] == 0x16 && need > 5 && c.in[5] == 0x01) {
        hello.assign(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(need));
        break;
      }
      if (n <= 0 || (c.in.size() >= need)) {  // closed, or a record that is not a hello
        ::close(c.fd);
        conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    if (hello.empty() && (fds[0].revents & POLLIN)) {
      int fd = accept(srv, nullptr, nullptr);
      if (fd >= 0) conns.push_back({fd, {}});
    }
  }
  for (const auto& c : conns) ::close(c.fd);
  return hello;
}

// The browser, headless with a fresh profile, sent to `url` with every name mapped to
// loopback.
std::vector<std::string> BrowserArgs(const std::string& profile, const std::string& url) {
  return {"/usr/bin/chromium", "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
          "--disable-component-update", "--disable-sync", "--no-sandbox", "--ignore-certificate-errors",
          "--user-data-dir=" + profile, "--host-resolver-rules=MAP * 127.0.0.1", url};
}

// With AES-NI hidden from its TLS library (OPENSSL_ia32cap masks the CPUID bit),
// the browser sends the captures' hello for a CPU without AES.
TEST(ChromiumLive, StillSendsTheCapturedHello) {
  if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
  testutil::Fixture fixture = testutil::LoadFixture();
  struct Case {
    const char* name;
    std::vector<std::string> env;
    const Bytes& reference;
  };
  const Case cases[] = {
      {"with AES", {}, fixture.hellos.at(0)},
      {"without AES", {"OPENSSL_ia32cap=~0x200000000000000"}, fixture.noAes.at(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int srv = testkit::ListenLoopback(8);
    ASSERT_GE(srv, 0);
    testkit::TempDir profile;
    std::vector<std::string> argv = {"/usr/bin/env"};
    argv.insert(argv.end(), c.env.begin(), c.env.end());
    for (auto& a : BrowserArgs(profile.path(), "https://a.example:" + std::to_string(testkit::PortOf(srv)) + "/")) {
      argv.push_back(a);
    }
    testkit::Child browser(argv);
    Bytes record = FirstHello(srv, 60000);
    ::close(srv);
    ASSERT_FALSE(record.empty()) << "no hello from the browser";

    testutil::Shape got = testutil::ShapeOf(record);
    testutil::Shape want = testutil::ShapeOf(c.reference);
    EXPECT_EQ(got.header, want.header);
    EXPECT_EQ(got.ciphers, want.ciphers);
    EXPECT_EQ(got.first, want.first);
    EXPECT_EQ(got.last, want.last);
    EXPECT_EQ(got.permuted, want.permuted) << "the browser's hello changed: capture it again";
    EXPECT_EQ(got.echAead, want.echAead);
  }
}

TEST(ChromiumLive, StillSendsTheCapturedHttp2Preface) {
  if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
  testkit::TempDir dir;
  testkit::Pem ca = testkit::MakeCa(testkit::KeyKind::EcdsaP256, "Live Root");
  testkit::Pem leaf = testkit::MakeLeaf(ca, testkit::KeyKind::EcdsaP256, {"a.example"});
  std::string docroot = std::filesystem::path(dir.write("index.html", "hello")).parent_path();
  int port = testkit::PeerPort();
  testkit::Child server({"nghttpd", "-v", "-a", "127.0.0.1", "-d", docroot, std::to_string(port),
                         dir.write("key.pem", leaf.key), dir.write("cert.pem", leaf.cert)},
                        dir.file("nghttpd.log"));
  int probe = testkit::ConnectLoopback(port, std::chrono::milliseconds(5000));
  ASSERT_GE(probe, 0);
  ::close(probe);
  testkit::Child browser(BrowserArgs(dir.path() + "/profile", "https://a.example:" + std::to_string(port) + "/"));
  std::vector<std::string> got;
  testkit::Eventually(
      [&] {
        got = testutil::H2PrefaceShape(testkit::ReadFile(dir.file("nghttpd.log")));
        return !got.empty();
      },
      std::chrono::seconds(60));
  std::vector<std::string> want =
      testutil::H2PrefaceShape(testkit::ReadFile("net/browsertls/testdata/chromium_h2_nghttpd.txt"));
  EXPECT_EQ(got, want) << "the browser's HTTP/2 preface changed: capture it again";
}

// A fresh Firefox profile that resolves a.example to loopback and starts none of
// the browser's background services (updates, telemetry, safe browsing, captive
// portal and connectivity checks), so its only connection is the test's.
constexpr const char* kFirefoxPrefs = R"(user_pref("network.dns.localDomains", "a.example");
user_pref("network.captive-portal-service.enabled", false);
user_pref("network.connectivity-service.enabled", false);
user_pref("app.normandy.enabled", false);
user_pref("app.update.enabled", false);
user_pref("browser.safebrowsing.malware.enabled", false);
user_pref("browser.safebrowsing.phishing.enabled", false);
user_pref("browser.safebrowsing.downloads.enabled", false);
user_pref("toolkit.telemetry.enabled", false);
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("datareporting.healthreport.uploadEnabled", false);
user_pref("extensions.update.enabled", false);
user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("network.prefetch-next", false);
user_pref("network.dns.disablePrefetch", true);
user_pref("network.http.speculative-parallel-limit", 0);
)";

TEST(FirefoxLive, StillSendsTheCapturedHello) {
  if (!std::filesystem::exists("/usr/bin/firefox-esr")) GTEST_SKIP() << "firefox-esr is not installed";
  int srv = testkit::ListenLoopback(8);
  ASSERT_GE(srv, 0);
  testkit::TempDir profile;
  profile.write("user.js", kFirefoxPrefs);
  // The first connection's hello is the one to compare: when a connection fails the
  // browser retries with a smaller hello (without compress_certificate).
  testkit::Child browser({"/usr/bin/firefox-esr", "--headless", "--no-remote", "--profile", profile.path(),
                          "https://a.example:" + std::to_string(testkit::PortOf(srv)) + "/"});
  Bytes record = FirstHello(srv, 60000);
  ::close(srv);
  ASSERT_FALSE(record.empty()) << "no hello from the browser";

  testutil::Shape got = testutil::ShapeOf(record);
  testutil::Shape want = testutil::ShapeOf(testutil::LoadFixture(testutil::kFirefoxCaptures).hellos.at(0));
  EXPECT_EQ(got.header, want.header);
  EXPECT_EQ(got.ciphers, want.ciphers);
  EXPECT_EQ(got.order, want.order);
  EXPECT_EQ(got.permuted, want.permuted) << "the browser's hello changed: capture it again";
  EXPECT_EQ(got.echPayload, want.echPayload);
}

}  // namespace
}  // namespace velkin::net::browsertls
