#include "proxy/vless/reality.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <cstring>

#include "base/encoding.h"
#include "base/format.h"

namespace velkin::proxy::vless::reality {

using base::Errorf;

base::Result<ShortId> DecodeShortId(std::string_view text) {
  ShortId id{};
  if (text.size() > 16) return Errorf("shortId: %q is longer than 16 hex digits", text);
  auto raw = base::HexDecode(text);
  if (!raw) return Errorf("shortId: %q is not hex of even length", text);
  std::memcpy(id.data(), raw->data(), raw->size());
  return id;
}

base::Result<ClientKeys> DecodeClientKeys(std::string_view publicKey, std::string_view shortId,
                                          std::string_view mldsa65Verify) {
  ClientKeys k;
  auto pk = base::Base64Decode(publicKey, base::Base64Alphabet::URL, base::Base64Padding::Without);
  if (!pk || pk->size() != 32)
    return Errorf("publicKey: %q is not 32 bytes of URL-safe Base64 without padding", publicKey);
  std::memcpy(k.publicKey.data(), pk->data(), 32);
  auto sid = DecodeShortId(shortId);
  if (!sid) return sid.error();
  k.shortId = *sid;
  if (!mldsa65Verify.empty()) {
    // Written in either Base64 alphabet, with or without padding.
    base::Result<std::string> mv = base::Errorf("");
    for (auto a : {base::Base64Alphabet::URL, base::Base64Alphabet::Std}) {
      for (auto p : {base::Base64Padding::Without, base::Base64Padding::With}) {
        if (!mv) mv = base::Base64Decode(mldsa65Verify, a, p);
      }
    }
    if (!mv || mv->size() != kMldsa65PublicKey)
      return Errorf("mldsa65Verify: not a Base64 ML-DSA-65 public key of %d bytes", kMldsa65PublicKey);
    k.mldsa65Verify.assign(mv->begin(), mv->end());
  }
  return k;
}

base::Result<Key32> X25519(ByteSpan privateKey, ByteSpan peerPublic) {
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size());
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublic.data(), peerPublic.size());
  EVP_PKEY_CTX* ctx = key ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
  Key32 out{};
  size_t len = out.size();
  bool ok = key && peer && ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
            EVP_PKEY_derive(ctx, out.data(), &len) == 1 && len == out.size();
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  EVP_PKEY_free(key);
  if (!ok) return Errorf("x25519 failed");
  return out;
}

Key32 X25519Public(ByteSpan privateKey) {
  Key32 pub{};
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size());
  size_t len = pub.size();
  if (key) EVP_PKEY_get_raw_public_key(key, pub.data(), &len);
  EVP_PKEY_free(key);
  return pub;
}

std::pair<Key32, Key32> X25519KeyPair() {
  Key32 priv{}, pub{};
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  size_t len = priv.size();
  if (key) EVP_PKEY_get_raw_private_key(key, priv.data(), &len);
  len = pub.size();
  if (key) EVP_PKEY_get_raw_public_key(key, pub.data(), &len);
  EVP_PKEY_free(key);
  return {priv, pub};
}

Key32 AuthKey(const Key32& shared, ByteSpan helloRandom) {
  Key32 out{};
  static const char kInfo[] = "REALITY";
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  size_t len = out.size();
  bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_key(ctx, shared.data(), int(shared.size())) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_salt(ctx, helloRandom.data(), 20) == 1 &&
            EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const uint8_t*>(kInfo), 7) == 1 &&
            EVP_PKEY_derive(ctx, out.data(), &len) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) out.fill(0);
  return out;
}

std::array<uint8_t, 16> SessionPlaintext(const std::array<uint8_t, 3>& version, uint32_t unixTime,
                                         const ShortId& shortId) {
  std::array<uint8_t, 16> p{};
  std::memcpy(p.data(), version.data(), 3);
  p[4] = uint8_t(unixTime >> 24);
  p[5] = uint8_t(unixTime >> 16);
  p[6] = uint8_t(unixTime >> 8);
  p[7] = uint8_t(unixTime);
  std::memcpy(p.data() + 8, shortId.data(), 8);
  return p;
}

namespace {

// AES-256-GCM with the nonce random[20..32) of the hello: seals 16 bytes or
// opens 16 bytes plus tag.
bool gcm(bool seal, const Key32& key, ByteSpan hello, const uint8_t* in, uint8_t* out, uint8_t* tag) {
  if (hello.size() < kSessionIdOffset + 32) return false;
  const uint8_t* nonce = hello.data() + 6 + 20;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  bool ok = ctx && EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, seal ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), nonce, seal ? 1 : 0) == 1 &&
            EVP_CipherUpdate(ctx, nullptr, &n, hello.data(), int(hello.size())) == 1 &&
            EVP_CipherUpdate(ctx, out, &n, in, 16) == 1;
  if (ok && !seal) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag) == 1;
  ok = ok && EVP_CipherFinal_ex(ctx, out + 16, &n) == 1;
  if (ok && seal) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

}  // namespace

Key32 SealSessionId(const Key32& authKey, ByteSpan hello, const std::array<uint8_t, 16>& plaintext) {
  Key32 id{};
  uint8_t scratch[32];
  if (gcm(true, authKey, hello, plaintext.data(), scratch, id.data() + 16)) std::memcpy(id.data(), scratch, 16);
  return id;
}

std::optional<std::array<uint8_t, 16>> OpenSessionId(const Key32& authKey, ByteSpan hello, const Key32& sessionId) {
  uint8_t out[32];
  uint8_t tag[16];
  std::memcpy(tag, sessionId.data() + 16, 16);
  if (!gcm(false, authKey, hello, sessionId.data(), out, tag)) return std::nullopt;
  std::array<uint8_t, 16> p;
  std::memcpy(p.data(), out, 16);
  return p;
}

namespace {

std::array<uint8_t, 64> hmac512(const Key32& key, std::initializer_list<ByteSpan> parts) {
  std::vector<uint8_t> data;
  for (ByteSpan p : parts) data.insert(data.end(), p.begin(), p.end());
  std::array<uint8_t, 64> out{};
  unsigned int n = 0;
  if (!HMAC(EVP_sha512(), key.data(), int(key.size()), data.data(), data.size(), out.data(), &n)) out.fill(0);
  return out;
}

}  // namespace

std::array<uint8_t, 64> CertificateSignature(const Key32& authKey, ByteSpan ed25519Public) {
  return hmac512(authKey, {ed25519Public});
}

std::array<uint8_t, 64> MldsaMessage(const Key32& authKey, ByteSpan ed25519Public, ByteSpan clientHello,
                                     ByteSpan serverHello) {
  return hmac512(authKey, {ed25519Public, clientHello, serverHello});
}

namespace {

// A DER element: its tag and contents; `rest` is what follows it.
struct Der {
  uint8_t tag = 0;
  ByteSpan body, rest;
};

bool derNext(ByteSpan in, Der& out) {
  if (in.size() < 2) return false;
  out.tag = in[0];
  size_t len = in[1], at = 2;
  if (len & 0x80) {
    size_t n = len & 0x7f;
    if (n == 0 || n > 3 || in.size() < 2 + n) return false;
    len = 0;
    for (size_t i = 0; i < n; i++) len = len << 8 | in[2 + i];
    at += n;
  }
  if (in.size() - at < len) return false;
  out.body = in.subspan(at, len);
  out.rest = in.subspan(at + len);
  return true;
}

}  // namespace

// Read straight from the DER: parsing the certificate through libcrypto costs
// far more (its decoders), and the TLS client has parsed it once already.
// Certificate ::= SEQUENCE { tbs SEQUENCE { [0] version, serial, signature,
// issuer, validity, subject, SubjectPublicKeyInfo, ... [3] extensions },
// signatureAlgorithm, signatureValue BIT STRING }.
base::Result<LeafFacts> ReadLeaf(ByteSpan der) {
  auto bad = [] { return Errorf("the certificate does not parse"); };
  Der cert, tbs, field, sigAlg, sig;
  if (!derNext(der, cert) || cert.tag != 0x30 || !cert.rest.empty()) return bad();
  if (!derNext(cert.body, tbs) || tbs.tag != 0x30) return bad();
  if (!derNext(tbs.rest, sigAlg) || sigAlg.tag != 0x30 || !derNext(sigAlg.rest, sig) || sig.tag != 0x03 ||
      !sig.rest.empty())
    return bad();
  LeafFacts f;
  ByteSpan in = tbs.body;
  if (!derNext(in, field)) return bad();
  if (field.tag == 0xa0) in = field.rest;  // the version
  // serial, signature, issuer, validity, subject
  for (int i = 0; i < 5; i++) {
    if (!derNext(in, field)) return bad();
    in = field.rest;
  }
  Der spki, alg, oid, key;
  if (!derNext(in, spki) || spki.tag != 0x30 || !derNext(spki.body, alg) || alg.tag != 0x30 ||
      !derNext(alg.body, oid) || !derNext(alg.rest, key) || key.tag != 0x03)
    return bad();
  static const uint8_t kEd25519[] = {0x2b, 0x65, 0x70};  // 1.3.101.112
  if (oid.tag != 0x06 || !std::equal(oid.body.begin(), oid.body.end(), std::begin(kEd25519), std::end(kEd25519)) ||
      key.body.size() != 33 || key.body[0] != 0)
    return Errorf("the certificate's key is not Ed25519");
  std::memcpy(f.ed25519Public.data(), key.body.data() + 1, 32);
  if (sig.body.size() != 65 || sig.body[0] != 0) return Errorf("the certificate's signature is not 64 bytes");
  std::memcpy(f.signature.data(), sig.body.data() + 1, 64);
  // Optional unique ids, then [3] { SEQUENCE OF Extension }: the first extension.
  for (in = spki.rest; derNext(in, field); in = field.rest) {
    Der list, ext, extOid, value;
    if (field.tag != 0xa3 || !derNext(field.body, list) || !derNext(list.body, ext) || !derNext(ext.body, extOid))
      continue;
    if (extOid.tag != 0x06 || extOid.body.size() != 1 || extOid.body[0] != 0) break;  // OID 0.0
    ByteSpan v = extOid.rest;
    if (derNext(v, value) && value.tag == 0x01) v = value.rest;  // critical
    if (derNext(v, value) && value.tag == 0x04) f.firstExtension.assign(value.body.begin(), value.body.end());
    break;
  }
  return f;
}

}  // namespace velkin::proxy::vless::reality
