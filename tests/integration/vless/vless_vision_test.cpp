// The Vision flow end to end: curl through the core over REALITY + Vision to
// a TLS site (the switch to direct copy in both directions) and to a plain
// HTTP site (no switch), and our outbound against each fault of the server.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "tests/integration/vless/rig.h"

namespace velkin::proxy {
namespace {

using namespace velkin::proxy::testing;
using base::Sprintf;
using velkin::testing::vless::Faults;
using velkin::testing::vless::ServerConfig;

constexpr const char* kVision = "xtls-rprx-vision";

TEST(VlessVision, InnerTls13SwitchesBothDirectionsToDirectCopy) {
  RealityRig rig;
  ASSERT_TRUE(rig.server);
  std::string body(3 << 20, 'v');
  for (size_t i = 0; i < body.size(); i += 997) body[i] = char('a' + i % 26);
  rig.dir.write("big.bin", body);
  SServer https(rig.pki.good_cert, rig.pki.good_key, {"-WWW", "-tls1_3"}, rig.dir.file("https.log"), rig.dir.path());
  ASSERT_GT(https.port(), 0) << https.log();
  auto core = CoreWith(RealityOutbound("vl", rig.server->port(), rig.publicKey, "", "chrome", kVision));
  ASSERT_TRUE(core);
  auto r = RunShell(Sprintf("curl -s --max-time 20 --socks5-hostname 127.0.0.1:%d --cacert %s https://localhost:%d/big.bin",
                            core->inboundPort("in"), rig.pki.ca, https.port()));
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out == body) << r.out.size() << " bytes";
  EXPECT_EQ(rig.counters().visionRequests, 1u);
  EXPECT_EQ(rig.counters().directUp, 1u);    // our client switched
  EXPECT_EQ(rig.counters().directDown, 1u);  // the server did
}

TEST(VlessVision, InnerPlainHttpStaysInsideTls) {
  RealityRig rig;
  ASSERT_TRUE(rig.server);
  std::string body = std::string(300000, 'p') + "end";
  rig.dir.write("f.txt", body);
  int port = PeerPort();
  Child web({"python3", "-m", "http.server", "--bind", "127.0.0.1", std::to_string(port), "--directory", rig.dir.path()});
  ASSERT_TRUE(WaitForPort(port));
  auto core = CoreWith(RealityOutbound("vl", rig.server->port(), rig.publicKey, "", "chrome", kVision));
  ASSERT_TRUE(core);
  auto r = RunShell(Sprintf("curl -s --max-time 20 --socks5-hostname 127.0.0.1:%d http://127.0.0.1:%d/f.txt",
                            core->inboundPort("in"), port));
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out == body) << r.out.size() << " bytes";
  EXPECT_EQ(rig.counters().visionRequests, 1u);
  EXPECT_EQ(rig.counters().directUp, 0u);
  EXPECT_EQ(rig.counters().directDown, 0u);
}

// A raw TCP echo behind Vision: bytes of every size come back exactly, and
// UDP goes without the flow (but never to port 443).
TEST(VlessVision, EchoAndUdpUnderVision) {
  RealityRig rig;
  ASSERT_TRUE(rig.server);
  EchoServer echo;
  UdpEcho udp;
  auto core = CoreWith(RealityOutbound("vl", rig.server->port(), rig.publicKey, "", "chrome", kVision));
  ASSERT_TRUE(core);
  for (size_t n : {size_t{1}, size_t{5000}, size_t{2} << 20}) {
    int fd = Socks5Connect(core->inboundPort("in"), "127.0.0.1", echo.port());
    ASSERT_GE(fd, 0);
    SetTimeout(fd, std::chrono::seconds(10));
    EXPECT_TRUE(Echoes(fd, n)) << n;
    close(fd);
  }
  EXPECT_EQ(Socks5UdpRoundTrip(core->inboundPort("in"), udp.port(), "datagram"), "datagram");
  EXPECT_EQ(rig.counters().visionRequests, 3u);  // the UDP request carried no flow
  EXPECT_EQ(rig.counters().requests, 4u);
  // QUIC's port is not carried under Vision: nothing reaches the server.
  EXPECT_NE(Socks5UdpRoundTrip(core->inboundPort("in"), 443, "quic?"), "quic?");
  EXPECT_EQ(rig.counters().requests, 4u);
}

// A destination that speaks first (a mail server's banner): the client sends
// nothing, so the request goes with an empty padded frame after a short wait.
TEST(VlessVision, ServerSpeaksFirst) {
  RealityRig rig;
  ASSERT_TRUE(rig.server);
  int lfd = ListenLoopback();
  ASSERT_GE(lfd, 0);
  std::thread banner([&] {
    int c = accept(lfd, nullptr, nullptr);
    if (c < 0) return;
    WriteAll(c, "220 banner\r\n");
    ReadUpTo(c, 64);
    close(c);
  });
  auto core = CoreWith(RealityOutbound("vl", rig.server->port(), rig.publicKey, "", "chrome", kVision));
  ASSERT_TRUE(core);
  auto fd = core->dial("vl", Sprintf("127.0.0.1:%d", PortOf(lfd)));
  ASSERT_TRUE(fd.ok()) << base::Text(fd.error());
  SetTimeout(*fd, std::chrono::seconds(5));
  EXPECT_EQ(ReadUpTo(*fd, 12), "220 banner\r\n");
  WriteAll(*fd, "QUIT\r\n");
  close(*fd);
  banner.join();
  close(lfd);
  EXPECT_EQ(rig.counters().visionRequests, 1u);
}

// Each fault of the server ends the connection cleanly within the limits:
// the SOCKS client gets no bytes and a closed connection, the core runs on.
TEST(VlessVision, ServerFaultsEndTheConnection) {
  struct Case {
    const char* name;
    Faults faults;
    bool vision;
  } cases[] = {
      {"truncated handshake", {.truncatedHandshake = true}, false},
      {"response of another version", {.badResponseVersion = true}, false},
      {"garbage for a response", {.garbageResponse = true}, false},
      {"oversized Vision frame", {.oversizedFrame = true}, true},
      {"padding past the frame", {.paddingPastFrame = true}, true},
      {"stall after the handshake", {.stallAfterHandshake = true}, false},
  };
  RealityRig rig;
  ASSERT_TRUE(rig.server);
  EchoServer echo;
  auto core = CoreWith(RealityOutbound("plain", rig.server->port(), rig.publicKey) + "," +
                           RealityOutbound("vision", rig.server->port(), rig.publicKey, "", "chrome", kVision),
                       2);
  ASSERT_TRUE(core);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig.server->setFaults(c.faults);
    auto start = std::chrono::steady_clock::now();
    auto fd = core->dial(c.vision ? "vision" : "plain", Sprintf("127.0.0.1:%d", echo.port()), std::chrono::seconds(8));
    if (fd.ok()) {
      SetTimeout(*fd, std::chrono::seconds(8));
      WriteAll(*fd, "hello");
      // Nothing but the end comes back (the idle limit of 2 s ends a stalled one).
      EXPECT_EQ(ReadAll(*fd), "");
      close(*fd);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(7));
  }
  rig.server->setFaults({});
  auto fd = core->dial("vision", Sprintf("127.0.0.1:%d", echo.port()));
  ASSERT_TRUE(fd.ok()) << base::Text(fd.error());
  EXPECT_TRUE(Echoes(*fd, 10000));
  close(*fd);
}

TEST(VlessVision, AResetMidStreamReachesTheClient) {
  RealityRig rig([](ServerConfig& cfg) { cfg.faults.resetAfter = 100000; });
  ASSERT_TRUE(rig.server);
  EchoServer echo;
  auto core = CoreWith(RealityOutbound("vl", rig.server->port(), rig.publicKey));
  ASSERT_TRUE(core);
  int fd = Socks5Connect(core->inboundPort("in"), "127.0.0.1", echo.port());
  ASSERT_GE(fd, 0);
  SetTimeout(fd, std::chrono::seconds(5));
  std::string out(1 << 20, 'r');
  std::thread w([&] { WriteAll(fd, out); });
  // The connection ends early, by a reset or an end, and not by the read's
  // time-out. (How much of the echo arrives first is up to the kernels: a reset
  // discards what the client has not read yet.)
  size_t got = 0;
  int lastErr = 0;
  char buf[65536];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    lastErr = n < 0 ? errno : 0;
    break;
  }
  shutdown(fd, SHUT_RDWR);
  w.join();
  close(fd);
  EXPECT_TRUE(lastErr == 0 || lastErr == ECONNRESET) << "ended with " << strerror(lastErr);
  EXPECT_LT(got, out.size());
}

// A server that answers with bytes that are not TLS at all.
TEST(VlessVision, AGarbageServerFailsTheHandshake) {
  int lfd = ListenLoopback();
  ASSERT_GE(lfd, 0);
  std::thread srv([&] {
    int c = accept(lfd, nullptr, nullptr);
    if (c < 0) return;
    std::string junk(4096, '\x5a');
    WriteAll(c, junk);
    ReadUpTo(c, 1 << 16);
    close(c);
  });
  auto core = CoreWith(RealityOutbound("vl", PortOf(lfd), RealityRig().publicKey));
  ASSERT_TRUE(core);
  auto start = std::chrono::steady_clock::now();
  auto fd = core->dial("vl", "127.0.0.1:9");
  EXPECT_FALSE(fd.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  shutdown(lfd, SHUT_RDWR);
  srv.join();
  close(lfd);
}

}  // namespace
}  // namespace velkin::proxy
