// The ClientHello of a browser: Chromium (Debian 12 package, version 156) or Firefox
// ESR (Debian 12 package, version 153).
//
// A BrowserHello holds one connection's random choices (GREASE values, extension
// order, the GREASE encrypted-client-hello payload, random, session id), so the
// second ClientHello after a HelloRetryRequest repeats them as the browsers do.
// Wire layouts, learnt from captures (testdata/chromium_clienthello.txt,
// testdata/firefox_clienthello.txt):
//   Chromium  cipher suites GREASE, 1301 1302 1303 (1303 first without AES hardware),
//             then its TLS 1.2 suites; extensions GREASE (empty), [cookie after HRR],
//             its 16 or 17 extensions in a fresh random order per connection, GREASE
//             (one zero byte); key shares GREASE (one zero byte), X25519MLKEM768,
//             X25519
//   Firefox   no GREASE; cipher suites 1301 1303 1302 and its TLS 1.2 suites;
//             extensions in one fixed order, the cookie after signature_algorithms;
//             key shares X25519MLKEM768, X25519, secp256r1
// Both: one record with version 0x0301 (0x0303 for the second hello), no padding
// extension (the hybrid share keeps the hello well over 512 bytes), after a retry
// only the requested key share.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "net/browsertls/bytes.h"

namespace velkin::net::browsertls {

// Handshake message types, extension types, groups and versions used on the wire.
namespace wire {
inline constexpr uint8_t kClientHello = 1, kServerHello = 2, kNewSessionTicket = 4, kEndOfEarlyData = 5,
                         kEncryptedExtensions = 8, kCertificate = 11, kCertificateRequest = 13,
                         kCertificateVerify = 15, kFinished = 20, kKeyUpdate = 24, kCompressedCertificate = 25,
                         kMessageHash = 254;
inline constexpr uint16_t kExtServerName = 0x0000, kExtStatusRequest = 0x0005, kExtSupportedGroups = 0x000a,
                          kExtEcPointFormats = 0x000b, kExtSignatureAlgorithms = 0x000d, kExtAlpn = 0x0010,
                          kExtSct = 0x0012, kExtExtendedMasterSecret = 0x0017, kExtCompressCertificate = 0x001b,
                          kExtRecordSizeLimit = 0x001c, kExtDelegatedCredential = 0x0022,
                          kExtSessionTicket = 0x0023, kExtPreSharedKey = 0x0029, kExtEarlyData = 0x002a,
                          kExtSupportedVersions = 0x002b, kExtCookie = 0x002c, kExtPskModes = 0x002d,
                          kExtKeyShare = 0x0033, kExtApplicationSettings = 0x44cd, kExtTrustAnchors = 0xca34,
                          kExtEch = 0xfe0d, kExtRenegotiationInfo = 0xff01;
inline constexpr uint16_t kGroupX25519 = 0x001d, kGroupSecp256r1 = 0x0017, kGroupSecp384r1 = 0x0018,
                          kGroupSecp521r1 = 0x0019, kGroupFfdhe2048 = 0x0100, kGroupFfdhe3072 = 0x0101,
                          kGroupX25519MlKem768 = 0x11ec;
inline constexpr uint16_t kTls12 = 0x0303, kTls13 = 0x0304;
inline constexpr uint16_t kZlib = 0x0001, kBrotli = 0x0002, kZstd = 0x0003;
}  // namespace wire

// Whether a 16-bit value is one of the RFC 8701 GREASE values 0x?a?a.
inline bool IsGrease(uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }

struct KeyShareEntry {
  uint16_t group = 0;
  Bytes key;
};

// The browser whose hello a connection sends.
enum class Fingerprint { Chrome, Firefox };

// The profile named "chrome" or "firefox". Every other name (empty included) is
// Chrome, with *fellBack set so the caller can say so.
Fingerprint FingerprintFromName(std::string_view name, bool* fellBack = nullptr);
std::string_view FingerprintName(Fingerprint f);

struct HelloOptions {
  Fingerprint fingerprint = Fingerprint::Chrome;
  std::string serverName;          // SNI (an A-label); left out when empty or an IP literal
  std::vector<std::string> alpn;   // e.g. {"h2", "http/1.1"}
  // Appended to the browser's signature algorithms (changes the fingerprint).
  std::vector<uint16_t> extraSignatureSchemes;
  // Whether the CPU has AES instructions: without them Chromium lists
  // ChaCha20-Poly1305 first and uses it for its GREASE ECH.
  bool aesHardware = true;
};

class BrowserHello {
 public:
  // The offset of the 32-byte legacy_session_id inside an encoded hello message.
  static constexpr size_t kSessionIdOffset = 4 + 2 + 32 + 1;

  // Draws the random choices of one connection.
  static base::Result<BrowserHello> Draw(HelloOptions options);

  // The complete ClientHello handshake message (with its 4-byte header). `shares`
  // are the real key shares (a GREASE share is added where the browser sends one);
  // `retry` marks the second hello, after a HelloRetryRequest with `cookie` (empty:
  // none).
  Bytes encode(const std::vector<KeyShareEntry>& shares, bool retry = false, ByteView cookie = {}) const;

  // The groups of the first flight's key shares, in order.
  const std::vector<uint16_t>& keyShareGroups() const;
  // Groups as listed in supported_groups (GREASE first for Chromium).
  std::vector<uint16_t> supportedGroups() const;
  // Cipher suites as offered, without GREASE.
  const std::vector<uint16_t>& cipherSuites() const;
  // Signature schemes as offered, without GREASE, extras included.
  std::vector<uint16_t> signatureSchemes() const;
  // Certificate compression algorithms offered.
  const std::vector<uint16_t>& certificateCompression() const;
  // Whether the hello carries extension `type`.
  bool offers(uint16_t type) const;

  uint16_t greaseGroup() const { return greaseGroup_; }
  const std::array<uint8_t, 32>& random() const { return random_; }
  std::array<uint8_t, 32>& sessionId() { return sessionId_; }
  const std::array<uint8_t, 32>& sessionId() const { return sessionId_; }
  const HelloOptions& options() const { return options_; }

 private:
  bool chrome() const { return options_.fingerprint == Fingerprint::Chrome; }

  HelloOptions options_;
  std::array<uint8_t, 32> random_{};
  std::array<uint8_t, 32> sessionId_{};
  uint16_t greaseCipher_ = 0, greaseGroup_ = 0, greaseExt1_ = 0, greaseExt2_ = 0, greaseVersion_ = 0,
           greaseSigalg_ = 0;
  std::vector<uint16_t> order_;  // the extension types between the fixed ones, in order
  Bytes ech_;                    // the whole GREASE ECH extension body
};

// A ClientHello taken apart (tests, fuzzing and the hooks of callers that inspect it).
struct ParsedHello {
  uint16_t legacyVersion = 0;
  Bytes random, sessionId;
  std::vector<uint16_t> cipherSuites;
  Bytes compression;
  std::vector<std::pair<uint16_t, Bytes>> extensions;
  const Bytes* find(uint16_t type) const;
};
// Parses a ClientHello handshake message (with header); nullopt when malformed.
std::optional<ParsedHello> ParseClientHello(ByteView message);

}  // namespace velkin::net::browsertls
