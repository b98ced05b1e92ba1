#include "net/browsertls/client.h"

#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "base/idna.h"
#include "net/browsertls/alerts.h"
#include "net/browsertls/cpu.h"
#include "net/browsertls/crypto.h"
#include "net/browsertls/decompress.h"
#include "net/browsertls/hello.h"
#include "net/browsertls/keyex.h"
#include "net/browsertls/record.h"
#include "net/errors.h"

namespace velkin::net::browsertls {

namespace {

using base::Err;

constexpr size_t kMaxHandshakeMessage = 64 * 1024;
constexpr size_t kMaxCertificateMessage = 256 * 1024;  // also the limit of a decompressed chain
constexpr size_t kMaxBufferedAppData = 4 * 1024 * 1024;

// SHA-256("HelloRetryRequest"), the random of a HelloRetryRequest.
constexpr uint8_t kHrrRandom[32] = {0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c,
                                    0x02, 0x1e, 0x65, 0xb8, 0x91, 0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb,
                                    0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};
// The last 8 bytes of a TLS 1.3 server's random when it negotiates TLS 1.2 or below.
constexpr uint8_t kDowngradeTls12[8] = {0x44, 0x4f, 0x57, 0x4e, 0x47, 0x52, 0x44, 0x01};
constexpr uint8_t kDowngradeTls11[8] = {0x44, 0x4f, 0x57, 0x4e, 0x47, 0x52, 0x44, 0x00};

enum class Phase { Init, WaitServerHello, WaitEncryptedExtensions, WaitCertificate, WaitCertificateVerify,
                   WaitFinished, Connected, Failed };

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};

}  // namespace

struct Client::State {
  Config cfg;
  Phase phase = Phase::Init;
  Err err;
  Bytes in, hs, out, app;
  std::optional<BrowserHello> hello;
  std::vector<std::unique_ptr<KeyExchange>> shares;
  Bytes firstHello;
  Bytes lastServerHello;  // the ServerHello message as received (the real one after a retry)
  Bytes transcript;
  const CipherSuite* suite = nullptr;
  uint16_t group = 0;
  bool retried = false;
  uint16_t retrySuite = 0;
  uint16_t retryGroup = 0;
  bool sentCcs = false;
  bool certRequested = false;
  Bytes certRequestContext;
  bool peerClosed = false;
  bool closed = false;
  size_t maxSendPlaintext = kMaxRecordPlaintext;  // lowered by the server's record_size_limit
  std::string alpn;
  std::optional<Bytes> peerAlps;
  std::vector<Bytes> certs;
  std::unique_ptr<EVP_PKEY, PkeyFree> leafKey;
  Bytes masterSecret, clientHsSecret, serverHsSecret, clientAppSecret, serverAppSecret;
  std::unique_ptr<RecordCipher> reader, writer;

  // ---- failing ----

  Err fail(uint8_t alertCode, const std::string& detail) {
    return failWith(alertCode, TlsError(phase == Phase::Connected ? "tls" : "tls handshake",
                                        alert::Name(alertCode) + ": " + detail));
  }
  Err failWith(uint8_t alertCode, Err e) {
    if (phase == Phase::Failed) return err;
    sendAlert(alertCode);
    phase = Phase::Failed;
    err = std::move(e);
    return err;
  }
  void sendAlert(uint8_t code) {
    uint8_t body[2] = {2, code};  // fatal
    if (code == alert::kCloseNotify || code == alert::kUserCanceled) body[0] = 1;
    if (writer) {
      writer->seal(kContentAlert, ByteView(body, 2), out);
    } else {
      AppendPlainRecords(out, kContentAlert, wire::kTls12, ByteView(body, 2));
    }
  }

  // ---- sending ----

  void sendHandshakePlain(const Bytes& msg, uint16_t version) {
    AppendPlainRecords(out, kContentHandshake, version, msg);
  }
  bool sendEncrypted(uint8_t type, ByteView data) {
    do {
      size_t n = std::min(data.size(), maxSendPlaintext);
      if (!writer || !writer->seal(type, data.first(n), out)) return false;
      data = data.subspan(n);
    } while (!data.empty());
    return true;
  }
  void sendCcs() {
    if (sentCcs) return;
    static const uint8_t one = 1;
    AppendPlainRecords(out, kContentChangeCipherSpec, wire::kTls12, ByteView(&one, 1));
    sentCcs = true;
  }

  // ---- start ----

  Err start() {
    if (phase != Phase::Init) return TlsError("tls handshake", "handshake already started");
    // server_name and the certificate check take the A-label form (RFC 6066).
    auto name = base::HostToAscii(cfg.serverName);
    if (!name.ok()) {
      phase = Phase::Failed;
      err = TlsError("tls handshake", "invalid server name: " + base::Text(name.error()));
      return err;
    }
    cfg.serverName = std::move(*name);
    HelloOptions options;
    options.fingerprint = cfg.fingerprint;
    options.serverName = cfg.serverName;
    options.alpn = cfg.alpn;
    if (cfg.offerEd25519) options.extraSignatureSchemes.push_back(0x0807);
    options.aesHardware = cfg.aesHardware.value_or(HasAesHardware());
    auto h = BrowserHello::Draw(options);
    if (!h.ok()) return failWith(alert::kInternalError, h.error());
    hello = std::move(*h);
    for (uint16_t g : hello->keyShareGroups()) {
      auto k = KeyExchange::Generate(g);
      if (!k.ok()) return failWith(alert::kInternalError, TlsError("tls handshake", base::Text(k.error())));
      shares.push_back(std::move(*k));
    }
    Bytes msg = encodeHello({});
    if (cfg.hooks.sessionId) {
      std::fill(hello->sessionId().begin(), hello->sessionId().end(), 0);
      msg = encodeHello({});
      SessionKeys keys;
      for (const auto& k : shares) {
        if (k->group() == wire::kGroupX25519) keys.x25519 = k->x25519PrivateKey();
        if (k->group() == wire::kGroupX25519MlKem768) keys.hybridX25519 = k->x25519PrivateKey();
      }
      auto id = cfg.hooks.sessionId(msg, keys);
      OPENSSL_cleanse(keys.x25519.data(), keys.x25519.size());
      OPENSSL_cleanse(keys.hybridX25519.data(), keys.hybridX25519.size());
      if (id) {
        hello->sessionId() = *id;
        std::memcpy(msg.data() + BrowserHello::kSessionIdOffset, id->data(), 32);
      }
    }
    firstHello = msg;
    transcript = msg;
    sendHandshakePlain(msg, 0x0301);
    phase = Phase::WaitServerHello;
    return nullptr;
  }

  Bytes encodeHello(ByteView cookie) {
    std::vector<KeyShareEntry> entries;
    for (const auto& k : shares) entries.push_back({k->group(), k->share()});
    return hello->encode(entries, retried, cookie);
  }

  // ---- receiving records ----

  Err feed(ByteView data) {
    if (phase == Phase::Failed) return err;
    if (phase == Phase::Init) return TlsError("tls handshake", "feed before start");
    in.insert(in.end(), data.begin(), data.end());
    size_t used = 0;
    Err e;
    while (!e && in.size() - used >= 5) {
      ByteView header(in.data() + used, 5);
      size_t len = static_cast<size_t>(header[3] << 8 | header[4]);
      if (header[0] < kContentChangeCipherSpec || header[0] > kContentApplicationData) {
        // Not TLS at all (an HTTP answer, say): refuse at once rather than wait for a "record".
        e = fail(alert::kUnexpectedMessage, "record of unknown type " + std::to_string(header[0]));
        break;
      }
      if (len > kMaxRecordCiphertext || (!reader && len > kMaxRecordPlaintext)) {
        e = fail(alert::kRecordOverflow, "record of " + std::to_string(len) + " bytes");
        break;
      }
      if (in.size() - used < 5 + len) break;
      ByteView body(in.data() + used + 5, len);
      used += 5 + len;
      e = record(header, body);
      if (peerClosed) break;
    }
    in.erase(in.begin(), in.begin() + static_cast<long>(used));
    if (peerClosed) in.clear();
    return e;
  }

  Err record(ByteView header, ByteView body) {
    uint8_t type = header[0];
    if (type == kContentChangeCipherSpec) {
      // Middlebox compatibility: one byte 0x01, only during the handshake.
      if (phase == Phase::Connected || body.size() != 1 || body[0] != 1) {
        return fail(alert::kUnexpectedMessage, "unexpected change_cipher_spec");
      }
      return nullptr;
    }
    if (type == kContentApplicationData && reader) {
      uint8_t inner = 0;
      Bytes plain;
      if (!reader->open(header, body, inner, plain)) return fail(alert::kBadRecordMac, "record authentication failed");
      if (plain.size() > kMaxRecordPlaintext) return fail(alert::kRecordOverflow, "plaintext over 2^14 bytes");
      return content(inner, plain);
    }
    if (reader || type == kContentApplicationData) {
      return fail(alert::kUnexpectedMessage, "unprotected record of type " + std::to_string(type));
    }
    return content(type, body);
  }

  Err content(uint8_t type, ByteView data) {
    switch (type) {
      case kContentAlert: return alertRecord(data);
      case kContentHandshake:
        if (data.empty()) return fail(alert::kUnexpectedMessage, "empty handshake record");
        hs.insert(hs.end(), data.begin(), data.end());
        return handshakeMessages();
      case kContentApplicationData:
        if (phase != Phase::Connected) return fail(alert::kUnexpectedMessage, "application data before the handshake completed");
        if (app.size() + data.size() > kMaxBufferedAppData) {
          return fail(alert::kInternalError, "application data not consumed");
        }
        app.insert(app.end(), data.begin(), data.end());
        return nullptr;
      default:
        return fail(alert::kUnexpectedMessage, "record of inner type " + std::to_string(type));
    }
  }

  Err alertRecord(ByteView data) {
    if (data.size() != 2) return fail(alert::kDecodeError, "malformed alert");
    uint8_t desc = data[1];
    if (desc == alert::kCloseNotify) {
      peerClosed = true;
      if (phase != Phase::Connected) {
        phase = Phase::Failed;
        err = TlsError("tls handshake", "peer closed the connection during the handshake");
        return err;
      }
      return nullptr;
    }
    if (desc == alert::kUserCanceled) return nullptr;  // a close_notify follows
    err = TlsError(phase == Phase::Connected ? "tls" : "tls handshake", "remote error: " + alert::Name(desc));
    phase = Phase::Failed;
    peerClosed = true;
    return err;
  }

  // ---- handshake messages ----

  Err handshakeMessages() {
    while (hs.size() >= 4 && phase != Phase::Failed) {
      uint8_t type = hs[0];
      size_t len = size_t{hs[1]} << 16 | size_t{hs[2]} << 8 | hs[3];
      size_t limit = (type == wire::kCertificate || type == wire::kCompressedCertificate) ? kMaxCertificateMessage
                                                                                        : kMaxHandshakeMessage;
      if (len > limit) {
        return fail(alert::kDecodeError, "handshake message of " + std::to_string(len) + " bytes over the limit");
      }
      if (hs.size() < 4 + len) break;
      Bytes msg(hs.begin(), hs.begin() + static_cast<long>(4 + len));
      hs.erase(hs.begin(), hs.begin() + static_cast<long>(4 + len));
      if (Err e = message(type, msg)) return e;
    }
    return nullptr;
  }

  // Key changes must fall on a record boundary.
  Err requireBoundary(const char* what) {
    if (!hs.empty()) return fail(alert::kUnexpectedMessage, std::string("data after ") + what + " in the same record");
    return nullptr;
  }

  Err message(uint8_t type, const Bytes& msg) {
    ByteView body(msg.data() + 4, msg.size() - 4);
    switch (phase) {
      case Phase::WaitServerHello:
        if (type != wire::kServerHello) break;
        return serverHello(msg, body);
      case Phase::WaitEncryptedExtensions:
        if (type != wire::kEncryptedExtensions) break;
        return encryptedExtensions(msg, body);
      case Phase::WaitCertificate:
        if (type == wire::kCertificateRequest && !certRequested) return certificateRequest(msg, body);
        if (type == wire::kCertificate) return certificate(msg, body);
        if (type == wire::kCompressedCertificate) return compressedCertificate(msg, body);
        break;
      case Phase::WaitCertificateVerify:
        if (type != wire::kCertificateVerify) break;
        return certificateVerify(msg, body);
      case Phase::WaitFinished:
        if (type != wire::kFinished) break;
        return finished(msg, body);
      case Phase::Connected:
        if (type == wire::kNewSessionTicket) return newSessionTicket(body);
        if (type == wire::kKeyUpdate) return peerKeyUpdate(body);
        break;
      default:
        break;
    }
    return fail(alert::kUnexpectedMessage, "unexpected handshake message of type " + std::to_string(type));
  }

  // Reads an extension block into (type, body) pairs; false on malformed input or
  // a repeated type (reported as `dup`).
  static bool ReadExtensions(Reader& r, std::vector<std::pair<uint16_t, ByteView>>& exts, bool& dup) {
    Reader block;
    if (!r.block(2, block)) return false;
    std::set<uint16_t> seen;
    while (!block.empty()) {
      uint16_t t;
      ByteView b;
      if (!block.u16(t) || !block.block(2, b)) return false;
      if (!seen.insert(t).second) dup = true;
      exts.emplace_back(t, b);
    }
    return true;
  }

  Err serverHello(const Bytes& msg, ByteView body) {
    lastServerHello = msg;
    Reader r(body);
    uint16_t version, suiteId;
    ByteView random, sid;
    uint8_t comp;
    if (!r.u16(version) || !r.bytes(32, random) || !r.block(1, sid) || !r.u16(suiteId) || !r.u8(comp)) {
      return fail(alert::kDecodeError, "malformed ServerHello");
    }
    std::vector<std::pair<uint16_t, ByteView>> exts;
    bool dup = false;
    if (!r.empty() && (!ReadExtensions(r, exts, dup) || !r.empty())) return fail(alert::kDecodeError, "malformed ServerHello");
    const ByteView* sv = nullptr;
    for (const auto& [t, b] : exts) {
      if (t == wire::kExtSupportedVersions) sv = &b;
    }
    if (sv == nullptr) {
      std::string v = version >= 0x0301 && version <= 0x0303 ? "1." + std::to_string((version & 0xff) - 1)
                                                               : std::to_string(version);
      return fail(alert::kProtocolVersion,
                  "server chose TLS version " + v + "; only TLS 1.3 is supported on this connection");
    }
    Reader svr(*sv);
    uint16_t selected;
    if (!svr.u16(selected) || !svr.empty()) return fail(alert::kDecodeError, "malformed supported_versions");
    if (selected != wire::kTls13) return fail(alert::kProtocolVersion, "server chose an unsupported TLS version");
    if (version != wire::kTls12) return fail(alert::kProtocolVersion, "bad legacy version in ServerHello");
    if (dup) return fail(alert::kIllegalParameter, "repeated extension in ServerHello");
    if (sid.size() != 32 || std::memcmp(sid.data(), hello->sessionId().data(), 32) != 0) {
      return fail(alert::kIllegalParameter, "session id not echoed");
    }
    const CipherSuite* suiteFound = FindSuite(suiteId);
    if (suiteFound == nullptr) return fail(alert::kIllegalParameter, "server chose a cipher suite not offered");
    if (comp != 0) return fail(alert::kIllegalParameter, "server chose compression");

    bool isRetry = std::memcmp(random.data(), kHrrRandom, 32) == 0;
    if (!isRetry && (std::memcmp(random.data() + 24, kDowngradeTls12, 8) == 0 ||
                     std::memcmp(random.data() + 24, kDowngradeTls11, 8) == 0)) {
      // Only possible together with a TLS 1.2 choice, which was refused above; kept
      // for servers that mix both.
      return fail(alert::kIllegalParameter, "downgrade marker in a TLS 1.3 ServerHello");
    }
    if (isRetry) return helloRetry(msg, suiteFound, exts);

    if (retried && suiteId != retrySuite) return fail(alert::kIllegalParameter, "cipher suite changed after HelloRetryRequest");
    const ByteView* ks = nullptr;
    for (const auto& [t, b] : exts) {
      if (t == wire::kExtSupportedVersions) continue;
      if (t == wire::kExtKeyShare) {
        ks = &b;
        continue;
      }
      return fail(alert::kUnsupportedExtension, "unexpected extension " + std::to_string(t) + " in ServerHello");
    }
    if (ks == nullptr) return fail(alert::kMissingExtension, "ServerHello without key_share");
    Reader kr(*ks);
    uint16_t g;
    ByteView key;
    if (!kr.u16(g) || !kr.block(2, key) || !kr.empty()) return fail(alert::kDecodeError, "malformed key_share");
    const KeyExchange* kx = nullptr;
    for (const auto& k : shares) {
      if (k->group() == g) kx = k.get();
    }
    if (kx == nullptr) return fail(alert::kIllegalParameter, "server chose a group without a key share");
    auto shared = kx->finish(key);
    if (!shared.ok()) return fail(alert::kIllegalParameter, base::Text(shared.error()));

    suite = suiteFound;
    group = g;
    transcript.insert(transcript.end(), msg.begin(), msg.end());
    Bytes zeros(suite->hashLen, 0);
    Bytes emptyHash = Hash(*suite, {});
    Bytes early = HkdfExtract(*suite, {}, zeros);
    Bytes derived = HkdfExpandLabel(*suite, early, "derived", emptyHash, suite->hashLen);
    Bytes hsSecret = HkdfExtract(*suite, derived, *shared);
    OPENSSL_cleanse(shared->data(), shared->size());
    Bytes th = Hash(*suite, transcript);
    clientHsSecret = HkdfExpandLabel(*suite, hsSecret, "c hs traffic", th, suite->hashLen);
    serverHsSecret = HkdfExpandLabel(*suite, hsSecret, "s hs traffic", th, suite->hashLen);
    Bytes derived2 = HkdfExpandLabel(*suite, hsSecret, "derived", emptyHash, suite->hashLen);
    masterSecret = HkdfExtract(*suite, derived2, zeros);
    OPENSSL_cleanse(hsSecret.data(), hsSecret.size());
    if (clientHsSecret.empty() || serverHsSecret.empty() || masterSecret.empty()) {
      return fail(alert::kInternalError, "key derivation failed");
    }
    shares.clear();  // the private keys are no longer needed
    if (Err e = requireBoundary("ServerHello")) return e;
    reader = std::make_unique<RecordCipher>(*suite, serverHsSecret);
    writer = std::make_unique<RecordCipher>(*suite, clientHsSecret);
    phase = Phase::WaitEncryptedExtensions;
    return nullptr;
  }

  Err helloRetry(const Bytes& msg, const CipherSuite* suiteFound, const std::vector<std::pair<uint16_t, ByteView>>& exts) {
    if (retried) return fail(alert::kUnexpectedMessage, "second HelloRetryRequest");
    std::optional<uint16_t> wanted;
    Bytes cookie;
    for (const auto& [t, b] : exts) {
      Reader r(b);
      if (t == wire::kExtSupportedVersions) continue;
      if (t == wire::kExtKeyShare) {
        uint16_t g;
        if (!r.u16(g) || !r.empty()) return fail(alert::kDecodeError, "malformed key_share in HelloRetryRequest");
        wanted = g;
      } else if (t == wire::kExtEch) {
        // An ECH acceptance signal; meaningless for a GREASE ECH extension.
      } else if (t == wire::kExtCookie) {
        ByteView c;
        if (!r.block(2, c) || !r.empty() || c.empty()) return fail(alert::kDecodeError, "malformed cookie");
        cookie.assign(c.begin(), c.end());
      } else {
        return fail(alert::kUnsupportedExtension, "unexpected extension " + std::to_string(t) + " in HelloRetryRequest");
      }
    }
    if (!wanted && cookie.empty()) return fail(alert::kIllegalParameter, "HelloRetryRequest that changes nothing");
    if (wanted) {
      auto groups = hello->supportedGroups();
      bool listed = KeyExchange::Supported(*wanted) && std::find(groups.begin(), groups.end(), *wanted) != groups.end();
      for (const auto& k : shares) {
        if (k->group() == *wanted) listed = false;  // already offered: the retry would change nothing
      }
      if (!listed) return fail(alert::kIllegalParameter, "HelloRetryRequest for an unusable group");
      auto k = KeyExchange::Generate(*wanted);
      if (!k.ok()) return fail(alert::kInternalError, base::Text(k.error()));
      shares.clear();
      shares.push_back(std::move(*k));
      retryGroup = *wanted;
    }
    retried = true;
    retrySuite = suiteFound->id;
    // Transcript: message_hash(ClientHello1) || HelloRetryRequest || ClientHello2.
    Bytes h1 = Hash(*suiteFound, transcript);
    transcript.clear();
    Writer w(transcript);
    w.u8(wire::kMessageHash);
    w.u24(static_cast<uint32_t>(h1.size()));
    w.bytes(h1);
    transcript.insert(transcript.end(), msg.begin(), msg.end());
    Bytes second = encodeHello(cookie);
    transcript.insert(transcript.end(), second.begin(), second.end());
    if (Err e = requireBoundary("HelloRetryRequest")) return e;
    sendCcs();
    sendHandshakePlain(second, wire::kTls12);
    return nullptr;
  }

  Err unsolicited(uint16_t type) {
    return fail(alert::kUnsupportedExtension, "unexpected extension " + std::to_string(type) + " in EncryptedExtensions");
  }

  Err encryptedExtensions(const Bytes& msg, ByteView body) {
    Reader r(body);
    std::vector<std::pair<uint16_t, ByteView>> exts;
    bool dup = false;
    if (!ReadExtensions(r, exts, dup) || !r.empty()) return fail(alert::kDecodeError, "malformed EncryptedExtensions");
    if (dup) return fail(alert::kIllegalParameter, "repeated extension in EncryptedExtensions");
    std::optional<ByteView> alps;
    for (const auto& [t, b] : exts) {
      Reader er(b);
      switch (t) {
        case wire::kExtServerName:
          if (!b.empty()) return fail(alert::kDecodeError, "non-empty server_name in EncryptedExtensions");
          break;
        case wire::kExtSupportedGroups: {
          Reader list;
          if (!er.block(2, list) || !er.empty()) return fail(alert::kDecodeError, "malformed supported_groups");
          break;
        }
        case wire::kExtAlpn: {
          Reader list;
          ByteView proto;
          if (!er.block(2, list) || !er.empty() || !list.block(1, proto) || !list.empty() || proto.empty()) {
            return fail(alert::kDecodeError, "malformed ALPN");
          }
          std::string p(proto.begin(), proto.end());
          if (std::find(cfg.alpn.begin(), cfg.alpn.end(), p) == cfg.alpn.end()) {
            return fail(alert::kIllegalParameter, "server chose a protocol not offered");
          }
          alpn = p;
          break;
        }
        case wire::kExtApplicationSettings:
          if (!hello->offers(t)) return unsolicited(t);
          alps = b;
          break;
        case wire::kExtRecordSizeLimit: {
          uint16_t limit;
          if (!hello->offers(t)) return unsolicited(t);
          if (!er.u16(limit) || !er.empty()) return fail(alert::kDecodeError, "malformed record_size_limit");
          if (limit < 64) return fail(alert::kIllegalParameter, "record_size_limit below 64");
          // The limit counts the inner content type too (RFC 8449).
          maxSendPlaintext = std::min<size_t>(kMaxRecordPlaintext, limit - 1u);
          break;
        }
        case wire::kExtTrustAnchors:
          // The server's available trust anchors: only useful for a retry we do not make.
          if (!hello->offers(t)) return unsolicited(t);
          break;
        case wire::kExtEch:
          // Retry configurations from an ECH-capable server; our ECH is GREASE, so
          // they are ignored (they are not even trusted to be well formed).
          break;
        default:
          return fail(alert::kUnsupportedExtension, "unexpected extension " + std::to_string(t) +
                                                        " in EncryptedExtensions");
      }
    }
    if (alps) {
      // Settings only for the protocol that ALPN chose, and only for h2 (all we offer).
      if (alpn != "h2") return fail(alert::kIllegalParameter, "application settings without a matching protocol");
      peerAlps = Bytes(alps->begin(), alps->end());
    }
    transcript.insert(transcript.end(), msg.begin(), msg.end());
    phase = Phase::WaitCertificate;
    return nullptr;
  }

  Err certificateRequest(const Bytes& msg, ByteView body) {
    Reader r(body);
    ByteView ctx;
    std::vector<std::pair<uint16_t, ByteView>> exts;
    bool dup = false;
    if (!r.block(1, ctx) || !ReadExtensions(r, exts, dup) || !r.empty()) {
      return fail(alert::kDecodeError, "malformed CertificateRequest");
    }
    if (dup) return fail(alert::kIllegalParameter, "repeated extension in CertificateRequest");
    certRequested = true;
    certRequestContext.assign(ctx.begin(), ctx.end());
    transcript.insert(transcript.end(), msg.begin(), msg.end());
    return nullptr;
  }

  Err certificate(const Bytes& msg, ByteView body) {
    if (Err e = parseCertificateBody(body)) return e;
    transcript.insert(transcript.end(), msg.begin(), msg.end());
    return checkChain();
  }

  Err compressedCertificate(const Bytes& msg, ByteView body) {
    Reader r(body);
    uint16_t algorithm;
    uint32_t length;
    ByteView compressed;
    if (!r.u16(algorithm) || !r.u24(length) || !r.block(3, compressed) || !r.empty() || compressed.empty()) {
      return fail(alert::kDecodeError, "malformed CompressedCertificate");
    }
    const auto& offered = hello->certificateCompression();
    if (std::find(offered.begin(), offered.end(), algorithm) == offered.end()) {
      return fail(alert::kIllegalParameter, "certificate compressed with an algorithm not offered");
    }
    if (length == 0 || length > kMaxCertificateMessage) {
      return fail(alert::kBadCertificate, "compressed certificate of " + std::to_string(length) + " bytes");
    }
    Bytes plain(length);
    if (!DecompressCertificate(algorithm, compressed, plain)) {
      return fail(alert::kBadCertificate, "certificate decompression failed");
    }
    if (Err e = parseCertificateBody(plain)) return e;
    transcript.insert(transcript.end(), msg.begin(), msg.end());
    return checkChain();
  }

  Err parseCertificateBody(ByteView body) {
    Reader r(body);
    ByteView ctx;
    Reader list;
    if (!r.block(1, ctx) || !r.block(3, list) || !r.empty()) return fail(alert::kDecodeError, "malformed Certificate");
    if (!ctx.empty()) return fail(alert::kIllegalParameter, "certificate request context in a server Certificate");
    certs.clear();
    while (!list.empty()) {
      ByteView der;
      std::vector<std::pair<uint16_t, ByteView>> exts;
      bool dup = false;
      if (!list.block(3, der) || der.empty() || !ReadExtensions(list, exts, dup)) {
        return fail(alert::kDecodeError, "malformed certificate entry");
      }
      if (dup) return fail(alert::kIllegalParameter, "repeated extension in a certificate entry");
      for (const auto& [t, b] : exts) {
        if (t == wire::kExtDelegatedCredential && hello->offers(t)) {
          // Offered because the browser offers it; a server that uses one signs
          // with a key we would have to check through it.
          return fail(alert::kUnsupportedCertificate, "delegated credentials are not supported");
        }
        if (t != wire::kExtStatusRequest && t != wire::kExtSct && (t != wire::kExtTrustAnchors || !hello->offers(t))) {
          return fail(alert::kUnsupportedExtension, "unexpected extension in a certificate entry");
        }
      }
      certs.emplace_back(der.begin(), der.end());
    }
    if (certs.empty()) return fail(alert::kDecodeError, "server sent no certificate");
    return nullptr;
  }

  Err checkChain() {
    const unsigned char* p = certs[0].data();
    X509* leaf = d2i_X509(nullptr, &p, static_cast<long>(certs[0].size()));
    if (leaf == nullptr) return fail(alert::kBadCertificate, "malformed leaf certificate");
    leafKey.reset(X509_get_pubkey(leaf));
    X509_free(leaf);
    if (!leafKey) return fail(alert::kBadCertificate, "unusable key in the leaf certificate");
    if (cfg.hooks.verifyCertificate) {
      if (Err e = cfg.hooks.verifyCertificate(certs, cfg.serverName)) {
        return failWith(alert::kBadCertificate, CertError("tls handshake", 0, base::Text(e)));
      }
    } else {
      if (cfg.serverName.empty()) return fail(alert::kInternalError, "no server name to verify the certificate against");
      auto roots = cfg.roots ? cfg.roots : TrustStore::System();
      if (!roots) return fail(alert::kInternalError, "no trusted roots");
      if (auto f = VerifyChain(*roots, certs, cfg.serverName, cfg.verifyTime)) {
        return failWith(f->alert, CertError("tls handshake", f->verifyResult, "x509: " + f->reason));
      }
    }
    phase = Phase::WaitCertificateVerify;
    return nullptr;
  }

  Err certificateVerify(const Bytes& msg, ByteView body) {
    Reader r(body);
    uint16_t scheme;
    ByteView sig;
    if (!r.u16(scheme) || !r.block(2, sig) || !r.empty()) return fail(alert::kDecodeError, "malformed CertificateVerify");
    const auto offered = hello->signatureSchemes();
    bool ok = std::find(offered.begin(), offered.end(), scheme) != offered.end() ||
              (cfg.acceptEd25519WithoutOffer && scheme == 0x0807);
    // PKCS#1 v1.5 and SHA-1 are offered for TLS 1.2 and certificates only.
    if (!ok || scheme == 0x0401 || scheme == 0x0501 || scheme == 0x0601 || scheme == 0x0201 || scheme == 0x0203) {
      return fail(alert::kIllegalParameter, "CertificateVerify with a signature scheme not allowed");
    }
    std::string prefix(64, ' ');
    prefix += "TLS 1.3, server CertificateVerify";
    prefix.push_back('\0');
    Bytes content;
    Writer cw(content);
    cw.bytes(prefix);
    cw.bytes(Hash(*suite, transcript));
    if (!VerifySignature(leafKey.get(), scheme, content, sig)) {
      return fail(alert::kDecryptError, "bad CertificateVerify signature");
    }
    transcript.insert(transcript.end(), msg.begin(), msg.end());
    phase = Phase::WaitFinished;
    return nullptr;
  }

  Bytes finishedMac(const Bytes& baseSecret) {
    Bytes key = HkdfExpandLabel(*suite, baseSecret, "finished", {}, suite->hashLen);
    Bytes mac = Hmac(*suite, key, Hash(*suite, transcript));
    OPENSSL_cleanse(key.data(), key.size());
    return mac;
  }

  Err finished(const Bytes& msg, ByteView body) {
    Bytes want = finishedMac(serverHsSecret);
    if (body.size() != suite->hashLen) return fail(alert::kDecodeError, "malformed Finished");
    if (want.size() != body.size() || CRYPTO_memcmp(want.data(), body.data(), body.size()) != 0) {
      return fail(alert::kDecryptError, "server Finished does not match");
    }
    transcript.insert(transcript.end(), msg.begin(), msg.end());
    Bytes th = Hash(*suite, transcript);
    clientAppSecret = HkdfExpandLabel(*suite, masterSecret, "c ap traffic", th, suite->hashLen);
    serverAppSecret = HkdfExpandLabel(*suite, masterSecret, "s ap traffic", th, suite->hashLen);
    if (Err e = requireBoundary("Finished")) return e;
    reader = std::make_unique<RecordCipher>(*suite, serverAppSecret);

    // Second flight: [EncryptedExtensions with ALPS], [empty Certificate], Finished.
    sendCcs();
    Bytes flight;
    auto add = [&](uint8_t type, const Bytes& b) {
      Bytes m;
      Writer w(m);
      w.u8(type);
      w.u24(static_cast<uint32_t>(b.size()));
      w.bytes(b);
      transcript.insert(transcript.end(), m.begin(), m.end());
      flight.insert(flight.end(), m.begin(), m.end());
    };
    if (peerAlps) {
      auto it = cfg.applicationSettings.find(alpn);
      Bytes settings = it != cfg.applicationSettings.end() ? it->second : Bytes{};
      Bytes ee;
      Writer w(ee);
      size_t list = w.open(2);
      w.u16(wire::kExtApplicationSettings);
      size_t ext = w.open(2);
      w.bytes(settings);
      w.close(ext);
      w.close(list);
      add(wire::kEncryptedExtensions, ee);
    }
    if (certRequested) {
      Bytes c;
      Writer w(c);
      w.u8(static_cast<uint8_t>(certRequestContext.size()));
      w.bytes(certRequestContext);
      w.u24(0);
      add(wire::kCertificate, c);
    }
    add(wire::kFinished, finishedMac(clientHsSecret));
    if (!sendEncrypted(kContentHandshake, flight)) return fail(alert::kInternalError, "cannot protect a record");
    writer = std::make_unique<RecordCipher>(*suite, clientAppSecret);
    OPENSSL_cleanse(masterSecret.data(), masterSecret.size());
    transcript.clear();
    transcript.shrink_to_fit();
    phase = Phase::Connected;
    return nullptr;
  }

  Err newSessionTicket(ByteView body) {
    Reader r(body);
    uint16_t dummy16;
    ByteView nonce, ticket;
    std::vector<std::pair<uint16_t, ByteView>> exts;
    bool dup = false;
    if (!r.u16(dummy16) || !r.u16(dummy16) || !r.u16(dummy16) || !r.u16(dummy16) || !r.block(1, nonce) ||
        !r.block(2, ticket) || ticket.empty() || !ReadExtensions(r, exts, dup) || !r.empty()) {
      return fail(alert::kDecodeError, "malformed NewSessionTicket");
    }
    return nullptr;  // no resumption: tickets are dropped
  }

  Err peerKeyUpdate(ByteView body) {
    if (body.size() != 1) return fail(alert::kDecodeError, "malformed KeyUpdate");
    if (body[0] > 1) return fail(alert::kIllegalParameter, "bad KeyUpdate request");
    if (Err e = requireBoundary("KeyUpdate")) return e;
    serverAppSecret = HkdfExpandLabel(*suite, serverAppSecret, "traffic upd", {}, suite->hashLen);
    reader = std::make_unique<RecordCipher>(*suite, serverAppSecret);
    if (body[0] == 1 && !closed) return ownKeyUpdate(false);
    return nullptr;
  }

  Err ownKeyUpdate(bool request) {
    const uint8_t m[5] = {wire::kKeyUpdate, 0, 0, 1, static_cast<uint8_t>(request ? 1 : 0)};
    if (!sendEncrypted(kContentHandshake, ByteView(m, 5))) return fail(alert::kInternalError, "cannot protect a record");
    clientAppSecret = HkdfExpandLabel(*suite, clientAppSecret, "traffic upd", {}, suite->hashLen);
    writer = std::make_unique<RecordCipher>(*suite, clientAppSecret);
    return nullptr;
  }
};

Client::Client(Config config) : s_(std::make_unique<State>()) {
  s_->cfg = std::move(config);
  // "a.example." names the same host as "a.example"; certificates carry the latter.
  std::string& name = s_->cfg.serverName;
  if (name.size() > 1 && name.back() == '.') name.pop_back();
}
Client::~Client() = default;

base::Err Client::start() { return s_->start(); }
base::Err Client::feed(ByteView in) { return s_->feed(in); }
Bytes Client::takeOutput() { return std::exchange(s_->out, {}); }
bool Client::hasOutput() const { return !s_->out.empty(); }
Bytes Client::takeAppData() { return std::exchange(s_->app, {}); }
bool Client::hasAppData() const { return !s_->app.empty(); }

base::Err Client::write(ByteView data) {
  if (s_->phase == Phase::Failed) return s_->err;
  if (s_->phase != Phase::Connected) return TlsError("tls", "write before the handshake completed");
  if (s_->closed) return TlsError("tls", "write after close");
  if (data.empty()) return nullptr;
  if (!s_->sendEncrypted(kContentApplicationData, data)) return s_->fail(alert::kInternalError, "cannot protect a record");
  return nullptr;
}

void Client::close() {
  if (s_->closed || s_->phase == Phase::Failed || s_->phase == Phase::Init) return;
  s_->sendAlert(alert::kCloseNotify);
  s_->closed = true;
}

base::Err Client::keyUpdate(bool requestPeerUpdate) {
  if (s_->phase == Phase::Failed) return s_->err;
  if (s_->phase != Phase::Connected || s_->closed) return TlsError("tls", "key update outside an open connection");
  return s_->ownKeyUpdate(requestPeerUpdate);
}

bool Client::handshakeComplete() const { return s_->phase == Phase::Connected; }
bool Client::midRecord() const { return !s_->in.empty() || !s_->hs.empty(); }
bool Client::peerClosed() const { return s_->peerClosed; }
const base::Err& Client::error() const { return s_->err; }
const std::string& Client::alpn() const { return s_->alpn; }
const std::optional<Bytes>& Client::peerApplicationSettings() const { return s_->peerAlps; }
uint16_t Client::cipherSuite() const { return s_->suite ? s_->suite->id : 0; }
uint16_t Client::group() const { return s_->group; }
bool Client::helloRetried() const { return s_->retried; }
const std::vector<Bytes>& Client::peerCertificates() const { return s_->certs; }
const Bytes& Client::clientHello() const { return s_->firstHello; }
const Bytes& Client::serverHello() const { return s_->lastServerHello; }

}  // namespace velkin::net::browsertls
