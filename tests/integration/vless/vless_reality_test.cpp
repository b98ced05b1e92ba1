// Our "vless" outbound with REALITY against our test server: the browser
// shapes, short ids, the key exchange groups, impostors, and what a plain TLS
// client sees at a REALITY server.
#include <gtest/gtest.h>

#include "tests/integration/vless/rig.h"

namespace velkin::proxy {
namespace {

using namespace velkin::proxy::testing;
using base::Sprintf;
using velkin::testing::vless::ServerConfig;

TEST(VlessReality, ShapesShortIdsAndGroups) {
  struct Case {
    const char* fingerprint;
    const char* shortId;
    bool hybrid;  // the server answers X25519MLKEM768 (else plain X25519)
  } cases[] = {
      {"chrome", "", true},        {"chrome", "0123abcd", true}, {"firefox", "", true},
      {"firefox", "0123abcd", false}, {"chrome", "0123abcd", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Sprintf("%s shortId %q hybrid %v", c.fingerprint, c.shortId, c.hybrid));
    RealityRig rig([&](ServerConfig& cfg) { cfg.hybridGroup = c.hybrid; });
    ASSERT_TRUE(rig.server);
    EchoServer echo;
    auto core = CoreWith(RealityOutbound("vl", rig.server->port(), rig.publicKey, c.shortId, c.fingerprint));
    ASSERT_TRUE(core);
    int fd = Socks5Connect(core->inboundPort("in"), "127.0.0.1", echo.port());
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(Echoes(fd, 200000));
    close(fd);
    EXPECT_EQ(rig.counters().handshakes, 1u);
    EXPECT_EQ(rig.counters().requests, 1u);
    EXPECT_EQ(rig.counters().relayed, 0u);
    EXPECT_EQ(rig.counters().hybridHandshakes, c.hybrid ? 1u : 0u);
  }
}

// A short id the server does not know, or a key of another server: the
// server takes the client for a stranger and passes it to the real site, whose
// certificate fails the check before any VLESS byte is sent.
TEST(VlessReality, AnUnknownClientIsPassedToTheRealSite) {
  RealityRig rig;
  ASSERT_TRUE(rig.server);
  auto otherKey = velkin::testing::vless::Server::NewRealityKeys().second;
  struct Case {
    std::string publicKey, shortId;
  } cases[] = {{rig.publicKey, "ffff"}, {otherKey, ""}};
  for (const auto& c : cases) {
    auto core = CoreWith(RealityOutbound("vl", rig.server->port(), c.publicKey, c.shortId));
    ASSERT_TRUE(core);
    auto fd = core->dial("vl", "127.0.0.1:9");
    ASSERT_FALSE(fd.ok());
    EXPECT_NE(base::Text(fd.error()).find("not a genuine REALITY server"), std::string::npos) << base::Text(fd.error());
  }
  EXPECT_EQ(rig.counters().relayed, 2u);
  EXPECT_EQ(rig.counters().handshakes, 0u);
  EXPECT_EQ(rig.counters().vlessBytes, 0u);
}

TEST(VlessReality, ImpostorsGetNoVlessBytes) {
  // A server that answers but cannot sign with the shared key.
  RealityRig rig([](ServerConfig& cfg) { cfg.faults.wrongHmac = true; });
  ASSERT_TRUE(rig.server);
  // A real TLS site at the server's address.
  TempDir dir;
  Pki pki;
  std::string why;
  ASSERT_TRUE(MakePki(dir.path(), &pki, &why)) << why;
  velkin::testing::vless::ServerConfig tlsCfg;
  tlsCfg.security = velkin::testing::vless::Security::Tls;
  tlsCfg.id = kUserId;
  tlsCfg.certPem = ReadFile(pki.good_cert);
  tlsCfg.keyPem = ReadFile(pki.good_key);
  auto site = velkin::testing::vless::Server::Start(tlsCfg);
  ASSERT_TRUE(site.ok());
  for (auto* s : {rig.server.get(), site->get()}) {
    auto core = CoreWith(RealityOutbound("vl", s->port(), rig.publicKey));
    ASSERT_TRUE(core);
    EchoServer echo;
    auto fd = core->dial("vl", Sprintf("127.0.0.1:%d", echo.port()));
    ASSERT_FALSE(fd.ok());
    EXPECT_NE(base::Text(fd.error()).find("not a genuine REALITY server"), std::string::npos) << base::Text(fd.error());
    // Through the SOCKS inbound the client's bytes go nowhere either.
    int c = Socks5Connect(core->inboundPort("in"), "127.0.0.1", echo.port());
    if (c >= 0) {
      WriteAll(c, "secret request");
      EXPECT_TRUE(ClosedWithin(c, std::chrono::seconds(5)));
      close(c);
    }
    EXPECT_EQ(s->counters().vlessBytes, 0u);
    EXPECT_EQ(s->counters().requests, 0u);
    EXPECT_EQ(echo.accepted(), 0);
  }
  // The first did authenticate the client: it was not passed on but failed the certificate check.
  EXPECT_EQ(rig.counters().relayed, 0u);
  EXPECT_EQ(rig.counters().handshakes, 0u);
}

TEST(VlessReality, APlainTlsClientSeesTheRealSite) {
  RealityRig rig;
  ASSERT_TRUE(rig.server);
  auto r = RunShell(Sprintf("openssl s_client -connect 127.0.0.1:%d -servername %s -CAfile %s -verify_hostname localhost "
                            "</dev/null 2>&1",
                            rig.server->port(), kRealityName, rig.pki.ca));
  EXPECT_NE(r.out.find("Verify return code: 0 (ok)"), std::string::npos) << r.out;
  EXPECT_EQ(rig.counters().relayed, 1u);
  EXPECT_EQ(rig.counters().handshakes, 0u);
}

TEST(VlessReality, SettingsThatDoNotDecodeFailOnlyThatServer) {
  RealityRig rig;
  ASSERT_TRUE(rig.server);
  EchoServer echo;
  struct Case {
    std::string publicKey, shortId, want;
  } cases[] = {{"not-a-key", "", "publicKey: "}, {rig.publicKey, "xyz", "shortId: "}};
  for (const auto& c : cases) {
    auto core = CoreWith(RealityOutbound("good", rig.server->port(), rig.publicKey) + "," +
                         RealityOutbound("bad", rig.server->port(), c.publicKey, c.shortId));
    ASSERT_TRUE(core);
    auto bad = core->dial("bad", Sprintf("127.0.0.1:%d", echo.port()));
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(base::Text(bad.error()).find(c.want), std::string::npos) << base::Text(bad.error());
    auto good = core->dial("good", Sprintf("127.0.0.1:%d", echo.port()));
    ASSERT_TRUE(good.ok()) << base::Text(good.error());
    EXPECT_TRUE(Echoes(*good, 1000));
    close(*good);
  }
}

}  // namespace
}  // namespace velkin::proxy
