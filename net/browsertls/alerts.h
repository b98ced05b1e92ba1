// TLS alert descriptions (RFC 8446 section 6) and their names for messages.
#pragma once

#include <cstdint>
#include <string>

namespace velkin::net::browsertls::alert {

inline constexpr uint8_t kCloseNotify = 0, kUnexpectedMessage = 10, kBadRecordMac = 20, kRecordOverflow = 22,
                         kHandshakeFailure = 40, kBadCertificate = 42, kUnsupportedCertificate = 43,
                         kCertificateRevoked = 44, kCertificateExpired = 45, kCertificateUnknown = 46,
                         kIllegalParameter = 47, kUnknownCa = 48, kAccessDenied = 49, kDecodeError = 50,
                         kDecryptError = 51, kProtocolVersion = 70, kInsufficientSecurity = 71,
                         kInternalError = 80, kInappropriateFallback = 86, kUserCanceled = 90,
                         kMissingExtension = 109, kUnsupportedExtension = 110, kUnrecognizedName = 112,
                         kBadCertificateStatusResponse = 113, kUnknownPskIdentity = 115,
                         kCertificateRequired = 116, kNoApplicationProtocol = 120;

// "handshake_failure", "decode_error", ...; "alert 123" for unknown values.
std::string Name(uint8_t description);

}  // namespace velkin::net::browsertls::alert
