// The client state machine against the scripted server: paths real servers do not
// take (hybrid group, compressed certificates, application settings) and a server
// that misbehaves.
#include "net/browsertls/client.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "net/browsertls/alerts.h"
#include "net/browsertls/hello.h"
#include "net/browsertls/record.h"
#include "net/browsertls/test_server.h"
#include "testing/testkit/bytes.h"
#include "testing/testkit/testca.h"
#include "net/errors.h"

namespace velkin::net::browsertls {
namespace {

using testkit::KeyKind;
using testkit::Pem;
using testutil::ServerScript;
using testutil::TestServer;
using testkit::ToHex;

struct Pki {
  Pem ca = testkit::MakeCa(KeyKind::EcdsaP256, "Scripted Root");
  Pem leaf = testkit::MakeLeaf(ca, KeyKind::EcdsaP256, {"a.example"});
  std::shared_ptr<const TrustStore> roots = *TrustStore::Make(false, {ca.cert});
};
Pki& SharedPki() {
  static Pki p;
  return p;
}

Config DefaultConfig() {
  Config c;
  c.serverName = "a.example";
  c.roots = SharedPki().roots;
  return c;
}

ServerScript DefaultScript() {
  ServerScript s;
  s.leaf = SharedPki().leaf;
  return s;
}

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// One client against one scripted server: the first flight, the server's answer,
// and whatever the client sent back.
struct Exchange {
  Client client;
  TestServer server;
  base::Err err;
  Bytes reply;  // the client's output after the server flight

  Exchange(Config cfg, ServerScript script) : client(std::move(cfg)), server(std::move(script)) {
    EXPECT_EQ(client.start(), nullptr);
    Bytes flight = server.respond(client.takeOutput());
    EXPECT_FALSE(flight.empty()) << server.error();
    err = client.feed(flight);
    reply = client.takeOutput();
  }
};

void ExpectAlert(Exchange& x, uint8_t alertCode, const std::string& text) {
  ASSERT_NE(x.err, nullptr) << "handshake should fail";
  EXPECT_EQ(Classify(x.err), "tls") << base::Text(x.err);
  EXPECT_NE(base::Text(x.err).find(alert::Name(alertCode)), std::string::npos) << base::Text(x.err);
  EXPECT_NE(base::Text(x.err).find(text), std::string::npos) << base::Text(x.err);
  EXPECT_EQ(x.server.alertIn(x.reply), alertCode);
  EXPECT_FALSE(x.client.handshakeComplete());
  // A failed client stays failed and sends nothing more.
  const uint8_t more[] = {23, 3, 3, 0, 1, 0};
  EXPECT_EQ(x.client.feed(ByteView(more, sizeof more)), x.err);
  EXPECT_FALSE(x.client.hasOutput());
  EXPECT_NE(x.client.write(B("x")), nullptr);
}

TEST(ClientScripted, HybridGroupWithEverySuiteCarriesDataBothWays) {
  for (uint16_t suite : {0x1301, 0x1302, 0x1303}) {
    SCOPED_TRACE(suite);
    ServerScript s = DefaultScript();
    s.suite = suite;
    Exchange x(DefaultConfig(), s);
    ASSERT_EQ(x.err, nullptr) << base::Text(x.err);
    ASSERT_TRUE(x.client.handshakeComplete());
    EXPECT_EQ(x.client.group(), wire::kGroupX25519MlKem768);
    EXPECT_EQ(x.client.cipherSuite(), suite);
    EXPECT_EQ(x.client.alpn(), "h2");
    ASSERT_TRUE(x.server.readClientFinished(x.reply));

    ASSERT_EQ(x.client.write(B("ping")), nullptr);
    EXPECT_EQ(x.server.open(x.client.takeOutput()), B("ping"));
    // A record larger than one fragment on the way back, split by the server.
    Bytes big(40000, 'z');
    Bytes records;
    for (size_t off = 0; off < big.size(); off += 16384) {
      Bytes part = x.server.seal(ByteView(big).subspan(off, std::min<size_t>(16384, big.size() - off)));
      records.insert(records.end(), part.begin(), part.end());
    }
    // Delivered in awkward pieces.
    for (size_t off = 0; off < records.size(); off += 997) {
      ASSERT_EQ(x.client.feed(ByteView(records).subspan(off, std::min<size_t>(997, records.size() - off))), nullptr);
    }
    EXPECT_EQ(x.client.takeAppData(), big);
  }
}

// Every algorithm a profile offers decompresses (and its damaged forms fail); one it
// does not offer is refused.
TEST(ClientScripted, CompressedCertificateWithEachAlgorithm) {
  struct Case {
    const char* name;
    Fingerprint fp;
    uint16_t algorithm;
    bool offered;
  };
  const Case cases[] = {
      {"chrome brotli", Fingerprint::Chrome, wire::kBrotli, true},
      {"chrome zlib", Fingerprint::Chrome, wire::kZlib, false},
      {"chrome zstd", Fingerprint::Chrome, wire::kZstd, false},
      {"firefox zlib", Fingerprint::Firefox, wire::kZlib, true},
      {"firefox brotli", Fingerprint::Firefox, wire::kBrotli, true},
      {"firefox zstd", Fingerprint::Firefox, wire::kZstd, true},
  };
  struct Damage {
    const char* name;
    std::function<void(Bytes&)> apply;  // on the CompressedCertificate message
  };
  const Damage damages[] = {
      // Cut short rather than flipped: flipped bytes in the middle sometimes still
      // decompress, into a malformed Certificate (decode_error), since the test
      // certificate is new in every run.
      {"stream cut short",
       [](Bytes& m) {
         m.resize(m.size() - 8);
         auto put24 = [&m](size_t at, size_t v) {
           m[at] = static_cast<uint8_t>(v >> 16);
           m[at + 1] = static_cast<uint8_t>(v >> 8);
           m[at + 2] = static_cast<uint8_t>(v);
         };
         put24(1, m.size() - 4);   // the handshake message's length
         put24(9, m.size() - 12);  // the compressed stream's length
       }},
      {"length too small", [](Bytes& m) { m[8] = static_cast<uint8_t>(m[8] - 1); }},
      {"length over limit", [](Bytes& m) { m[6] = 0x7f; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = DefaultConfig();
    cfg.fingerprint = c.fp;
    ServerScript s = DefaultScript();
    s.compressCertificate = c.algorithm;
    Exchange x(cfg, s);
    if (!c.offered) {
      ExpectAlert(x, alert::kIllegalParameter, "algorithm not offered");
      continue;
    }
    ASSERT_EQ(x.err, nullptr) << base::Text(x.err);
    EXPECT_EQ(x.client.peerCertificates().size(), 1u);
    EXPECT_TRUE(x.server.readClientFinished(x.reply));
    for (const auto& d : damages) {
      SCOPED_TRACE(d.name);
      ServerScript bad = s;
      bad.rewrite = [&](uint8_t type, Bytes m) {
        if (type == wire::kCompressedCertificate) d.apply(m);
        return std::vector<Bytes>{m};
      };
      Exchange broken(cfg, bad);
      ExpectAlert(broken, alert::kBadCertificate, "");
    }
  }
}

// The Firefox profile completes with each of its three key shares and carries data,
// honouring the server's record_size_limit on what it sends.
TEST(ClientScripted, FirefoxProfileWithEachKeyShareAndARecordSizeLimit) {
  for (uint16_t group : {wire::kGroupX25519MlKem768, wire::kGroupX25519, wire::kGroupSecp256r1}) {
    SCOPED_TRACE(group);
    Config cfg = DefaultConfig();
    cfg.fingerprint = Fingerprint::Firefox;
    ServerScript s = DefaultScript();
    s.group = group;
    s.recordSizeLimit = 100;
    Exchange x(cfg, s);
    ASSERT_EQ(x.err, nullptr) << base::Text(x.err);
    EXPECT_EQ(x.client.group(), group);
    ASSERT_TRUE(x.server.readClientFinished(x.reply));
    Bytes data(1000, 0x61);
    ASSERT_EQ(x.client.write(data), nullptr);
    Bytes out = x.client.takeOutput();
    // 99 bytes of data, the content type and the tag in each record: 11 records.
    size_t records = 0;
    for (size_t at = 0; at + 5 <= out.size(); ++records) {
      size_t len = size_t{out[at + 3]} << 8 | out[at + 4];
      EXPECT_LE(len, 99u + 1 + 16);
      at += 5 + len;
    }
    EXPECT_EQ(records, 11u);
    auto back = x.server.open(out);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, data);
  }
}

// Firefox lists SHA-1 and PKCS#1 v1.5 schemes for TLS 1.2 and certificates; a TLS 1.3
// CertificateVerify may use none of them.
TEST(ClientScripted, FirefoxRefusesLegacySchemesInCertificateVerify) {
  for (uint16_t scheme : {0x0201, 0x0203, 0x0401, 0x0601}) {
    SCOPED_TRACE(scheme);
    Config cfg = DefaultConfig();
    cfg.fingerprint = Fingerprint::Firefox;
    ServerScript s = DefaultScript();
    s.rewrite = [scheme](uint8_t type, Bytes m) {
      if (type == wire::kCertificateVerify) {
        m[4] = static_cast<uint8_t>(scheme >> 8);
        m[5] = static_cast<uint8_t>(scheme);
      }
      return std::vector<Bytes>{m};
    };
    Exchange x(cfg, s);
    ExpectAlert(x, alert::kIllegalParameter, "signature scheme not allowed");
  }
}

// An international server name goes into server_name as its A-label (and the
// certificate is checked for that name); one that cannot be converted stops the
// handshake before anything is sent.
TEST(ClientScripted, InternationalServerNames) {
  Pki& pki = SharedPki();
  ServerScript s = DefaultScript();
  s.leaf = testkit::MakeLeaf(pki.ca, KeyKind::EcdsaP256, {"xn--bcher-kva.example"});
  for (Fingerprint fp : {Fingerprint::Chrome, Fingerprint::Firefox}) {
    Config cfg = DefaultConfig();
    cfg.fingerprint = fp;
    cfg.serverName = "B\u00fcCHER.example";
    Exchange x(cfg, s);
    ASSERT_EQ(x.err, nullptr) << base::Text(x.err);
    auto hello = ParseClientHello(x.client.clientHello());
    ASSERT_TRUE(hello && hello->find(wire::kExtServerName));
    const Bytes& sni = *hello->find(wire::kExtServerName);
    EXPECT_EQ(std::string(sni.begin() + 5, sni.end()), "xn--bcher-kva.example");
  }
  Config bad = DefaultConfig();
  bad.serverName = "a\u200db.example";
  Client client(bad);
  base::Err e = client.start();
  ASSERT_NE(e, nullptr);
  EXPECT_NE(base::Text(e).find("invalid server name"), std::string::npos) << base::Text(e);
  EXPECT_FALSE(client.hasOutput());
}

// Extensions a server may only send when the hello offered them.
TEST(ClientScripted, ExtensionsOnlyWhenOffered) {
  auto addToEncryptedExtensions = [](uint16_t type, Bytes body) {
    return [type, body](uint8_t t, Bytes m) {
      if (t != wire::kEncryptedExtensions) return std::vector<Bytes>{m};
      Bytes e;
      Writer w(e);
      w.u16(type);
      w.u16(static_cast<uint16_t>(body.size()));
      w.bytes(body);
      m.insert(m.end(), e.begin(), e.end());
      size_t listLen = (size_t{m[4]} << 8 | m[5]) + e.size(), msgLen = m.size() - 4;
      m[4] = static_cast<uint8_t>(listLen >> 8);
      m[5] = static_cast<uint8_t>(listLen);
      m[1] = static_cast<uint8_t>(msgLen >> 16);
      m[2] = static_cast<uint8_t>(msgLen >> 8);
      m[3] = static_cast<uint8_t>(msgLen);
      return std::vector<Bytes>{m};
    };
  };
  auto delegatedCredential = [](uint8_t t, Bytes m) {
    // The certificate entry's extensions (empty, the last two bytes) get a delegated_credential.
    if (t != wire::kCertificate) return std::vector<Bytes>{m};
    const uint8_t ext[] = {0x00, 0x22, 0x00, 0x02, 0xab, 0xcd};
    m[m.size() - 1] = sizeof ext;
    m.insert(m.end(), ext, ext + sizeof ext);
    auto add24 = [&m](size_t at, size_t n) {
      size_t v = (size_t{m[at]} << 16 | size_t{m[at + 1]} << 8 | m[at + 2]) + n;
      m[at] = static_cast<uint8_t>(v >> 16);
      m[at + 1] = static_cast<uint8_t>(v >> 8);
      m[at + 2] = static_cast<uint8_t>(v);
    };
    add24(1, sizeof ext);  // message
    add24(5, sizeof ext);  // certificate list
    return std::vector<Bytes>{m};
  };
  struct Case {
    const char* name;
    Fingerprint fp;
    std::function<std::vector<Bytes>(uint8_t, Bytes)> rewrite;
    uint8_t alert;  // 0: the handshake completes
    std::string text;
  };
  const Case cases[] = {
      {"record_size_limit to chrome", Fingerprint::Chrome, addToEncryptedExtensions(wire::kExtRecordSizeLimit, {0x40, 0x00}),
       alert::kUnsupportedExtension, "unexpected extension 28"},
      {"record_size_limit below 64", Fingerprint::Firefox, addToEncryptedExtensions(wire::kExtRecordSizeLimit, {0x00, 0x3f}),
       alert::kIllegalParameter, "below 64"},
      {"record_size_limit of 64", Fingerprint::Firefox, addToEncryptedExtensions(wire::kExtRecordSizeLimit, {0x00, 0x40}),
       0, ""},
      {"application settings to firefox", Fingerprint::Firefox,
       addToEncryptedExtensions(wire::kExtApplicationSettings, {}), alert::kUnsupportedExtension,
       "unexpected extension 17613"},
      {"trust anchors to firefox", Fingerprint::Firefox, addToEncryptedExtensions(wire::kExtTrustAnchors, {}),
       alert::kUnsupportedExtension, "unexpected extension 51764"},
      {"delegated credential to chrome", Fingerprint::Chrome, delegatedCredential, alert::kUnsupportedExtension,
       "certificate entry"},
      {"delegated credential to firefox", Fingerprint::Firefox, delegatedCredential, alert::kUnsupportedCertificate,
       "delegated credentials are not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = DefaultConfig();
    cfg.fingerprint = c.fp;
    ServerScript s = DefaultScript();
    s.rewrite = c.rewrite;
    Exchange x(cfg, s);
    if (c.alert == 0) {
      EXPECT_EQ(x.err, nullptr) << base::Text(x.err);
      EXPECT_TRUE(x.server.readClientFinished(x.reply));
    } else {
      ExpectAlert(x, c.alert, c.text);
    }
  }
}

TEST(ClientScripted, ApplicationSettingsBothWays) {
  ServerScript s = DefaultScript();
  s.alps = Bytes{0x00, 0x03, 0x00, 0x00, 0x00, 0x64};  // an HTTP/2 SETTINGS payload
  Config cfg = DefaultConfig();
  cfg.applicationSettings["h2"] = Bytes{0x00, 0x01, 0x00, 0x01, 0x00, 0x00};
  Exchange x(cfg, s);
  ASSERT_EQ(x.err, nullptr) << base::Text(x.err);
  ASSERT_TRUE(x.client.peerApplicationSettings().has_value());
  EXPECT_EQ(*x.client.peerApplicationSettings(), *s.alps);
  // The client's EncryptedExtensions is part of the transcript its Finished covers.
  EXPECT_TRUE(x.server.readClientFinished(x.reply));
  ASSERT_TRUE(x.server.clientAlps().has_value());
  EXPECT_EQ(*x.server.clientAlps(), cfg.applicationSettings["h2"]);

  // Settings for a protocol that does not carry them.
  s.alpn = "http/1.1";
  Exchange y(DefaultConfig(), s);
  ExpectAlert(y, alert::kIllegalParameter, "application settings");
}

TEST(ClientScripted, IgnoresEchRetryConfigsAndTrustAnchorsFromTheServer) {
  // An ECH-capable server answers GREASE ECH with retry configurations, and a server
  // that knows trust anchor ids lists its own; neither may break the handshake.
  ServerScript s = DefaultScript();
  s.rewrite = [](uint8_t type, Bytes m) {
    if (type == wire::kEncryptedExtensions) {
      m = {wire::kEncryptedExtensions, 0, 0, 16, 0, 14, 0xfe, 0x0d, 0, 4, 0, 2, 0xab, 0xcd, 0xca, 0x34, 0, 2, 0, 0};
    }
    return std::vector<Bytes>{m};
  };
  Exchange x(DefaultConfig(), s);
  EXPECT_EQ(x.err, nullptr) << base::Text(x.err);
  EXPECT_TRUE(x.server.readClientFinished(x.reply));
}

TEST(ClientScripted, AnswersACertificateRequestWithAnEmptyCertificate) {
  ServerScript s = DefaultScript();
  s.requestClientCertificate = true;
  Exchange x(DefaultConfig(), s);
  ASSERT_EQ(x.err, nullptr) << base::Text(x.err);
  EXPECT_TRUE(x.server.readClientFinished(x.reply));
}

TEST(ClientScripted, MisbehavingServerGetsTheMatchingAlert) {
  struct Case {
    const char* name;
    std::function<std::vector<Bytes>(uint8_t, Bytes)> rewrite;
    uint8_t alert;
    std::string text;
  };
  auto on = [](uint8_t which, std::function<void(Bytes&)> f) {
    return [which, f](uint8_t type, Bytes m) {
      if (type == which) f(m);
      return std::vector<Bytes>{m};
    };
  };
  const std::vector<Case> cases = {
      {"bad signature", on(wire::kCertificateVerify, [](Bytes& m) { m[m.size() - 5] ^= 1; }), alert::kDecryptError,
       "bad CertificateVerify signature"},
      {"signature scheme not offered", on(wire::kCertificateVerify, [](Bytes& m) { m[4] = 0x06; m[5] = 0x03; }),
       alert::kIllegalParameter, "signature scheme"},
      {"pkcs1 signature", on(wire::kCertificateVerify, [](Bytes& m) { m[4] = 0x04; m[5] = 0x01; }),
       alert::kIllegalParameter, "signature scheme"},
      {"wrong Finished", on(wire::kFinished, [](Bytes& m) { m.back() ^= 0x80; }), alert::kDecryptError,
       "Finished does not match"},
      {"short Finished", on(wire::kFinished, [](Bytes& m) { m.pop_back(); m[3] = static_cast<uint8_t>(m[3] - 1); }),
       alert::kDecodeError, "malformed Finished"},
      {"EncryptedExtensions twice",
       [](uint8_t type, Bytes m) {
         return type == wire::kEncryptedExtensions ? std::vector<Bytes>{m, m} : std::vector<Bytes>{m};
       },
       alert::kUnexpectedMessage, "unexpected handshake message"},
      {"Finished without a certificate",
       [](uint8_t type, Bytes m) {
         return (type == wire::kCertificate || type == wire::kCertificateVerify) ? std::vector<Bytes>{}
                                                                                 : std::vector<Bytes>{m};
       },
       alert::kUnexpectedMessage, "unexpected handshake message"},
      {"oversized Certificate", on(wire::kCertificate, [](Bytes& m) { m[1] = 0x05; }), alert::kDecodeError,
       "over the limit"},
      {"empty certificate list",
       on(wire::kCertificate, [](Bytes& m) { m = {wire::kCertificate, 0, 0, 4, 0, 0, 0, 0}; }), alert::kDecodeError,
       "no certificate"},
      {"unknown extension in EncryptedExtensions",
       on(wire::kEncryptedExtensions, [](Bytes& m) { m = {wire::kEncryptedExtensions, 0, 0, 6, 0, 4, 0x12, 0x34, 0, 0}; }),
       alert::kUnsupportedExtension, "unexpected extension"},
      {"protocol not offered",
       on(wire::kEncryptedExtensions,
          [](Bytes& m) { m = {wire::kEncryptedExtensions, 0, 0, 11, 0, 9, 0, 0x10, 0, 5, 0, 3, 2, 'h', '3'}; }),
       alert::kIllegalParameter, "protocol not offered"},
      {"session id not echoed", on(wire::kServerHello, [](Bytes& m) { m[4 + 2 + 32 + 1] ^= 1; }),
       alert::kIllegalParameter, "session id"},
      {"cipher suite not offered", on(wire::kServerHello, [](Bytes& m) { m[4 + 2 + 32 + 1 + 32 + 1] = 0x04; }),
       alert::kIllegalParameter, "cipher suite"},
      {"group without a share",
       on(wire::kServerHello, [](Bytes& m) {
         // The key_share extension is last: group at its body start.
         size_t at = m.size() - (1120 + 4);
         m[at] = 0x00;
         m[at + 1] = 0x17;
       }),
       alert::kIllegalParameter, "group"},
      {"short hybrid share",
       on(wire::kServerHello,
          [](Bytes& m) {
            // Drop the last byte of the share and fix the four lengths around it.
            m.pop_back();
            auto dec = [&](size_t at, int width) {
              size_t v = 0;
              for (int i = 0; i < width; ++i) v = v << 8 | m[at + i];
              --v;
              for (int i = 0; i < width; ++i) m[at + i] = static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
            };
            size_t shareLenAt = m.size() - 1119 - 2;
            dec(shareLenAt, 2);
            dec(shareLenAt - 4, 2);  // extension length
            dec(4 + 2 + 32 + 1 + 32 + 3, 2);  // extensions length
            dec(1, 3);
          }),
       alert::kIllegalParameter, "malformed X25519MLKEM768"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerScript s = DefaultScript();
    s.rewrite = c.rewrite;
    Exchange x(DefaultConfig(), s);
    ExpectAlert(x, c.alert, c.text);
  }
}

// A client that has sent its hello, for feeding hand-made server bytes.
struct Started {
  Client client;
  Bytes sessionId;
  explicit Started(Config cfg = DefaultConfig()) : client(std::move(cfg)) {
    EXPECT_EQ(client.start(), nullptr);
    client.takeOutput();
    sessionId = ParseClientHello(client.clientHello())->sessionId;
  }
};

Bytes Plain(uint8_t type, Bytes body) {
  Bytes out;
  AppendPlainRecords(out, type, 0x0303, body);
  return out;
}

Bytes HelloRetry(const Bytes& sid, std::optional<uint16_t> group, Bytes cookie = {}) {
  static const uint8_t hrrRandom[32] = {0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c,
                                        0x02, 0x1e, 0x65, 0xb8, 0x91, 0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb,
                                        0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};
  Bytes body;
  Writer w(body);
  w.u16(0x0303);
  w.bytes(ByteView(hrrRandom, 32));
  w.u8(static_cast<uint8_t>(sid.size()));
  w.bytes(sid);
  w.u16(0x1301);
  w.u8(0);
  size_t exts = w.open(2);
  w.u16(wire::kExtSupportedVersions);
  w.u16(2);
  w.u16(0x0304);
  if (group) {
    w.u16(wire::kExtKeyShare);
    w.u16(2);
    w.u16(*group);
  }
  if (!cookie.empty()) {
    w.u16(wire::kExtCookie);
    size_t e = w.open(2);
    size_t c = w.open(2);
    w.bytes(cookie);
    w.close(c);
    w.close(e);
  }
  w.close(exts);
  Bytes msg = {wire::kServerHello, 0, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
  msg.insert(msg.end(), body.begin(), body.end());
  return Plain(kContentHandshake, msg);
}

TEST(ClientBadInput, MalformedRecordsGetTheMatchingPlaintextAlert) {
  struct Case {
    const char* name;
    Bytes input;
    uint8_t alert;
  };
  Bytes hugeRecord = {22, 3, 3, 0x40, 0x01};
  hugeRecord.resize(5 + 16385, 0);
  const std::vector<Case> cases = {
      {"an HTTP answer", B("HTTP/1.1 400 Bad Request\r\n\r\n"), alert::kUnexpectedMessage},
      {"plaintext record over 2^14", hugeRecord, alert::kRecordOverflow},
      {"protected record before any key", Plain(23, Bytes(40, 1)), alert::kUnexpectedMessage},
      {"change_cipher_spec of 2", Plain(20, {2}), alert::kUnexpectedMessage},
      {"alert of three bytes", Plain(21, {2, 40, 0}), alert::kDecodeError},
      {"empty handshake record", Bytes{22, 3, 3, 0, 0}, alert::kUnexpectedMessage},
      {"ServerHello over the message limit", Plain(22, {2, 0x01, 0x11, 0x70}), alert::kDecodeError},
      {"truncated ServerHello", Plain(22, {2, 0, 0, 6, 3, 3, 1, 2, 3, 4}), alert::kDecodeError},
      {"Finished first", Plain(22, {20, 0, 0, 1, 0}), alert::kUnexpectedMessage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Started s;
    base::Err e = s.client.feed(c.input);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(Classify(e), "tls");
    EXPECT_NE(base::Text(e).find(alert::Name(c.alert)), std::string::npos) << base::Text(e);
    EXPECT_EQ(ToHex(s.client.takeOutput()), ToHex(Bytes{21, 3, 3, 0, 2, 2, c.alert}));
  }
}

TEST(ClientBadInput, RemoteAlertEndsTheHandshakeWithoutAnAnswer) {
  Started s;
  base::Err e = s.client.feed(Plain(21, {2, alert::kHandshakeFailure}));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(Classify(e), "tls");
  EXPECT_NE(base::Text(e).find("remote error: handshake_failure"), std::string::npos);
  EXPECT_FALSE(s.client.hasOutput());
}

TEST(ClientBadInput, ProtectedRecordFaults) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;  // on the server's whole answer
    uint8_t alert;
  };
  for (const Case& c : {
           Case{"flipped ciphertext bit", [](Bytes& b) { b[b.size() - 20] ^= 1; }, alert::kBadRecordMac},
           Case{"record over 2^14 + 256", [](Bytes& b) {
                  // Replace everything after ServerHello + CCS with one oversized record header.
                  size_t shEnd = 5 + (static_cast<size_t>(b[3]) << 8 | b[4]) + 6;
                  b.resize(shEnd);
                  b.insert(b.end(), {23, 3, 3, 0x41, 0x01});
                },
                alert::kRecordOverflow},
       }) {
    SCOPED_TRACE(c.name);
    Client client(DefaultConfig());
    TestServer server(DefaultScript());
    ASSERT_EQ(client.start(), nullptr);
    Bytes flight = server.respond(client.takeOutput());
    c.damage(flight);
    base::Err e = client.feed(flight);
    ASSERT_NE(e, nullptr);
    EXPECT_NE(base::Text(e).find(alert::Name(c.alert)), std::string::npos) << base::Text(e);
    EXPECT_EQ(server.alertIn(client.takeOutput()), c.alert);
  }
}

TEST(ClientBadInput, HelloRetryRequestRules) {
  {
    SCOPED_TRACE("group already offered");
    Started s;
    base::Err e = s.client.feed(HelloRetry(s.sessionId, wire::kGroupX25519));
    ASSERT_NE(e, nullptr);
    EXPECT_NE(base::Text(e).find("illegal_parameter"), std::string::npos) << base::Text(e);
  }
  // Groups we can do that the Chromium hello does not list, and one nobody lists.
  for (uint16_t group : {wire::kGroupSecp521r1, wire::kGroupFfdhe2048, uint16_t{0x001e}}) {
    SCOPED_TRACE(group);
    Started s;
    base::Err e = s.client.feed(HelloRetry(s.sessionId, group));
    ASSERT_NE(e, nullptr);
    EXPECT_NE(base::Text(e).find("illegal_parameter"), std::string::npos);
  }
  {
    SCOPED_TRACE("secp521r1, which Firefox lists");
    Config cfg = DefaultConfig();
    cfg.fingerprint = Fingerprint::Firefox;
    Started s(cfg);
    ASSERT_EQ(s.client.feed(HelloRetry(s.sessionId, wire::kGroupSecp521r1)), nullptr);
    auto rec = s.client.takeOutput();
    auto h = ParseClientHello(ByteView(rec).subspan(6 + 5));
    ASSERT_TRUE(h && h->find(wire::kExtKeyShare));
    EXPECT_EQ(ToHex(ByteView(*h->find(wire::kExtKeyShare)).first(6)), "008900190085") << "one P-521 share";
  }
  {
    SCOPED_TRACE("a retry that changes nothing");
    Started s;
    base::Err e = s.client.feed(HelloRetry(s.sessionId, std::nullopt));
    ASSERT_NE(e, nullptr);
    EXPECT_NE(base::Text(e).find("changes nothing"), std::string::npos);
  }
  {
    SCOPED_TRACE("a second retry");
    Started s;
    ASSERT_EQ(s.client.feed(HelloRetry(s.sessionId, wire::kGroupSecp256r1)), nullptr);
    s.client.takeOutput();
    base::Err e = s.client.feed(HelloRetry(s.sessionId, wire::kGroupSecp384r1));
    ASSERT_NE(e, nullptr);
    EXPECT_NE(base::Text(e).find("second HelloRetryRequest"), std::string::npos);
  }
  {
    SCOPED_TRACE("cookie only: the second hello carries it and keeps the shares");
    Started s;
    ASSERT_EQ(s.client.feed(HelloRetry(s.sessionId, std::nullopt, {9, 8, 7})), nullptr);
    Bytes out = s.client.takeOutput();
    ASSERT_EQ(ToHex(ByteView(out).first(6)), "140303000101");  // change_cipher_spec first, as the browser
    Bytes rec(out.begin() + 6, out.end());
    ASSERT_EQ(rec[0], 22);
    auto h = ParseClientHello(ByteView(rec).subspan(5));
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(ToHex(*h->find(wire::kExtCookie)), "0003090807");
    const Bytes* ks = h->find(wire::kExtKeyShare);
    ASSERT_NE(ks, nullptr);
    EXPECT_EQ(ks->size(), 2u + 4 + 1216 + 4 + 32) << "hybrid and X25519, no GREASE share";
  }
}

Bytes X25519Public(const Bytes& priv) {
  Bytes pub(32);
  size_t len = 32;
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  if (k == nullptr || EVP_PKEY_get_raw_public_key(k, pub.data(), &len) != 1) pub.clear();
  EVP_PKEY_free(k);
  return pub;
}

TEST(ClientHooks, SessionIdFromTheHelloAndTheX25519Keys) {
  Config cfg = DefaultConfig();
  Bytes seenHello;
  SessionKeys seenKeys;
  cfg.hooks.sessionId = [&](ByteView hello, const SessionKeys& keys) {
    seenHello.assign(hello.begin(), hello.end());
    seenKeys = keys;
    std::array<uint8_t, 32> id{};
    id.fill(0x5e);
    return std::optional(id);
  };
  Exchange x(cfg, DefaultScript());
  ASSERT_EQ(x.err, nullptr) << base::Text(x.err);
  auto sent = ParseClientHello(x.client.clientHello());
  auto before = ParseClientHello(seenHello);
  ASSERT_TRUE(sent && before);
  std::string fives;
  for (int k = 0; k < 32; ++k) fives += "5e";
  EXPECT_EQ(ToHex(sent->sessionId), fives);
  EXPECT_EQ(ToHex(before->sessionId), std::string(64, '0'));
  // Apart from the session id the hook saw exactly the hello that was sent.
  Bytes patched = seenHello;
  std::fill(patched.begin() + BrowserHello::kSessionIdOffset, patched.begin() + BrowserHello::kSessionIdOffset + 32, 0x5e);
  EXPECT_EQ(patched, x.client.clientHello());
  // The keys are the private halves of the two X25519 public keys in the shares:
  // GREASE entry (2+2+1), hybrid entry (4 + 1184 ML-KEM + 32 X25519), X25519 entry (4 + 32).
  const Bytes* ks = sent->find(wire::kExtKeyShare);
  ASSERT_NE(ks, nullptr);
  ASSERT_EQ(ks->size(), 2u + 5 + 4 + 1216 + 4 + 32);
  EXPECT_EQ(ToHex(X25519Public(seenKeys.hybridX25519)), ToHex(ByteView(*ks).subspan(2 + 5 + 4 + 1184, 32)));
  EXPECT_EQ(ToHex(X25519Public(seenKeys.x25519)), ToHex(ByteView(*ks).subspan(ks->size() - 32, 32)));
  EXPECT_NE(seenKeys.x25519, seenKeys.hybridX25519);
}

TEST(ClientHooks, CertificateCheckCanBeReplaced) {
  // A certificate no configured root knows.
  ServerScript s = DefaultScript();
  s.leaf = testkit::MakeLeaf(testkit::MakeCa(KeyKind::EcdsaP256, "Elsewhere"), KeyKind::EcdsaP256, {"a.example"});
  {
    Exchange plain(DefaultConfig(), s);
    ASSERT_NE(plain.err, nullptr);
    EXPECT_EQ(Classify(plain.err), "cert");
  }
  for (bool accept : {true, false}) {
    SCOPED_TRACE(accept);
    Config cfg = DefaultConfig();
    size_t seenCerts = 0;
    cfg.hooks.verifyCertificate = [&](const std::vector<Bytes>& chain, const std::string& name) -> base::Err {
      seenCerts = chain.size();
      EXPECT_EQ(name, "a.example");
      return accept ? nullptr : base::New("pinned key mismatch");
    };
    Exchange x(cfg, s);
    EXPECT_EQ(seenCerts, 1u);
    if (accept) {
      EXPECT_EQ(x.err, nullptr) << base::Text(x.err);
    } else {
      ASSERT_NE(x.err, nullptr);
      EXPECT_EQ(Classify(x.err), "cert");
      EXPECT_NE(base::Text(x.err).find("pinned key mismatch"), std::string::npos);
    }
  }
}

// An ed25519 server (as a REALITY server answers) under a hello that does not list
// ed25519: refused unless the client offers it or is told to accept it anyway.
TEST(ClientScripted, Ed25519CertificateVerifyOnlyWhenOfferedOrAccepted) {
  ServerScript s = DefaultScript();
  s.leaf = testkit::MakeLeaf(SharedPki().ca, KeyKind::Ed25519, {"a.example"});
  struct Case {
    const char* name;
    bool offer, accept;
    bool completes;
    bool helloListsEd25519;
  };
  const Case cases[] = {
      {"default", false, false, false, false},
      {"offered", true, false, true, true},
      {"accepted without offer", false, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = DefaultConfig();
    cfg.offerEd25519 = c.offer;
    cfg.acceptEd25519WithoutOffer = c.accept;
    Exchange x(cfg, s);
    if (c.completes) {
      EXPECT_EQ(x.err, nullptr) << base::Text(x.err);
      EXPECT_TRUE(x.client.handshakeComplete());
      EXPECT_TRUE(x.server.readClientFinished(x.reply));
    } else {
      ExpectAlert(x, alert::kIllegalParameter, "signature scheme not allowed");
    }
    auto hello = ParseClientHello(x.client.clientHello());
    ASSERT_TRUE(hello && hello->find(wire::kExtSignatureAlgorithms));
    const Bytes& algs = *hello->find(wire::kExtSignatureAlgorithms);
    bool listed = false;
    for (size_t i = 2; i + 1 < algs.size(); i += 2) listed |= algs[i] == 0x08 && algs[i + 1] == 0x07;
    EXPECT_EQ(listed, c.helloListsEd25519);
  }
}

TEST(ClientBadInput, RandomBytesNeverCrashOrHang) {
  for (int i = 0; i < 300; ++i) {
    Started s;
    uint8_t len8[2];
    RAND_bytes(len8, 2);
    Bytes junk(1 + (len8[0] << 4 | len8[1] >> 4) % 3000);
    RAND_bytes(junk.data(), static_cast<int>(junk.size()));
    if (i % 2 == 0) junk[0] = 22;  // often a handshake record, to get past the first check
    base::Err e = s.client.feed(junk);
    if (e) {
      EXPECT_EQ(Classify(e), "tls");
    }
    EXPECT_FALSE(s.client.handshakeComplete());
  }
}

}  // namespace
}  // namespace velkin::net::browsertls
