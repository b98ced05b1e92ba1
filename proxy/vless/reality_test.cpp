#include "proxy/vless/reality.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "base/encoding.h"
#include "base/error.h"

namespace velkin::proxy::vless::reality {
namespace {

Bytes hex(std::string_view h) {
  auto raw = base::HexDecode(h);
  return Bytes(raw->begin(), raw->end());
}
template <class T>
std::string hexOf(const T& b) {
  return base::HexEncode(std::string(b.begin(), b.end()));
}

// A vector computed separately (Python's cryptography package: X25519, HKDF,
// AES-GCM and HMAC from their own code) for fixed keys and a made-up hello.
TEST(Reality, KnownAnswer) {
  Bytes clientPriv, serverPriv;
  for (int i = 1; i <= 32; i++) clientPriv.push_back(uint8_t(i));
  for (int i = 101; i <= 132; i++) serverPriv.push_back(uint8_t(i));
  Key32 serverPub = X25519Public(serverPriv);
  EXPECT_EQ(hexOf(serverPub), "5714769d116bf76436ae74bc793d2c30ad1903c59ac5273805c7e2698b410c36");
  Bytes hello = hex(
      "010000480303030a11181f262d343b424950575e656c737a81888f969da4abb2b9c0c7ced5dc20000000000000000000000000000000"
      "00000000000000000000000000000000000001020304");
  auto shared = X25519(clientPriv, serverPub);
  ASSERT_TRUE(shared.ok());
  Key32 auth = AuthKey(*shared, ByteSpan(hello).subspan(6, 32));
  EXPECT_EQ(hexOf(auth), "44452af9ecc1a5c70251f2cefbf92c8b0f3a1a7cb445dc3ef1223959f2a606fa");
  auto sid = DecodeShortId("0123abcd");
  ASSERT_TRUE(sid.ok());
  auto plain = SessionPlaintext({1, 8, 0}, 0x65432100, *sid);
  Key32 id = SealSessionId(auth, hello, plain);
  EXPECT_EQ(hexOf(id), "6f26d179f49f39fdf9cc85ccda35271365057407c2991021212cafa5740f543c");
  Bytes edPub;
  for (int i = 200; i < 232; i++) edPub.push_back(uint8_t(i));
  EXPECT_EQ(hexOf(CertificateSignature(auth, edPub)),
            "8f722a8de22bd1f1e70eeff8cd338e9d4ee16a28bfca5cb6b9ef7a8a919d3843353bbc2ad7ebb66d41543c601ce4dd757ee3b84e"
            "34a4f85b9233fb5c53e53944");

  // The server opens it with its own key, and only the unchanged hello.
  auto sharedAtServer = X25519(serverPriv, X25519Public(clientPriv));
  ASSERT_TRUE(sharedAtServer.ok());
  EXPECT_EQ(*sharedAtServer, *shared);
  auto opened = OpenSessionId(auth, hello, id);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, plain);
  Bytes changed = hello;
  changed.back() ^= 1;
  EXPECT_FALSE(OpenSessionId(auth, changed, id).has_value());
}

TEST(Reality, SettingsThatDoNotDecodeNameTheSetting) {
  const std::string goodKey = base::Base64Encode(std::string(32, 'k'), base::Base64Alphabet::URL,
                                                 base::Base64Padding::Without);
  struct Case {
    std::string publicKey, shortId, mldsa;
    std::string wantPrefix;  // empty: decodes
  } cases[] = {
      {goodKey, "", "", ""},
      {goodKey, "0123456789abcdef", "", ""},
      {goodKey, "ab", "", ""},
      {"", "", "", "publicKey: "},
      {goodKey + "A", "", "", "publicKey: "},
      {goodKey.substr(1), "", "", "publicKey: "},
      {std::string(43, '+'), "", "", "publicKey: "},  // the standard alphabet
      {goodKey, "abc", "", "shortId: "},
      {goodKey, "0123456789abcdef01", "", "shortId: "},
      {goodKey, "zz", "", "shortId: "},
      {goodKey, "", "AAAA", "mldsa65Verify: "},
      {goodKey, "", base::Base64Encode(std::string(1952, 'm')), ""},
  };
  for (const auto& c : cases) {
    auto k = DecodeClientKeys(c.publicKey, c.shortId, c.mldsa);
    if (c.wantPrefix.empty()) {
      EXPECT_TRUE(k.ok()) << c.publicKey << " " << c.shortId << ": " << base::Text(k.error());
      continue;
    }
    ASSERT_FALSE(k.ok()) << c.publicKey << " " << c.shortId;
    EXPECT_EQ(base::Text(k.error()).rfind(c.wantPrefix, 0), 0u) << base::Text(k.error());
  }
  auto k = DecodeClientKeys(goodKey, "ab", "");
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(hexOf(k->shortId), "ab00000000000000");
}

// DER of a certificate made with libcrypto: an Ed25519 key (or another), with
// an OID 0.0 extension of `ext` bytes first when given.
Bytes certificate(const char* keyType, size_t ext) {
  EVP_PKEY* key = keyType == std::string("EC") ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")
                                                : EVP_PKEY_Q_keygen(nullptr, nullptr, keyType);
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 60);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC, (const unsigned char*)"r", -1, -1, 0);
  X509_set_pubkey(x, key);
  if (ext) {
    Bytes value(ext, 0x5c);
    ASN1_OBJECT* oid = OBJ_txt2obj("0.0", 1);
    ASN1_OCTET_STRING* v = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(v, value.data(), int(value.size()));
    X509_EXTENSION* e = X509_EXTENSION_create_by_OBJ(nullptr, oid, 0, v);
    X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
    ASN1_OCTET_STRING_free(v);
    ASN1_OBJECT_free(oid);
  }
  X509_sign(x, key, keyType == std::string("EC") ? EVP_sha256() : nullptr);
  unsigned char* der = nullptr;
  int n = i2d_X509(x, &der);
  Bytes out(der, der + n);
  OPENSSL_free(der);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

// The leaf facts straight from the DER agree with libcrypto's reading.
TEST(Reality, LeafFacts) {
  struct Case {
    const char* key;
    size_t ext;
    const char* wantError;  // empty: readable
  } cases[] = {{"ED25519", 0, ""}, {"ED25519", 3309, ""}, {"ED25519", 10, ""}, {"EC", 0, "not Ed25519"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " ext " + std::to_string(c.ext));
    Bytes der = certificate(c.key, c.ext);
    auto f = ReadLeaf(der);
    if (*c.wantError) {
      ASSERT_FALSE(f.ok());
      EXPECT_NE(base::Text(f.error()).find(c.wantError), std::string::npos) << base::Text(f.error());
      continue;
    }
    ASSERT_TRUE(f.ok()) << base::Text(f.error());
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, long(der.size()));
    ASSERT_NE(x, nullptr);
    uint8_t pub[32];
    size_t len = 32;
    EVP_PKEY_get_raw_public_key(X509_get0_pubkey(x), pub, &len);
    EXPECT_TRUE(std::equal(pub, pub + 32, f->ed25519Public.begin()));
    EXPECT_TRUE(std::equal(der.end() - 64, der.end(), f->signature.begin()));
    EXPECT_EQ(f->firstExtension, Bytes(c.ext, 0x5c));
    X509_free(x);
    // Every cut of the DER is refused, never read past.
    for (size_t cut : {size_t{0}, size_t{1}, der.size() / 2, der.size() - 1}) {
      EXPECT_FALSE(ReadLeaf(ByteSpan(der).first(cut)).ok()) << cut;
    }
  }
}

}  // namespace
}  // namespace velkin::proxy::vless::reality
