/*
 * Builds error values that carry flags and codes, and reduces a chain of them to one short failure
 * class. Each builder fills in just the fields of its kind of failure. Classify walks the chain
 * through unwrap() again for each rule, so the order of the rules decides the class, not how deep
 * a match lies.
 */
#include "net/errors.h"

#include <algorithm>
#include <cctype>

#include <asio/error.hpp>

namespace velkin::net {

NetError::NetError(Info info) : info_(std::move(info)) {
  // Error codes compare their categories by identity, so the same errno under two categories would
  // be two unequal codes. Only the category is replaced here; the value stays.
  if (&info_.code.category() == &asio::system_category())
    info_.code = std::error_code(info_.code.value(), std::system_category());
}

std::string NetError::text() const {
  // The first non-empty reason wins: detail, code message, kind of stream end, then the cause's
  // text. With op "lookup" and only a DeadlineExceeded() cause, the result is "lookup: context
  // deadline exceeded".
  std::string msg = info_.detail;
  if (msg.empty() && info_.code) msg = info_.code.message();
  if (msg.empty() && info_.end == EndKind::Eof) msg = "end of stream";
  if (msg.empty() && info_.end == EndKind::UnexpectedEof) msg = "unexpected end of stream";
  if (msg.empty() && info_.cause) msg = info_.cause->text();
  if (info_.op.empty()) return msg;
  return msg.empty() ? info_.op : info_.op + ": " + msg;
}

base::Err SysError(std::string op, std::error_code code) {
  return std::make_shared<NetError>(NetError::Info{.op = std::move(op), .code = code});
}

base::Err DnsError(std::string op, std::error_code code, std::string detail) {
  return std::make_shared<NetError>(
      NetError::Info{.op = std::move(op), .code = code, .detail = std::move(detail), .dns = true});
}

base::Err EofError(std::string op, bool unexpected) {
  return std::make_shared<NetError>(NetError::Info{
      .op = std::move(op), .end = unexpected ? EndKind::UnexpectedEof : EndKind::Eof});
}

base::Err TlsError(std::string op, std::string detail, std::error_code code) {
  return std::make_shared<NetError>(
      NetError::Info{.op = std::move(op), .code = code, .detail = std::move(detail), .tls = true});
}

base::Err CertError(std::string op, long verify_result, std::string detail) {
  return std::make_shared<NetError>(NetError::Info{.op = std::move(op),
                                                   .detail = std::move(detail),
                                                   .tls = true,
                                                   .verify_result = verify_result,
                                                   .cert = true});
}

base::Err ProtocolError(std::string op, std::string detail) {
  return std::make_shared<NetError>(NetError::Info{.op = std::move(op), .detail = std::move(detail)});
}

const base::Err& Canceled() {
  // A function-local static is built once even when threads race to the first call, and all
  // callers then share the same object.
  static const base::Err e = std::make_shared<ContextError>(false);
  return e;
}

const base::Err& DeadlineExceeded() {
  static const base::Err e = std::make_shared<ContextError>(true);
  return e;
}

namespace {

template <class Pred>
bool AnyNet(const base::Err& err, Pred pred) {
  for (base::Err cur = err; cur; cur = cur->unwrap()) {
    // Links of other types are stepped over, so a NetError wrapped by a plain error is still
    // found.
    if (auto* ne = dynamic_cast<const NetError*>(cur.get()); ne && pred(*ne)) return true;
  }
  return false;
}

bool AnyCode(const base::Err& err, std::errc want) {
  // Comparing with a std::errc tests the portable condition, so a system errno and a generic code
  // for the same failure both match.
  return AnyNet(err, [&](const NetError& e) { return e.code() == want; });
}

bool ContainsTls(std::string text) {
  // Taking unsigned char matters: std::tolower is undefined for negative values other than EOF,
  // which a plain char can hold.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text.find("tls") != std::string::npos;
}

}  // namespace

std::string_view Classify(const base::Err& err) {
  if (!err) return {};
  if (AnyNet(err, [](const NetError& e) { return e.dns(); })) return "dns";
  if (AnyNet(err, [](const NetError& e) { return e.cert(); })) return "cert";
  for (base::Err cur = err; cur; cur = cur->unwrap()) {
    // Canceled() is a ContextError as well, but its deadline() is false, so it passes this rule
    // and normally ends as "network".
    if (auto* ce = dynamic_cast<const ContextError*>(cur.get()); ce && ce->deadline()) return "timeout";
  }
  if (AnyCode(err, std::errc::connection_refused)) return "refused";
  // A clean Eof counts here too, since either kind means that the stream stopped before the
  // operation was done.
  if (AnyCode(err, std::errc::connection_reset) ||
      AnyNet(err, [](const NetError& e) { return e.end() != EndKind::None; }))
    return "reset";
  if (AnyCode(err, std::errc::network_unreachable) || AnyCode(err, std::errc::host_unreachable))
    return "offline";
  if (AnyCode(err, std::errc::timed_out)) return "timeout";
  if (AnyNet(err, [](const NetError& e) { return e.tls(); })) return "tls";
  // Errors made outside this package carry no flags; keep the text rule for them.
  if (ContainsTls(err->text())) return "tls";
  return "network";
}

}  // namespace velkin::net
