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
#include <filesystem>

#include "net/browsertls/hello_shape.h"
#include "testing/testkit/process.h"
#include "testing/testkit/sockets.h"
#include "testing/testkit/tempdir.h"

namespace velkin::net::browsertls {
namespace {

// Reads one whole TLS record from `fd` within `ms`; empty on failure.
Bytes ReadRecord(int fd, int ms) {
  Bytes in;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (in.size() >= 5 && in.size() >= 5 + (size_t{in[3]} << 8 | in[4])) {
      in.resize(5 + (size_t{in[3]} << 8 | in[4]));
      return in;
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    uint8_t buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    in.insert(in.end(), buf, buf + n);
  }
  return {};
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
  Bytes record;
  pollfd p{srv, POLLIN, 0};
  if (poll(&p, 1, 30000) > 0) {
    int fd = accept(srv, nullptr, nullptr);
    record = ReadRecord(fd, 10000);
    ::close(fd);
  }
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
