#include "net/browsertls/hello.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

namespace velkin::net::browsertls {
namespace {

using namespace wire;

// The trust anchor identifiers the browser asks for (extension 0xca34), as sent.
constexpr uint8_t kTrustAnchors[] = {
    0x00, 0xb8, 0x05, 0x82, 0xdf, 0x13, 0x02, 0x01, 0x05, 0x82, 0xdf, 0x13, 0x02, 0x06, 0x05, 0x82, 0xdf, 0x13,
    0x02, 0x0d, 0x05, 0x82, 0xdf, 0x13, 0x02, 0x0e, 0x05, 0x82, 0xdf, 0x13, 0x02, 0x0f, 0x05, 0x82, 0xdf, 0x13,
    0x02, 0x12, 0x05, 0x82, 0xdf, 0x13, 0x02, 0x13, 0x05, 0x82, 0xdf, 0x13, 0x02, 0x14, 0x08, 0x83, 0x9a, 0x64,
    0x8c, 0x9b, 0x2d, 0x01, 0x07, 0x08, 0x83, 0x9a, 0x64, 0x8c, 0x9b, 0x2d, 0x01, 0x08, 0x08, 0x83, 0x9a, 0x64,
    0x8c, 0x9b, 0x2d, 0x01, 0x09, 0x08, 0x83, 0x9a, 0x64, 0x8c, 0x9b, 0x2d, 0x01, 0x0a, 0x08, 0x83, 0x9a, 0x64,
    0x8c, 0x9b, 0x2d, 0x01, 0x0b, 0x08, 0x83, 0x9a, 0x64, 0x8c, 0x9b, 0x2d, 0x01, 0x0c, 0x08, 0x83, 0x9a, 0x64,
    0x8c, 0x9b, 0x2d, 0x01, 0x0d, 0x08, 0x83, 0x9a, 0x64, 0x8c, 0x9b, 0x2d, 0x01, 0x12, 0x08, 0x83, 0x9a, 0x64,
    0x8c, 0x9b, 0x2d, 0x01, 0x13, 0x04, 0xd6, 0x79, 0x09, 0x01, 0x04, 0xd6, 0x79, 0x09, 0x04, 0x04, 0xd6, 0x79,
    0x09, 0x05, 0x04, 0xd6, 0x79, 0x09, 0x06, 0x04, 0xd6, 0x79, 0x09, 0x07, 0x04, 0xd6, 0x79, 0x09, 0x08, 0x04,
    0xd6, 0x79, 0x09, 0x0a, 0x04, 0xd6, 0x79, 0x09, 0x0b, 0x04, 0xd6, 0x79, 0x09, 0x0c, 0x04, 0xd6, 0x79, 0x09,
    0x0d, 0x04, 0xd6, 0x79, 0x09, 0x0f};

// Chromium's extensions between its two GREASE extensions, before shuffling.
const std::vector<uint16_t>& ChromeExtensions() {
  static const std::vector<uint16_t> v = {
      kExtServerName,    kExtExtendedMasterSecret, kExtRenegotiationInfo, kExtSupportedGroups,
      kExtEcPointFormats, kExtSessionTicket,       kExtAlpn,              kExtStatusRequest,
      kExtSignatureAlgorithms, kExtSct,            kExtKeyShare,          kExtPskModes,
      kExtSupportedVersions, kExtCompressCertificate, kExtApplicationSettings, kExtTrustAnchors,
      kExtEch};
  return v;
}

// Firefox's extensions, in its fixed order (the cookie of a second hello follows
// signature_algorithms).
const std::vector<uint16_t>& FirefoxExtensions() {
  static const std::vector<uint16_t> v = {
      kExtServerName,   kExtExtendedMasterSecret, kExtRenegotiationInfo, kExtSupportedGroups, kExtEcPointFormats,
      kExtSessionTicket, kExtAlpn,                kExtStatusRequest,     kExtDelegatedCredential, kExtSct,
      kExtKeyShare,     kExtSupportedVersions,    kExtSignatureAlgorithms, kExtPskModes,      kExtRecordSizeLimit,
      kExtCompressCertificate, kExtEch};
  return v;
}

// The signature schemes Firefox accepts in a delegated credential.
constexpr uint16_t kFirefoxDelegatedSchemes[] = {0x0403, 0x0503, 0x0603, 0x0203};

bool RandomBytes(uint8_t* p, size_t n) { return RAND_bytes(p, static_cast<int>(n)) == 1; }

// A uniform value in [0, n) for n <= 256, by rejection.
bool RandomBelow(uint32_t n, uint32_t& out) {
  uint32_t limit = 256 - 256 % n;
  for (int tries = 0; tries < 64; ++tries) {
    uint8_t b;
    if (!RandomBytes(&b, 1)) return false;
    if (b < limit) {
      out = b % n;
      return true;
    }
  }
  return false;
}

bool RandomGrease(uint16_t& out) {
  uint32_t i;
  if (!RandomBelow(16, i)) return false;
  out = static_cast<uint16_t>(0x0a0a + 0x1010 * i);
  return true;
}

bool IsIpLiteral(const std::string& host) {
  unsigned char buf[16];
  std::string h = host;
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

bool X25519Public(uint8_t out[32]) {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
  bool ok = ctx != nullptr && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &key) == 1;
  size_t len = 32;
  ok = ok && EVP_PKEY_get_raw_public_key(key, out, &len) == 1 && len == 32;
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

}  // namespace

Fingerprint FingerprintFromName(std::string_view name, bool* fellBack) {
  if (fellBack) *fellBack = false;
  if (name == "firefox") return Fingerprint::Firefox;
  if (name != "chrome" && fellBack) *fellBack = true;
  return Fingerprint::Chrome;
}

std::string_view FingerprintName(Fingerprint f) { return f == Fingerprint::Firefox ? "firefox" : "chrome"; }

const std::vector<uint16_t>& BrowserHello::cipherSuites() const {
  static const std::vector<uint16_t> kChrome = {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9,
                                               0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  static const std::vector<uint16_t> kChromeNoAes = {0x1303, 0x1301, 0x1302, 0xcca9, 0xcca8, 0xc02b, 0xc02f, 0xc02c,
                                                    0xc030, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  static const std::vector<uint16_t> kFirefox = {0x1301, 0x1303, 0x1302, 0xc02b, 0xc02f, 0xcca9, 0xcca8, 0xc02c,
                                                0xc030, 0xc00a, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  if (!chrome()) return kFirefox;
  return options_.aesHardware ? kChrome : kChromeNoAes;
}

std::vector<uint16_t> BrowserHello::signatureSchemes() const {
  static const std::vector<uint16_t> kChrome = {0x0904, 0x0905, 0x0906, 0x0403, 0x0804, 0x0401,
                                               0x0503, 0x0805, 0x0501, 0x0806, 0x0601};
  static const std::vector<uint16_t> kFirefox = {0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806,
                                                0x0401, 0x0501, 0x0601, 0x0203, 0x0201};
  std::vector<uint16_t> v = chrome() ? kChrome : kFirefox;
  v.insert(v.end(), options_.extraSignatureSchemes.begin(), options_.extraSignatureSchemes.end());
  return v;
}

const std::vector<uint16_t>& BrowserHello::keyShareGroups() const {
  static const std::vector<uint16_t> kChrome = {kGroupX25519MlKem768, kGroupX25519};
  static const std::vector<uint16_t> kFirefox = {kGroupX25519MlKem768, kGroupX25519, kGroupSecp256r1};
  return chrome() ? kChrome : kFirefox;
}

std::vector<uint16_t> BrowserHello::supportedGroups() const {
  if (!chrome()) return {kGroupX25519MlKem768, kGroupX25519, kGroupSecp256r1, kGroupSecp384r1, kGroupSecp521r1,
                         kGroupFfdhe2048, kGroupFfdhe3072};
  return {greaseGroup_, kGroupX25519MlKem768, kGroupX25519, kGroupSecp256r1, kGroupSecp384r1};
}

const std::vector<uint16_t>& BrowserHello::certificateCompression() const {
  static const std::vector<uint16_t> kChrome = {kBrotli};
  static const std::vector<uint16_t> kFirefox = {kZlib, kBrotli, kZstd};
  return chrome() ? kChrome : kFirefox;
}

bool BrowserHello::offers(uint16_t type) const {
  return std::find(order_.begin(), order_.end(), type) != order_.end();
}

base::Result<BrowserHello> BrowserHello::Draw(HelloOptions options) {
  static const base::Err kRandom = base::New("tls: random source failed");
  BrowserHello h;
  h.options_ = std::move(options);
  // The name as the browsers send it: lower case, without a final dot.
  std::string& name = h.options_.serverName;
  if (!name.empty() && name.back() == '.') name.pop_back();
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  if (!RandomBytes(h.random_.data(), 32) || !RandomBytes(h.sessionId_.data(), 32)) return kRandom;
  if (h.chrome()) {
    if (!RandomGrease(h.greaseCipher_) || !RandomGrease(h.greaseGroup_) || !RandomGrease(h.greaseExt1_) ||
        !RandomGrease(h.greaseExt2_) || !RandomGrease(h.greaseVersion_) || !RandomGrease(h.greaseSigalg_)) {
      return kRandom;
    }
    // The two GREASE extensions must differ (a repeated extension type is illegal).
    if (h.greaseExt2_ == h.greaseExt1_) h.greaseExt2_ ^= 0x1010;
  }

  for (uint16_t t : h.chrome() ? ChromeExtensions() : FirefoxExtensions()) {
    if (t == kExtServerName && (h.options_.serverName.empty() || IsIpLiteral(h.options_.serverName))) continue;
    if (t == kExtAlpn && h.options_.alpn.empty()) continue;
    if (t == kExtApplicationSettings &&
        std::find(h.options_.alpn.begin(), h.options_.alpn.end(), "h2") == h.options_.alpn.end()) {
      continue;
    }
    h.order_.push_back(t);
  }
  if (h.chrome()) {
    for (size_t i = h.order_.size(); i > 1; --i) {  // Fisher-Yates
      uint32_t j;
      if (!RandomBelow(static_cast<uint32_t>(i), j)) return kRandom;
      std::swap(h.order_[i - 1], h.order_[j]);
    }
  }

  // GREASE ECH: an outer hello with HKDF-SHA256, a random config id, a real X25519
  // public key as enc and a random payload. Chromium: AES-128-GCM (ChaCha20-Poly1305
  // without AES hardware), 144, 176, 208 or 240 bytes. Firefox: AES-128-GCM or
  // ChaCha20-Poly1305 at random, always 239 bytes.
  uint8_t configId, enc[32];
  uint32_t step;
  if (!RandomBytes(&configId, 1) || !X25519Public(enc) || !RandomBelow(h.chrome() ? 4 : 2, step)) return kRandom;
  uint16_t aead;
  Bytes payload;
  if (h.chrome()) {
    aead = h.options_.aesHardware ? 0x0001 : 0x0003;
    payload.resize(144 + 32 * step);
  } else {
    aead = step == 0 ? 0x0001 : 0x0003;
    payload.resize(239);
  }
  if (!RandomBytes(payload.data(), payload.size())) return kRandom;
  Writer w(h.ech_);
  w.u8(0);
  w.u16(0x0001);
  w.u16(aead);
  w.u8(configId);
  w.u16(32);
  w.bytes(ByteView(enc, 32));
  w.u16(static_cast<uint16_t>(payload.size()));
  w.bytes(payload);
  return h;
}

Bytes BrowserHello::encode(const std::vector<KeyShareEntry>& shares, bool retry, ByteView cookie) const {
  Bytes out;
  Writer w(out);
  w.u8(kClientHello);
  size_t body = w.open(3);
  w.u16(kTls12);
  w.bytes(random_);
  w.u8(32);
  w.bytes(sessionId_);
  size_t cs = w.open(2);
  if (chrome()) w.u16(greaseCipher_);
  for (uint16_t c : cipherSuites()) w.u16(c);
  w.close(cs);
  w.u8(1);
  w.u8(0);

  size_t exts = w.open(2);
  auto ext = [&](uint16_t type, auto&& fill) {
    w.u16(type);
    size_t m = w.open(2);
    fill();
    w.close(m);
  };
  auto cookieExt = [&] {
    if (!cookie.empty()) ext(kExtCookie, [&] {
        size_t m = w.open(2);
        w.bytes(cookie);
        w.close(m);
      });
  };
  auto list16 = [&](const std::vector<uint16_t>& v) {
    for (uint16_t x : v) w.u16(x);
  };
  if (chrome()) {
    ext(greaseExt1_, [] {});
    cookieExt();
  }
  for (uint16_t t : order_) {
    switch (t) {
      case kExtServerName:
        ext(t, [&] {
          size_t list = w.open(2);
          w.u8(0);  // host_name
          size_t name = w.open(2);
          w.bytes(options_.serverName);
          w.close(name);
          w.close(list);
        });
        break;
      case kExtExtendedMasterSecret:
      case kExtSessionTicket:
      case kExtSct:
        ext(t, [] {});
        break;
      case kExtRenegotiationInfo:
        ext(t, [&] { w.u8(0); });
        break;
      case kExtSupportedGroups:
        ext(t, [&] {
          size_t m = w.open(2);
          list16(supportedGroups());
          w.close(m);
        });
        break;
      case kExtEcPointFormats:
        ext(t, [&] {
          w.u8(1);
          w.u8(0);
        });
        break;
      case kExtAlpn:
        ext(t, [&] {
          size_t m = w.open(2);
          for (const auto& p : options_.alpn) {
            w.u8(static_cast<uint8_t>(p.size()));
            w.bytes(p);
          }
          w.close(m);
        });
        break;
      case kExtStatusRequest:
        ext(t, [&] {
          w.u8(1);  // ocsp
          w.u16(0);
          w.u16(0);
        });
        break;
      case kExtDelegatedCredential:
        ext(t, [&] {
          size_t m = w.open(2);
          for (uint16_t x : kFirefoxDelegatedSchemes) w.u16(x);
          w.close(m);
        });
        break;
      case kExtSignatureAlgorithms:
        ext(t, [&] {
          size_t m = w.open(2);
          if (chrome()) w.u16(greaseSigalg_);
          list16(signatureSchemes());
          w.close(m);
        });
        if (!chrome()) cookieExt();
        break;
      case kExtKeyShare:
        ext(t, [&] {
          size_t m = w.open(2);
          auto entry = [&](uint16_t group, ByteView key) {
            w.u16(group);
            size_t k = w.open(2);
            w.bytes(key);
            w.close(k);
          };
          const uint8_t zero = 0;
          if (chrome() && !retry) entry(greaseGroup_, ByteView(&zero, 1));
          for (const auto& s : shares) entry(s.group, s.key);
          w.close(m);
        });
        break;
      case kExtPskModes:
        ext(t, [&] {
          w.u8(1);
          w.u8(1);  // psk_dhe_ke
        });
        break;
      case kExtSupportedVersions:
        ext(t, [&] {
          size_t m = w.open(1);
          if (chrome()) w.u16(greaseVersion_);
          w.u16(kTls13);
          w.u16(kTls12);
          w.close(m);
        });
        break;
      case kExtRecordSizeLimit:
        ext(t, [&] { w.u16(0x4001); });  // 2^14 + 1: a full record and its content type
        break;
      case kExtCompressCertificate:
        ext(t, [&] {
          w.u8(static_cast<uint8_t>(2 * certificateCompression().size()));
          list16(certificateCompression());
        });
        break;
      case kExtApplicationSettings:
        ext(t, [&] {
          size_t m = w.open(2);
          w.u8(2);
          w.bytes(std::string_view("h2"));
          w.close(m);
        });
        break;
      case kExtTrustAnchors:
        ext(t, [&] { w.bytes(ByteView(kTrustAnchors, sizeof kTrustAnchors)); });
        break;
      case kExtEch:
        ext(t, [&] { w.bytes(ech_); });
        break;
      default:
        break;
    }
  }
  if (chrome()) ext(greaseExt2_, [&] { w.u8(0); });
  w.close(exts);
  w.close(body);
  return out;
}

const Bytes* ParsedHello::find(uint16_t type) const {
  for (const auto& [t, body] : extensions) {
    if (t == type) return &body;
  }
  return nullptr;
}

std::optional<ParsedHello> ParseClientHello(ByteView message) {
  Reader r(message);
  uint8_t type;
  ByteView body;
  if (!r.u8(type) || type != wire::kClientHello || !r.block(3, body) || !r.empty()) return std::nullopt;
  Reader b(body);
  ParsedHello h;
  ByteView random, sid, comp;
  Reader cs, exts;
  if (!b.u16(h.legacyVersion) || !b.bytes(32, random) || !b.block(1, sid) || !b.block(2, cs) ||
      !b.block(1, comp) || !b.block(2, exts) || !b.empty()) {
    return std::nullopt;
  }
  h.random.assign(random.begin(), random.end());
  h.sessionId.assign(sid.begin(), sid.end());
  h.compression.assign(comp.begin(), comp.end());
  while (!cs.empty()) {
    uint16_t c;
    if (!cs.u16(c)) return std::nullopt;
    h.cipherSuites.push_back(c);
  }
  while (!exts.empty()) {
    uint16_t t;
    ByteView e;
    if (!exts.u16(t) || !exts.block(2, e)) return std::nullopt;
    h.extensions.emplace_back(t, Bytes(e.begin(), e.end()));
  }
  return h;
}

}  // namespace velkin::net::browsertls
