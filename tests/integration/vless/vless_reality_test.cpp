// Our "vless" outbound with REALITY against our test server: the browser
// shapes, short ids, the key exchange groups, impostors, and what a plain TLS
// client sees at a REALITY server.
#include <gtest/gtest.h>

#include <mutex>

#include "base/encoding.h"
#include "net/browsertls/hello.h"
#include "net/browsertls/noble.h"
#include "proxy/log.h"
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
    // The hello is the named browser's: Chrome's starts its suites with GREASE,
    // Firefox's has none and adds a P-256 key share.
    auto hello = net::browsertls::ParseClientHello(rig.server->lastClientHello());
    ASSERT_TRUE(hello.has_value());
    bool firefox = std::string(c.fingerprint) == "firefox";
    EXPECT_EQ(net::browsertls::IsGrease(hello->cipherSuites.front()), !firefox);
    const auto* ks = hello->find(net::browsertls::wire::kExtKeyShare);
    ASSERT_NE(ks, nullptr);
    const uint8_t p256[] = {0x00, 0x17, 0x00, 0x41};
    EXPECT_EQ(std::search(ks->begin(), ks->end(), std::begin(p256), std::end(p256)) != ks->end(), firefox);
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

// An "encryption" the outbound cannot do fails its connections with one error
// line naming the setting; the other outbound of the instance runs on.
TEST(VlessReality, AnUnknownEncryptionFailsOnlyThatServer) {
  RealityRig rig;
  ASSERT_TRUE(rig.server);
  EchoServer echo;
  std::mutex mu;
  std::vector<std::string> errors;
  SetLogSink([&](LogLevel l, std::string_view m) {
    std::lock_guard lock(mu);
    if (l == LogLevel::Error) errors.emplace_back(m);
  });
  std::string bad = RealityOutbound("bad", rig.server->port(), rig.publicKey);
  bad.replace(bad.find(R"("encryption":"none")"), 19, R"("encryption":"mlkem768x25519plus.native.0rtt.AAAA")");
  auto core = CoreWith(RealityOutbound("good", rig.server->port(), rig.publicKey) + "," + bad);
  ASSERT_TRUE(core);
  for (int i = 0; i < 3; i++) {
    auto fd = core->dial("bad", Sprintf("127.0.0.1:%d", echo.port()));
    ASSERT_FALSE(fd.ok());
    EXPECT_NE(base::Text(fd.error()).find("encryption: \"mlkem768x25519plus"), std::string::npos) << base::Text(fd.error());
  }
  auto good = core->dial("good", Sprintf("127.0.0.1:%d", echo.port()));
  ASSERT_TRUE(good.ok()) << base::Text(good.error());
  close(*good);
  SetLogSink(nullptr);
  std::lock_guard lock(mu);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("encryption"), std::string::npos) << errors[0];
  // Only the good one reaches the server (its request leaves once the relay runs).
  EXPECT_EQ(EventuallyEq([&] { return rig.counters().requests.load(); }, uint64_t{1}), 1u);
}

// "mldsa65Verify": the server's ML-DSA-65 signature over the handshake (made
// by @noble/post-quantum) must verify under the configured key.
TEST(VlessReality, MlDsa65CheckPassesAndFails) {
  std::string noble = net::browsertls::testutil::NobleModulesDir("ml-dsa.js");
  if (noble.empty()) GTEST_SKIP() << "node or @noble/post-quantum not available (set VELKIN_NOBLE_DIR)";
  const std::string script = "tests/integration/vless/mldsa65_sign.mjs";
  auto node = [&](const std::string& seed, const std::string& what) {
    auto r = RunShell(Sprintf("node %s %s %s %s", script, noble, seed, what));
    EXPECT_EQ(r.status, 0);
    auto raw = base::HexDecode(r.out.substr(0, r.out.find('\n')));
    return raw.ok() ? *raw : std::string();
  };
  const std::string seed(64, '7'), otherSeed(64, '8');
  std::string pub = base::Base64Encode(node(seed, "public"), base::Base64Alphabet::URL, base::Base64Padding::Without);
  std::string otherPub = base::Base64Encode(node(otherSeed, "public"), base::Base64Alphabet::URL,
                                            base::Base64Padding::Without);
  RealityRig rig([&](ServerConfig& cfg) {
    cfg.mldsaSign = [&](const std::vector<uint8_t>& msg) {
      std::string sig = node(seed, base::HexEncode(std::string(msg.begin(), msg.end())));
      return std::vector<uint8_t>(sig.begin(), sig.end());
    };
  });
  ASSERT_TRUE(rig.server);
  EchoServer echo;
  struct Case {
    std::string key;
    bool wrongMessage;
    bool ok;
  } cases[] = {{pub, false, true}, {otherPub, false, false}, {pub, true, false}};
  for (const auto& c : cases) {
    velkin::testing::vless::Faults f;
    f.wrongMldsa = c.wrongMessage;
    rig.server->setFaults(f);
    auto core = CoreWith(RealityOutbound("vl", rig.server->port(), rig.publicKey, "", "chrome", "",
                                         Sprintf(R"(,"mldsa65Verify":"%s")", c.key)));
    ASSERT_TRUE(core);
    uint64_t before = rig.counters().vlessBytes;
    auto fd = core->dial("vl", Sprintf("127.0.0.1:%d", echo.port()));
    ASSERT_EQ(fd.ok(), c.ok) << (fd.ok() ? "" : base::Text(fd.error()));
    if (fd.ok()) {
      EXPECT_TRUE(Echoes(*fd, 1000));
      close(*fd);
    } else {
      EXPECT_NE(base::Text(fd.error()).find("ML-DSA-65 signature does not verify"), std::string::npos)
          << base::Text(fd.error());
      EXPECT_EQ(rig.counters().vlessBytes, before);
    }
  }
}

}  // namespace
}  // namespace velkin::proxy
