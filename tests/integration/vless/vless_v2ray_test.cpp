// Our "vless" outbound against an independent server: v2ray (Debian's package)
// as a VLESS server over plain TCP and over TLS, reaching our echo peers.
#include <gtest/gtest.h>

#include <thread>

#include "base/format.h"
#include "net/browsertls/verify.h"
#include "testing/testkit/testca.h"
#include "tests/integration/proxy/peers.h"

namespace velkin::proxy {
namespace {

using namespace velkin::proxy::testing;
using base::Sprintf;

// Runs the proxy core's "vless" outbound against a v2ray child process, so both ends must agree on
// the protocol without sharing code. Each test starts a V2rayServer first, then an echo peer, then
// a core from clientOf, which takes the port, the security mode and the CA from that server.
// Payload enters through the core's SOCKS inbound or a direct dial, crosses VLESS to v2ray and
// leaves through its freedom outbound to the echo. The id below is the one user v2ray accepts and
// clientOf's default, so a test gets refused by passing another.
constexpr const char* kId = "b831381d-6324-4d53-ad4f-8cda48b30811";

// v2ray as a VLESS server on 127.0.0.1 with one user, freedom behind it.
class V2rayServer {
 public:
  explicit V2rayServer(bool tls) : tls_(tls) {
    port_ = PeerPort();
    std::string why;
    if (tls && !MakePki(dir_.path(), &pki_, &why)) ADD_FAILURE() << why;
    // The fragment brings its own leading comma because it is pasted straight after the inbound's
    // "settings" object; empty for plain TCP, it leaves the JSON valid.
    std::string stream = tls ? Sprintf(R"(,"streamSettings":{"network":"tcp","security":"tls","tlsSettings":{
        "certificates":[{"certificateFile":"%s","keyFile":"%s"}]}})",
                                       pki_.good_cert, pki_.good_key)
                             : "";
    std::string conf = Sprintf(R"({"log":{"loglevel":"warning"},
      "inbounds":[{"listen":"127.0.0.1","port":%d,"protocol":"vless",
        "settings":{"clients":[{"id":"%s"}],"decryption":"none"}%s}],
      "outbounds":[{"protocol":"freedom"}]})",
                               port_, kId, stream);
    std::string path = dir_.write("v2ray.json", conf);
    child_ = std::make_unique<Child>(std::vector<std::string>{"v2ray", "-config", path}, dir_.file("v2ray.log"));
    // A failed start is recorded but does not stop the test, since ASSERT macros cannot be used in
    // a constructor.
    EXPECT_TRUE(WaitForPort(port_)) << "v2ray did not start";
  }
  int port() const { return port_; }
  bool tls() const { return tls_; }
  const Pki& pki() const { return pki_; }

 private:
  bool tls_;
  TempDir dir_;
  Pki pki_;
  int port_ = 0;
  // Declared last, so destroyed first: the process object goes before the folder holding its
  // config, keys and log.
  std::unique_ptr<Child> child_;
};

// A core with a SOCKS inbound and one "vless" outbound to the server.
std::unique_ptr<Instance> clientOf(const V2rayServer& v, const std::string& id = kId, bool trustCa = true) {
  std::string security = v.tls() ? R"("security":"tls","tlsSettings":{"serverName":"localhost","fingerprint":"chrome"})"
                                 : R"("security":"none")";
  std::string json = Sprintf(R"({"inbounds":[{"tag":"in","protocol":"socks","port":0,"settings":{"udp":true}}],
    "outbounds":[{"tag":"vl","protocol":"vless","settings":{"address":"127.0.0.1","port":%d,"id":"%s","flow":"",
      "encryption":"none"},"streamSettings":{"network":"raw",%s}}],
    "stats":{},"policy":{"levels":{"0":{"handshake":4,"connIdle":20}},
      "system":{"statsOutboundUplink":true,"statsOutboundDownlink":true}}})",
                             v.port(), id, security);
  Instance::Options opts;
  // Without this step the options keep their default roots, which is how a caller gets a client
  // that rejects the test certificate.
  if (v.tls() && trustCa) {
    auto roots = net::browsertls::TrustStore::Make(false, {ReadFile(v.pki().ca)});
    EXPECT_TRUE(roots.ok());
    if (roots.ok()) opts.tlsRoots = *roots;
  }
  auto in = Instance::Create(json, opts);
  EXPECT_TRUE(in.ok()) << base::Text(in.error());
  if (!in.ok()) return nullptr;
  EXPECT_EQ((*in)->start(), nullptr);
  return std::move(*in);
}

// Sends n bytes of a pattern through fd to an echo and reads them back.
bool echoes(int fd, size_t n) {
  std::string out(n, 0);
  // The second term sets neighbouring 512-byte blocks apart: byte 0 is 0, byte 512 is 1. The
  // pattern repeats only after 131072 bytes, so lost or swapped blocks show up.
  for (size_t i = 0; i < n; i++) out[i] = char(i * 131 + (i >> 9));
  // Writing needs its own thread: the echo answers while data is still going out, and with 4 MiB
  // both directions' buffers could fill and block a single thread forever.
  std::thread w([&] { WriteAll(fd, out); });
  std::string in(n, 0);
  bool ok = ReadExact(fd, in.data(), n);
  // Joined on a failed read too, because the thread uses `out` and destroying a joinable thread
  // ends the process.
  w.join();
  return ok && in == out;
}

class VlessV2ray : public ::testing::TestWithParam<bool> {};

TEST_P(VlessV2ray, TcpPayloadIsByteExactBothWays) {
  V2rayServer v2ray(GetParam());
  EchoServer echo;
  auto core = clientOf(v2ray);
  ASSERT_TRUE(core);
  uint64_t total = 0;
  for (size_t n : {size_t{1}, size_t{1000}, size_t{300000}, size_t{4} << 20}) {
    int fd = Socks5Connect(core->inboundPort("in"), "127.0.0.1", echo.port());
    ASSERT_GE(fd, 0);
    SetTimeout(fd, std::chrono::seconds(10));
    EXPECT_TRUE(echoes(fd, n)) << n << " bytes";
    close(fd);
    total += n;
  }
  // The counters add up over all four connections: 1 + 1000 + 300000 + 4194304 = 4495305. Equality
  // also shows that VLESS headers are not counted as payload.
  EXPECT_EQ(EventuallyEq(uplinkOf(*core, "vl"), total), total);
  EXPECT_EQ(EventuallyEq(downlinkOf(*core, "vl"), total), total);
}

TEST_P(VlessV2ray, UdpDatagramsGoBothWays) {
  V2rayServer v2ray(GetParam());
  UdpEcho echo;
  auto core = clientOf(v2ray);
  ASSERT_TRUE(core);
  for (std::string payload : {std::string("ping over vless"), std::string(1400, 'u'), std::string(1, '\0')})
    EXPECT_EQ(Socks5UdpRoundTrip(core->inboundPort("in"), echo.port(), payload), payload);
}

TEST_P(VlessV2ray, AWrongIdIsRefused) {
  V2rayServer v2ray(GetParam());
  EchoServer echo;
  auto core = clientOf(v2ray, "00000000-1111-2222-3333-444444444444");
  ASSERT_TRUE(core);
  int fd = Socks5Connect(core->inboundPort("in"), "127.0.0.1", echo.port());
  // Either outcome is accepted: the SOCKS connect may fail at once, or succeed and then be closed.
  if (fd >= 0) {
    WriteAll(fd, "hello?");
    EXPECT_TRUE(ClosedWithin(fd, std::chrono::seconds(8)));
    close(fd);
  }
  EXPECT_EQ(echo.accepted(), 0);  // v2ray never reached the destination
  EXPECT_EQ(downlinkOf(*core, "vl")(), 0u);
}

TEST(VlessV2rayTls, AnUntrustedCertificateSendsNothing) {
  V2rayServer v2ray(true);
  EchoServer echo;
  auto core = clientOf(v2ray, kId, false);  // the system roots do not know the test CA
  ASSERT_TRUE(core);
  // Dialled directly, not through SOCKS, so that the error text can be checked.
  auto fd = core->dial("vl", Sprintf("127.0.0.1:%d", echo.port()));
  ASSERT_FALSE(fd.ok());
  EXPECT_NE(base::Text(fd.error()).find("certificate"), std::string::npos) << base::Text(fd.error());
  EXPECT_EQ(echo.accepted(), 0);
}

INSTANTIATE_TEST_SUITE_P(Security, VlessV2ray, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

}  // namespace
}  // namespace velkin::proxy
