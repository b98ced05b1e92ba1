// Network errors that keep what classification needs: the system or Asio error
// code, whether name resolution failed, the TLS certificate verification result,
// and whether the peer ended the stream early. Nothing here is found by reading
// message texts, except the last-resort "tls" rule of Classify for foreign errors.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "base/error.h"

namespace velkin::net {

// How a stream ended before the protocol on it was done.
enum class EndKind { None, Eof, UnexpectedEof };

class NetError : public base::ErrorBase {
 public:
  struct Info {
    std::string op;           // "dial tcp 127.0.0.1:80", "read", "tls handshake", ...
    std::error_code code;     // errno / Asio code, or empty
    std::string detail;       // message shown instead of code.message() when set
    bool dns = false;         // name resolution failed
    bool tls = false;         // a TLS-level failure (alert, handshake, record)
    long verify_result = 0;   // X509_V_* result when the certificate did not verify; 0 = none
    bool cert = false;        // certificate rejected (unknown authority, host name, pin, expiry)
    EndKind end = EndKind::None;
    base::Err cause;
  };

  // Asio's own system category is mapped to std::system_category (same errno).
  explicit NetError(Info info);
  const Info& info() const { return info_; }
  const std::string& op() const { return info_.op; }
  std::error_code code() const { return info_.code; }
  bool dns() const { return info_.dns; }
  bool tls() const { return info_.tls; }
  bool cert() const { return info_.cert; }
  long verify_result() const { return info_.verify_result; }
  EndKind end() const { return info_.end; }

  std::string text() const override;
  base::Err unwrap() const override { return info_.cause; }

 private:
  Info info_;
};

// Builders for the common shapes.
base::Err SysError(std::string op, std::error_code code);
base::Err DnsError(std::string op, std::error_code code, std::string detail = {});
base::Err EofError(std::string op, bool unexpected = true);
base::Err TlsError(std::string op, std::string detail, std::error_code code = {});
base::Err CertError(std::string op, long verify_result, std::string detail);
// A protocol violation by the peer (bad HTTP framing, limits exceeded, ...).
base::Err ProtocolError(std::string op, std::string detail);

// Context ends. Canceled(): the context was cancelled; DeadlineExceeded(): its
// deadline passed. Compare with base::Is; both are ContextError.
class ContextError : public base::ErrorBase {
 public:
  explicit ContextError(bool deadline) : deadline_(deadline) {}
  bool deadline() const { return deadline_; }
  std::string text() const override {
    return deadline_ ? "context deadline exceeded" : "context canceled";
  }

 private:
  bool deadline_;
};
const base::Err& Canceled();
const base::Err& DeadlineExceeded();

// The failure class of an error: "dns", "cert", "timeout", "refused", "reset",
// "offline", "tls" or "network"; empty for success. Tested in that order over the
// whole cause chain.
std::string_view Classify(const base::Err& err);

}  // namespace velkin::net
