// TLS 1.3 cipher suites, the HKDF key schedule helpers and AEAD record protection,
// all on libcrypto.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string_view>

#include "net/browsertls/bytes.h"

namespace velkin::net::browsertls {

struct CipherSuite {
  uint16_t id;
  const char* name;
  const EVP_MD* (*md)();
  const EVP_CIPHER* (*aead)();
  size_t keyLen;
  size_t hashLen;
};

// The suite for a TLS 1.3 id (0x1301 AES-128-GCM-SHA256, 0x1302 AES-256-GCM-SHA384,
// 0x1303 CHACHA20-POLY1305-SHA256), or null.
const CipherSuite* FindSuite(uint16_t id);

Bytes Hash(const CipherSuite& s, ByteView data);
Bytes HkdfExtract(const CipherSuite& s, ByteView salt, ByteView ikm);
// HKDF-Expand-Label(secret, "tls13 " + label, context, length).
Bytes HkdfExpandLabel(const CipherSuite& s, ByteView secret, std::string_view label, ByteView context,
                      size_t length);
Bytes Hmac(const CipherSuite& s, ByteView key, ByteView data);

// One direction of record protection: key and IV from a traffic secret, a 64-bit
// sequence number, nonce = IV xor sequence.
class RecordCipher {
 public:
  RecordCipher(const CipherSuite& suite, ByteView trafficSecret);
  ~RecordCipher();
  RecordCipher(const RecordCipher&) = delete;
  RecordCipher& operator=(const RecordCipher&) = delete;

  // Appends one protected record (header included) holding `plaintext` of inner
  // type `type`. False when libcrypto fails or the sequence number is exhausted.
  bool seal(uint8_t type, ByteView plaintext, Bytes& out);
  // Opens a protected record body given its 5-byte header; on success `plaintext`
  // holds the inner content (padding removed) and `type` its inner type.
  bool open(ByteView header, ByteView body, uint8_t& type, Bytes& plaintext);

  const Bytes& secret() const { return secret_; }

 private:
  void nonce(uint8_t out[12]) const;
  const CipherSuite& suite_;
  Bytes secret_, key_, iv_;
  uint64_t seq_ = 0;
  EVP_CIPHER_CTX* ctx_;
};

}  // namespace velkin::net::browsertls
