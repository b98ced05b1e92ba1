// The installed Chromium still sends the hello of the reference captures (and so
// ours): a fresh capture from the browser, compared shape by shape. Skipped when
// the browser is not installed.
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

#include "net/browsertls/hello_shape.h"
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

TEST(ChromiumLive, StillSendsTheCapturedHello) {
  if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
  int srv = testkit::ListenLoopback(8);
  ASSERT_GE(srv, 0);
  std::string profile = std::filesystem::path(testkit::WriteTemp("unused", "")).parent_path();
  testkit::Child browser({"/usr/bin/chromium", "--headless", "--disable-gpu", "--no-first-run",
                             "--disable-background-networking", "--disable-component-update", "--disable-sync",
                             "--no-sandbox", "--user-data-dir=" + profile, "--host-resolver-rules=MAP * 127.0.0.1",
                             "https://a.example:" + std::to_string(testkit::PortOf(srv)) + "/"});
  Bytes record = FirstHello(srv, 60000);
  ::close(srv);
  ASSERT_FALSE(record.empty()) << "no hello from the browser";

  testutil::Shape got = testutil::ShapeOf(record);
  testutil::Shape want = testutil::ShapeOf(testutil::LoadFixture().hellos.at(0));
  EXPECT_EQ(got.header, want.header);
  EXPECT_EQ(got.ciphers, want.ciphers);
  EXPECT_EQ(got.first, want.first);
  EXPECT_EQ(got.last, want.last);
  EXPECT_EQ(got.permuted, want.permuted) << "the browser's hello changed: capture it again";
}

}  // namespace
}  // namespace velkin::net::browsertls
