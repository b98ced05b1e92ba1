/*
 * Plays the server side of a TLS 1.3 handshake in memory, as a script tells it to, so a client can
 * be tested without a socket. respond must come first: it answers the ClientHello with the whole
 * server flight and derives the traffic secrets. readClientFinished then checks the client's reply
 * and installs the key that open needs, while seal works once respond has succeeded. The running
 * transcript links the steps, since signatures, Finished values and secrets are computed from its
 * hash at fixed points.
 */
#include "net/browsertls/test_server.h"

#include <brotli/encode.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <zlib.h>
#include <zstd.h>

#include <cstring>

#include "net/browsertls/hello.h"
#include "net/browsertls/mlkem.h"
#include "net/browsertls/record.h"

namespace velkin::net::browsertls::testutil {
namespace {

// Frames a handshake message: one type byte, a 24-bit length, then the body. The transcript hash
// covers this header too.
Bytes Message(uint8_t type, const Bytes& body) {
  Bytes m;
  Writer w(m);
  w.u8(type);
  w.u24(static_cast<uint32_t>(body.size()));
  w.bytes(body);
  return m;
}

// X25519 with a fresh key: returns our public key and the shared secret.
bool X25519With(ByteView peer, Bytes& pub, Bytes& shared) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  EVP_PKEY* p = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size());
  pub.resize(32);
  size_t len = 32;
  // A failed step turns ok false and skips the later ones, so control still reaches the frees
  // below, which accept null.
  bool ok = key && p && EVP_PKEY_get_raw_public_key(key, pub.data(), &len) == 1;
  EVP_PKEY_CTX* ctx = ok ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
  shared.resize(32);
  len = 32;
  ok = ok && ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, p) == 1 &&
       EVP_PKEY_derive(ctx, shared.data(), &len) == 1;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(p);
  EVP_PKEY_free(key);
  return ok;
}

// ECDH on P-256 with a fresh key: our uncompressed point and the shared secret.
bool P256With(ByteView peer, Bytes& pub, Bytes& shared) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  EVP_PKEY* p = EVP_PKEY_new();
  size_t len = 0;
  // An empty EVP_PKEY has no curve yet. The parameters must be copied from our key before the
  // peer's encoded point can be set.
  bool ok = key && p && EVP_PKEY_copy_parameters(p, key) == 1 &&
            EVP_PKEY_set1_encoded_public_key(p, peer.data(), peer.size()) == 1;
  // An uncompressed point is a format byte and two 32-byte coordinates, 65 bytes in all.
  pub.resize(65);
  ok = ok && EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, pub.data(), 65, &len) == 1;
  EVP_PKEY_CTX* ctx = ok ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
  shared.resize(32);
  len = 32;
  ok = ok && ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, p) == 1 &&
       EVP_PKEY_derive(ctx, shared.data(), &len) == 1;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(p);
  EVP_PKEY_free(key);
  return ok;
}

// Compresses a certificate message body as RFC 8879 allows.
Bytes Compress(uint16_t algorithm, const Bytes& in) {
  // The branches size the buffer for the worst case, compress, then shrink it to the length
  // written. An algorithm outside the three leaves the result empty.
  Bytes out;
  if (algorithm == wire::kBrotli) {
    out.resize(BrotliEncoderMaxCompressedSize(in.size()));
    size_t n = out.size();
    BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(), in.data(),
                          &n, out.data());
    out.resize(n);
  } else if (algorithm == wire::kZlib) {
    uLongf n = compressBound(static_cast<uLong>(in.size()));
    out.resize(n);
    compress(out.data(), &n, in.data(), static_cast<uLong>(in.size()));
    out.resize(n);
  } else if (algorithm == wire::kZstd) {
    out.resize(ZSTD_compressBound(in.size()));
    out.resize(ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3));
  }
  return out;
}

std::vector<std::pair<uint8_t, Bytes>> RecordsOf(ByteView in) {
  std::vector<std::pair<uint8_t, Bytes>> out;
  Reader r(in);
  // A record header is five bytes: type, version and length. A truncated record at the end stops
  // the loop and is left out, while the complete ones before it are still returned.
  while (r.left() >= 5) {
    uint8_t type;
    uint16_t version;
    ByteView body;
    if (!r.u8(type) || !r.u16(version) || !r.block(2, body)) break;
    out.emplace_back(type, Bytes(body.begin(), body.end()));
  }
  return out;
}

// Rebuilds the record header that TLS 1.3 authenticates along with the ciphertext. The length is
// big-endian, so 300 becomes 01 2c.
Bytes Header(uint8_t type, size_t len) {
  return {type, 0x03, 0x03, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
}

}  // namespace

TestServer::TestServer(ServerScript script) : s_(std::move(script)) {}
TestServer::~TestServer() = default;

// Returns a plaintext ServerHello, a change_cipher_spec record and the encrypted rest of the
// flight. On failure the result is empty and error_ says why.
Bytes TestServer::respond(ByteView clientFlight) {
  auto records = RecordsOf(clientFlight);
  if (records.empty() || records[0].first != kContentHandshake) {
    error_ = "no ClientHello record";
    return {};
  }
  // The first record's body is taken as the complete ClientHello message, header included. It
  // later starts the transcript unchanged.
  clientHello_ = records[0].second;
  auto hello = ParseClientHello(clientHello_);
  if (!hello) {
    error_ = "malformed ClientHello";
    return {};
  }
  suite_ = FindSuite(s_.suite);
  // The client's share for our group.
  Bytes clientShare;
  if (const Bytes* ks = hello->find(wire::kExtKeyShare)) {
    Reader r(*ks), list;
    r.block(2, list);
    while (!list.empty()) {
      uint16_t g;
      ByteView k;
      if (!list.u16(g) || !list.block(2, k)) break;
      // Shares for other groups are passed over. If none matches, clientShare stays empty and the
      // size tests below fail.
      if (g == s_.group) clientShare.assign(k.begin(), k.end());
    }
  }
  Bytes serverShare, shared;
  // The hybrid share is a 1184-byte ML-KEM key followed by a 32-byte X25519 key, 1216 bytes
  // together.
  if (s_.group == wire::kGroupX25519MlKem768 && clientShare.size() == 1216) {
    mlkem768::Ciphertext ct;
    mlkem768::SharedSecret ss;
    Bytes xpub, xss;
    if (!mlkem768::Encaps(ByteView(clientShare).first(1184), ct, ss) ||
        !X25519With(ByteView(clientShare).subspan(1184), xpub, xss)) {
      error_ = "hybrid exchange failed";
      return {};
    }
    // Both the reply and the secret put the ML-KEM part first: 1088 + 32 bytes of share and 32 +
    // 32 bytes of secret. The client must join its halves in the same order or the handshake keys
    // differ.
    serverShare.assign(ct.begin(), ct.end());
    serverShare.insert(serverShare.end(), xpub.begin(), xpub.end());
    shared.assign(ss.begin(), ss.end());
    shared.insert(shared.end(), xss.begin(), xss.end());
  } else if (s_.group == wire::kGroupX25519 && clientShare.size() == 32) {
    if (!X25519With(clientShare, serverShare, shared)) {
      error_ = "x25519 failed";
      return {};
    }
  } else if (s_.group == wire::kGroupSecp256r1 && clientShare.size() == 65) {
    if (!P256With(clientShare, serverShare, shared)) {
      error_ = "p-256 failed";
      return {};
    }
  } else {
    error_ = "no usable key share";
    return {};
  }

  Bytes out;
  std::vector<Bytes> flight;
  transcript_ = clientHello_;
  // The script's rewrite hook may turn one message into none, one or several. The transcript takes
  // what is really sent, so later hashes match what the client saw. Encrypted messages wait in
  // flight, because they are sealed together at the end.
  auto send = [&](uint8_t type, Bytes msg, bool encrypted) {
    std::vector<Bytes> msgs = s_.rewrite ? s_.rewrite(type, msg) : std::vector<Bytes>{msg};
    for (auto& m : msgs) {
      transcript_.insert(transcript_.end(), m.begin(), m.end());
      if (encrypted) {
        flight.push_back(m);
      } else {
        AppendPlainRecords(out, kContentHandshake, wire::kTls12, m);
      }
    }
  };

  {
    Bytes sh;
    Writer w(sh);
    w.u16(wire::kTls12);
    Bytes random(32, 0x42);
    w.bytes(random);
    // TLS 1.3 clients expect their session id echoed back and abort if it differs.
    w.u8(static_cast<uint8_t>(hello->sessionId.size()));
    w.bytes(hello->sessionId);
    w.u16(s_.suite);
    w.u8(0);
    size_t exts = w.open(2);
    w.u16(wire::kExtSupportedVersions);
    w.u16(2);
    w.u16(wire::kTls13);
    w.u16(wire::kExtKeyShare);
    size_t ks = w.open(2);
    w.u16(s_.group);
    size_t k = w.open(2);
    w.bytes(serverShare);
    // Lengths are closed from the innermost outwards, because an outer length includes the inner
    // fields.
    w.close(k);
    w.close(ks);
    w.close(exts);
    send(wire::kServerHello, Message(wire::kServerHello, sh), false);
  }
  // A change_cipher_spec record for middlebox compatibility. It is not a handshake message, so it
  // bypasses send and stays out of the transcript.
  const uint8_t ccs[6] = {20, 3, 3, 0, 1, 1};
  out.insert(out.end(), ccs, ccs + 6);

  const CipherSuite& cs = *suite_;
  Bytes zeros(cs.hashLen, 0), emptyHash = Hash(cs, {});
  // Without a pre-shared key the early secret is extracted from hashLen zero bytes. The ECDH or
  // hybrid secret enters in the next step.
  Bytes early = HkdfExtract(cs, {}, zeros);
  Bytes hs = HkdfExtract(cs, HkdfExpandLabel(cs, early, "derived", emptyHash, cs.hashLen), shared);
  // The handshake secrets cover ClientHello and ServerHello exactly, so this hash has to be taken
  // before EncryptedExtensions is sent.
  Bytes th = Hash(cs, transcript_);
  clientHs_ = HkdfExpandLabel(cs, hs, "c hs traffic", th, cs.hashLen);
  serverHs_ = HkdfExpandLabel(cs, hs, "s hs traffic", th, cs.hashLen);
  master_ = HkdfExtract(cs, HkdfExpandLabel(cs, hs, "derived", emptyHash, cs.hashLen), zeros);

  {
    Bytes ee;
    Writer w(ee);
    size_t exts = w.open(2);
    if (!s_.alpn.empty()) {
      w.u16(wire::kExtAlpn);
      size_t e = w.open(2);
      // ALPN carries a list even in the server's answer, hence a list length around a single
      // length-prefixed name.
      size_t list = w.open(2);
      w.u8(static_cast<uint8_t>(s_.alpn.size()));
      w.bytes(s_.alpn);
      w.close(list);
      w.close(e);
    }
    if (s_.alps) {
      w.u16(wire::kExtApplicationSettings);
      size_t e = w.open(2);
      w.bytes(*s_.alps);
      w.close(e);
    }
    if (s_.recordSizeLimit) {
      w.u16(wire::kExtRecordSizeLimit);
      w.u16(2);
      w.u16(*s_.recordSizeLimit);
    }
    w.close(exts);
    send(wire::kEncryptedExtensions, Message(wire::kEncryptedExtensions, ee), true);
  }
  if (s_.requestClientCertificate) {
    Bytes cr;
    Writer w(cr);
    w.u8(0);
    size_t exts = w.open(2);
    w.u16(wire::kExtSignatureAlgorithms);
    // The extension is 4 bytes long: a 2-byte list length and one 2-byte signature scheme.
    w.u16(4);
    w.u16(2);
    w.u16(0x0403);
    w.close(exts);
    send(wire::kCertificateRequest, Message(wire::kCertificateRequest, cr), true);
  }

  BIO* bio = BIO_new_mem_buf(s_.leaf.cert.data(), static_cast<int>(s_.leaf.cert.size()));
  X509* leaf = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  bio = BIO_new_mem_buf(s_.leaf.key.data(), static_cast<int>(s_.leaf.key.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (leaf == nullptr || key == nullptr) {
    // Either of the two may have parsed; freeing null is harmless, so both are released without a
    // test.
    X509_free(leaf);
    EVP_PKEY_free(key);
    error_ = "bad leaf PEM";
    return {};
  }
  // With a null pointer i2d_X509 allocates the buffer itself, which is why it is released with
  // OPENSSL_free.
  unsigned char* der = nullptr;
  int derLen = i2d_X509(leaf, &der);
  Bytes certBody;
  {
    Writer w(certBody);
    // An empty request context comes first, then a list with the leaf alone, whose own extension
    // block is empty.
    w.u8(0);
    size_t list = w.open(3);
    w.u24(static_cast<uint32_t>(derLen));
    w.bytes(ByteView(der, static_cast<size_t>(derLen)));
    w.u16(0);
    w.close(list);
  }
  OPENSSL_free(der);
  X509_free(leaf);
  if (s_.compressCertificate != 0) {
    Bytes compressed = Compress(s_.compressCertificate, certBody);
    Bytes cc;
    Writer w(cc);
    w.u16(s_.compressCertificate);
    // The uncompressed length goes ahead of the data so the client can check the result of its
    // decompression. This message replaces Certificate in the transcript as well.
    w.u24(static_cast<uint32_t>(certBody.size()));
    w.u24(static_cast<uint32_t>(compressed.size()));
    w.bytes(compressed);
    send(wire::kCompressedCertificate, Message(wire::kCompressedCertificate, cc), true);
  } else {
    send(wire::kCertificate, Message(wire::kCertificate, certBody), true);
  }

  {
    // The key type picks the signature scheme. Ed25519 keeps md null because it hashes internally,
    // and OpenSSL rejects a separate digest for it.
    uint16_t scheme = 0;
    const EVP_MD* md = nullptr;
    int type = EVP_PKEY_get_base_id(key);
    if (type == EVP_PKEY_RSA) {
      scheme = 0x0804;
      md = EVP_sha256();
    } else if (type == EVP_PKEY_ED25519) {
      scheme = 0x0807;
    } else if (EVP_PKEY_get_bits(key) == 384) {
      scheme = 0x0503;
      md = EVP_sha384();
    } else {
      scheme = 0x0403;
      md = EVP_sha256();
    }
    // The signed content is 64 spaces, a context string, a zero byte and the transcript hash. That
    // hash must end at the certificate message, so it is taken before CertificateVerify is sent.
    std::string content(64, ' ');
    content += "TLS 1.3, server CertificateVerify";
    content.push_back('\0');
    Bytes h = Hash(cs, transcript_);
    content.append(h.begin(), h.end());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    EVP_DigestSignInit(ctx, &pctx, md, nullptr, key);
    if (scheme == 0x0804) {
      // TLS 1.3 requires PSS for RSA handshake signatures, with a salt as long as the digest.
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
      EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
    }
    size_t sigLen = 0;
    // The first call only reports the maximum size. An ECDSA signature can come out shorter, so
    // sig is trimmed after the second call.
    EVP_DigestSign(ctx, nullptr, &sigLen, reinterpret_cast<const uint8_t*>(content.data()), content.size());
    Bytes sig(sigLen);
    EVP_DigestSign(ctx, sig.data(), &sigLen, reinterpret_cast<const uint8_t*>(content.data()), content.size());
    sig.resize(sigLen);
    EVP_MD_CTX_free(ctx);
    Bytes cv;
    Writer w(cv);
    w.u16(scheme);
    w.u16(static_cast<uint16_t>(sig.size()));
    w.bytes(sig);
    send(wire::kCertificateVerify, Message(wire::kCertificateVerify, cv), true);
  }
  EVP_PKEY_free(key);

  {
    Bytes fk = HkdfExpandLabel(cs, serverHs_, "finished", {}, cs.hashLen);
    // The MAC is computed before send appends this message, so it covers everything up to
    // CertificateVerify but not Finished itself.
    send(wire::kFinished, Message(wire::kFinished, Hmac(cs, fk, Hash(cs, transcript_))), true);
  }
  // The application secrets cover the transcript through the server's Finished. Client messages
  // come later and do not change them.
  Bytes th2 = Hash(cs, transcript_);
  clientAp_ = HkdfExpandLabel(cs, master_, "c ap traffic", th2, cs.hashLen);
  serverAp_ = HkdfExpandLabel(cs, master_, "s ap traffic", th2, cs.hashLen);

  RecordCipher writer(cs, serverHs_);
  Bytes all;
  // The messages are joined before being cut into records, so one message may span two records: a
  // flight of 20000 bytes becomes records of 16384 and 3616.
  for (const auto& m : flight) all.insert(all.end(), m.begin(), m.end());
  ByteView rest(all);
  while (!rest.empty()) {
    size_t n = std::min(rest.size(), kMaxRecordPlaintext);
    writer.seal(kContentHandshake, rest.first(n), out);
    rest = rest.subspan(n);
  }
  // Client data is still under the handshake secret at this point, while the server may already
  // send application data. Until these two are set, readClientFinished returns false and seal
  // returns nothing.
  readHs_ = std::make_unique<RecordCipher>(cs, clientHs_);
  writeAp_ = std::make_unique<RecordCipher>(cs, serverAp_);
  return out;
}

// Succeeds when the client's messages end with a Finished whose MAC matches.
bool TestServer::readClientFinished(ByteView clientBytes) {
  if (!readHs_) return false;
  Bytes hsBytes;
  for (auto& [type, body] : RecordsOf(clientBytes)) {
    if (type == kContentChangeCipherSpec) continue;
    if (type != kContentApplicationData) return false;
    uint8_t inner;
    Bytes plain;
    if (!readHs_->open(Header(type, body.size()), body, inner, plain) || inner != kContentHandshake) return false;
    // Payloads are joined before parsing, since a handshake message may cross a record boundary.
    hsBytes.insert(hsBytes.end(), plain.begin(), plain.end());
  }
  Reader r(hsBytes);
  while (!r.empty()) {
    uint8_t type;
    ByteView body;
    if (!r.u8(type) || !r.block(3, body)) return false;
    Bytes msg = Message(type, Bytes(body.begin(), body.end()));
    if (type == wire::kFinished) {
      Bytes fk = HkdfExpandLabel(*suite_, clientHs_, "finished", {}, suite_->hashLen);
      // The transcript here holds the client messages before Finished, such as its
      // EncryptedExtensions or Certificate, because the loop appends them as it goes.
      Bytes want = Hmac(*suite_, fk, Hash(*suite_, transcript_));
      if (Bytes(body.begin(), body.end()) != want) return false;
      readAp_ = std::make_unique<RecordCipher>(*suite_, clientAp_);
      // Anything after Finished in the same flight makes the result false, though readAp_ is
      // already in place.
      return r.empty();
    }
    if (type == wire::kEncryptedExtensions) {
      Reader e(body), list;
      uint16_t t;
      ByteView data;
      // Looks at the first extension alone and keeps its data if it carries the application
      // settings.
      if (e.block(2, list) && list.u16(t) && t == wire::kExtApplicationSettings && list.block(2, data)) {
        clientAlps_ = Bytes(data.begin(), data.end());
      }
    }
    transcript_.insert(transcript_.end(), msg.begin(), msg.end());
  }
  return false;
}

std::optional<uint8_t> TestServer::alertIn(ByteView clientBytes) {
  std::unique_ptr<RecordCipher> rc;
  // A separate cipher starts from the beginning of the client's handshake keys and leaves readHs_
  // untouched. The bytes passed in must therefore start at the client's first encrypted record.
  if (suite_ && !clientHs_.empty()) rc = std::make_unique<RecordCipher>(*suite_, clientHs_);
  for (auto& [type, body] : RecordsOf(clientBytes)) {
    // An alert is two bytes, level and description; the description is returned. Before the client
    // has keys it arrives in plaintext, afterwards as the inner type of an encrypted record.
    if (type == kContentAlert && body.size() == 2) return body[1];
    if (type == kContentApplicationData && rc) {
      uint8_t inner;
      Bytes plain;
      if (!rc->open(Header(type, body.size()), body, inner, plain)) return std::nullopt;
      if (inner == kContentAlert && plain.size() == 2) return plain[1];
    }
  }
  return std::nullopt;
}

Bytes TestServer::seal(ByteView data) { return seal(kContentApplicationData, data); }

// Choosing the inner type lets a test send post-handshake messages or alerts under the application
// key.
Bytes TestServer::seal(uint8_t type, ByteView data) {
  Bytes out;
  if (writeAp_) writeAp_->seal(type, data, out);
  return out;
}

std::optional<Bytes> TestServer::open(ByteView records) {
  if (!readAp_) return std::nullopt;
  Bytes all;
  for (auto& [type, body] : RecordsOf(records)) {
    uint8_t inner;
    Bytes plain;
    if (!readAp_->open(Header(type, body.size()), body, inner, plain)) return std::nullopt;
    // Records of another inner type are still decrypted in sequence, but their content is left out
    // of the result. One record that fails to decrypt discards the whole result.
    if (inner == kContentApplicationData) all.insert(all.end(), plain.begin(), plain.end());
  }
  return all;
}

}  // namespace velkin::net::browsertls::testutil
