#include "net/browsertls/alerts.h"

namespace velkin::net::browsertls::alert {

std::string Name(uint8_t d) {
  switch (d) {
    case kCloseNotify: return "close_notify";
    case kUnexpectedMessage: return "unexpected_message";
    case kBadRecordMac: return "bad_record_mac";
    case kRecordOverflow: return "record_overflow";
    case kHandshakeFailure: return "handshake_failure";
    case kBadCertificate: return "bad_certificate";
    case kUnsupportedCertificate: return "unsupported_certificate";
    case kCertificateRevoked: return "certificate_revoked";
    case kCertificateExpired: return "certificate_expired";
    case kCertificateUnknown: return "certificate_unknown";
    case kIllegalParameter: return "illegal_parameter";
    case kUnknownCa: return "unknown_ca";
    case kAccessDenied: return "access_denied";
    case kDecodeError: return "decode_error";
    case kDecryptError: return "decrypt_error";
    case kProtocolVersion: return "protocol_version";
    case kInsufficientSecurity: return "insufficient_security";
    case kInternalError: return "internal_error";
    case kInappropriateFallback: return "inappropriate_fallback";
    case kUserCanceled: return "user_canceled";
    case kMissingExtension: return "missing_extension";
    case kUnsupportedExtension: return "unsupported_extension";
    case kUnrecognizedName: return "unrecognized_name";
    case kBadCertificateStatusResponse: return "bad_certificate_status_response";
    case kUnknownPskIdentity: return "unknown_psk_identity";
    case kCertificateRequired: return "certificate_required";
    case kNoApplicationProtocol: return "no_application_protocol";
    default: return "alert " + std::to_string(d);
  }
}

}  // namespace velkin::net::browsertls::alert
