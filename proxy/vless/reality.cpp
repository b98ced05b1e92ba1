#include "proxy/vless/reality.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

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

base::Result<LeafFacts> ReadLeaf(ByteSpan der) {
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, long(der.size()));
  if (!x || p != der.data() + der.size()) {
    X509_free(x);
    return Errorf("the certificate does not parse");
  }
  LeafFacts f;
  EVP_PKEY* key = X509_get0_pubkey(x);
  size_t len = f.ed25519Public.size();
  bool ed = key && EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519 &&
            EVP_PKEY_get_raw_public_key(key, f.ed25519Public.data(), &len) == 1;
  const ASN1_BIT_STRING* sig = nullptr;
  X509_get0_signature(&sig, nullptr, x);
  bool sigOk = sig && ASN1_STRING_length(sig) == 64;
  if (sigOk) std::memcpy(f.signature.data(), ASN1_STRING_get0_data(sig), 64);
  if (X509_get_ext_count(x) > 0) {
    X509_EXTENSION* ext = X509_get_ext(x, 0);
    char oid[16] = {};
    OBJ_obj2txt(oid, sizeof oid, X509_EXTENSION_get_object(ext), 1);
    if (std::string_view(oid) == "0.0") {
      const ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(ext);
      f.firstExtension.assign(ASN1_STRING_get0_data(v), ASN1_STRING_get0_data(v) + ASN1_STRING_length(v));
    }
  }
  X509_free(x);
  if (!ed) return Errorf("the certificate's key is not Ed25519");
  if (!sigOk) return Errorf("the certificate's signature is not 64 bytes");
  return f;
}

}  // namespace velkin::proxy::vless::reality
