#include "net/browsertls/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <cstring>

namespace velkin::net::browsertls {
namespace {

const CipherSuite kSuites[] = {
    {0x1301, "TLS_AES_128_GCM_SHA256", EVP_sha256, EVP_aes_128_gcm, 16, 32},
    {0x1302, "TLS_AES_256_GCM_SHA384", EVP_sha384, EVP_aes_256_gcm, 32, 48},
    {0x1303, "TLS_CHACHA20_POLY1305_SHA256", EVP_sha256, EVP_chacha20_poly1305, 32, 32},
};

constexpr size_t kTagLen = 16;
constexpr size_t kMaxPlaintext = 16384;

Bytes Hkdf(const CipherSuite& s, int mode, ByteView salt, ByteView key, ByteView info, size_t outLen) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  Bytes out(outLen);
  static const uint8_t kEmpty = 0;
  auto ptr = [](ByteView v) { return v.empty() ? &kEmpty : v.data(); };
  bool ok = ctx != nullptr && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_CTX_set_hkdf_mode(ctx, mode) == 1 &&
            EVP_PKEY_CTX_set_hkdf_md(ctx, s.md()) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_key(ctx, ptr(key), static_cast<int>(key.size())) == 1;
  if (ok && mode == EVP_KDF_HKDF_MODE_EXTRACT_ONLY) {
    ok = EVP_PKEY_CTX_set1_hkdf_salt(ctx, ptr(salt), static_cast<int>(salt.size())) == 1;
  }
  if (ok && mode == EVP_KDF_HKDF_MODE_EXPAND_ONLY) {
    ok = EVP_PKEY_CTX_add1_hkdf_info(ctx, ptr(info), static_cast<int>(info.size())) == 1;
  }
  size_t len = outLen;
  ok = ok && EVP_PKEY_derive(ctx, out.data(), &len) == 1 && len == outLen;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) out.clear();
  return out;
}

}  // namespace

const CipherSuite* FindSuite(uint16_t id) {
  for (const auto& s : kSuites) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

Bytes Hash(const CipherSuite& s, ByteView data) {
  Bytes out(s.hashLen);
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, s.md(), nullptr) != 1 || n != s.hashLen) out.clear();
  return out;
}

Bytes HkdfExtract(const CipherSuite& s, ByteView salt, ByteView ikm) {
  Bytes zeros;
  if (salt.empty()) {
    zeros.assign(s.hashLen, 0);
    salt = zeros;
  }
  return Hkdf(s, EVP_KDF_HKDF_MODE_EXTRACT_ONLY, salt, ikm, {}, s.hashLen);
}

Bytes HkdfExpandLabel(const CipherSuite& s, ByteView secret, std::string_view label, ByteView context,
                      size_t length) {
  Bytes info;
  Writer w(info);
  w.u16(static_cast<uint16_t>(length));
  w.u8(static_cast<uint8_t>(6 + label.size()));
  w.bytes(std::string_view("tls13 "));
  w.bytes(label);
  w.u8(static_cast<uint8_t>(context.size()));
  w.bytes(context);
  return Hkdf(s, EVP_KDF_HKDF_MODE_EXPAND_ONLY, {}, secret, info, length);
}

Bytes Hmac(const CipherSuite& s, ByteView key, ByteView data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  if (HMAC(s.md(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &n) == nullptr) {
    return {};
  }
  out.resize(n);
  return out;
}

RecordCipher::RecordCipher(const CipherSuite& suite, ByteView trafficSecret)
    : suite_(suite), secret_(trafficSecret.begin(), trafficSecret.end()), ctx_(EVP_CIPHER_CTX_new()) {
  key_ = HkdfExpandLabel(suite, trafficSecret, "key", {}, suite.keyLen);
  iv_ = HkdfExpandLabel(suite, trafficSecret, "iv", {}, 12);
}

RecordCipher::~RecordCipher() {
  EVP_CIPHER_CTX_free(ctx_);
  OPENSSL_cleanse(key_.data(), key_.size());
  OPENSSL_cleanse(secret_.data(), secret_.size());
}

void RecordCipher::nonce(uint8_t out[12]) const {
  std::memcpy(out, iv_.data(), 12);
  for (int i = 0; i < 8; ++i) out[4 + i] ^= static_cast<uint8_t>(seq_ >> (8 * (7 - i)));
}

bool RecordCipher::seal(uint8_t type, ByteView plaintext, Bytes& out) {
  if (ctx_ == nullptr || key_.empty() || iv_.size() != 12 || seq_ == UINT64_MAX || plaintext.size() > kMaxPlaintext) {
    return false;
  }
  size_t innerLen = plaintext.size() + 1;
  size_t recLen = innerLen + kTagLen;
  uint8_t header[5] = {23, 0x03, 0x03, static_cast<uint8_t>(recLen >> 8), static_cast<uint8_t>(recLen)};
  size_t at = out.size();
  out.insert(out.end(), header, header + 5);
  out.resize(at + 5 + recLen);
  uint8_t* ct = out.data() + at + 5;
  std::memcpy(ct, plaintext.data(), plaintext.size());
  ct[plaintext.size()] = type;
  uint8_t n[12];
  nonce(n);
  int len = 0;
  bool ok = EVP_EncryptInit_ex(ctx_, suite_.aead(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx_, nullptr, nullptr, key_.data(), n) == 1 &&
            EVP_EncryptUpdate(ctx_, nullptr, &len, header, 5) == 1 &&
            EVP_EncryptUpdate(ctx_, ct, &len, ct, static_cast<int>(innerLen)) == 1 &&
            EVP_EncryptFinal_ex(ctx_, ct + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTagLen, ct + innerLen) == 1;
  if (!ok) {
    out.resize(at);
    return false;
  }
  ++seq_;
  return true;
}

bool RecordCipher::open(ByteView header, ByteView body, uint8_t& type, Bytes& plaintext) {
  if (ctx_ == nullptr || key_.empty() || iv_.size() != 12 || seq_ == UINT64_MAX || body.size() < kTagLen + 1) {
    return false;
  }
  size_t ctLen = body.size() - kTagLen;
  plaintext.resize(ctLen);
  uint8_t n[12];
  nonce(n);
  uint8_t tag[kTagLen];
  std::memcpy(tag, body.data() + ctLen, kTagLen);
  int len = 0, fin = 0;
  bool ok = EVP_DecryptInit_ex(ctx_, suite_.aead(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx_, nullptr, nullptr, key_.data(), n) == 1 &&
            EVP_DecryptUpdate(ctx_, nullptr, &len, header.data(), static_cast<int>(header.size())) == 1 &&
            EVP_DecryptUpdate(ctx_, plaintext.data(), &len, body.data(), static_cast<int>(ctLen)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTagLen, tag) == 1 &&
            EVP_DecryptFinal_ex(ctx_, plaintext.data() + len, &fin) == 1;
  if (!ok) {
    plaintext.clear();
    return false;
  }
  ++seq_;
  // Strip the zero padding; the last non-zero byte is the inner content type.
  size_t end = plaintext.size();
  while (end > 0 && plaintext[end - 1] == 0) --end;
  if (end == 0) {
    type = 0;  // no content type: the caller answers unexpected_message
    plaintext.clear();
    return true;
  }
  type = plaintext[end - 1];
  plaintext.resize(end - 1);
  return true;
}

}  // namespace velkin::net::browsertls
