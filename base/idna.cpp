/*
 * Turns a host name into the ASCII form used on the wire. A pure ASCII name is only lower-cased
 * and skips ICU altogether; other names pass a size cap and a UTF-8 check, go through one shared
 * ICU converter, and have the result checked again before it is returned. Failures come back as
 * errors that quote the host, with Problem choosing the wording for what ICU reports.
 */
#include "base/idna.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <memory>

#include "base/format.h"
#include "base/utf8.h"

namespace velkin::base {
namespace {

struct IdnaClose {
  void operator()(UIDNA* p) const { uidna_close(p); }
};

// One converter for the process: UTS #46 objects are immutable and thread-safe.
const UIDNA* Converter() {
  static const std::unique_ptr<UIDNA, IdnaClose> idna = [] {
    UErrorCode err = U_ZERO_ERROR;
    UIDNA* p = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &err);
    // A failed open is remembered as null for the life of the process, so later non-ASCII hosts
    // fail too while ASCII hosts keep working.
    return std::unique_ptr<UIDNA, IdnaClose>(U_SUCCESS(err) ? p : nullptr);
  }();
  return idna.get();
}

// The first problem ICU reports, in words.
std::string Problem(uint32_t errors) {
  struct Name {
    uint32_t bit;
    const char* text;
  };
  static const Name names[] = {
      {UIDNA_ERROR_EMPTY_LABEL, "empty label"},
      {UIDNA_ERROR_LABEL_TOO_LONG, "label over 63 bytes"},
      {UIDNA_ERROR_DOMAIN_NAME_TOO_LONG, "name over 253 bytes"},
      {UIDNA_ERROR_LEADING_COMBINING_MARK, "label starts with a combining mark"},
      {UIDNA_ERROR_DISALLOWED, "disallowed character"},
      {UIDNA_ERROR_PUNYCODE, "bad punycode"},
      {UIDNA_ERROR_LABEL_HAS_DOT, "label with a dot"},
      {UIDNA_ERROR_INVALID_ACE_LABEL, "bad xn-- label"},
      {UIDNA_ERROR_BIDI, "right-to-left rules broken"},
      {UIDNA_ERROR_CONTEXTJ, "joiner out of context"},
      {UIDNA_ERROR_CONTEXTO_PUNCTUATION, "punctuation out of context"},
      {UIDNA_ERROR_CONTEXTO_DIGITS, "digits out of context"},
  };
  // ICU can set several bits at once; the order of the table decides which one is reported.
  for (const auto& n : names) {
    if (errors & n.bit) return n.text;
  }
  return "not convertible";
}

// Upper case is absent on purpose: the mapping has already folded letters by the time this runs.
bool DnsSafe(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}

}  // namespace

Result<std::string> HostToAscii(std::string_view host) {
  bool ascii = std::all_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // An empty host also lands here and comes back empty. No label checks apply on this path, so
  // "a..b" is returned as it is.
  if (ascii) {
    std::string out(host);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
  }
  const UIDNA* idna = Converter();
  if (idna == nullptr) return Errorf("host name %q: no IDNA converter", host);
  // Checked before the buffer is sized: at most 1024 bytes of input means at most 4160 of output
  // space, and both lengths fit int32_t.
  if (host.size() > 1024) return Errorf("host name %q: name over 253 bytes", host);
  // ICU would carry on with replacement characters and call them disallowed.
  if (!ValidUtf8(host)) return Errorf("host name %q: malformed UTF-8", host);
  std::string out(4 * host.size() + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode err = U_ZERO_ERROR;
  // Trouble arrives by two routes: err tells whether the call itself failed, while info.errors
  // collects what is wrong with the name, even when err reports success.
  int32_t n = uidna_nameToASCII_UTF8(idna, host.data(), static_cast<int32_t>(host.size()), out.data(),
                                     static_cast<int32_t>(out.size()), &info, &err);
  if (U_FAILURE(err)) return Errorf("host name %q: malformed UTF-8", host);
  // Browsers do not check where hyphens stand (CheckHyphens is off for URLs).
  uint32_t errors = info.errors & ~uint32_t{UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                            UIDNA_ERROR_HYPHEN_3_4};
  if (errors != 0) return Errorf("host name %q: %s", host, Problem(errors));
  // Cuts the buffer to the length ICU wrote; the unused zero bytes would otherwise fail the
  // DnsSafe check below.
  out.resize(static_cast<size_t>(n));
  // Without the STD3 rules the mapping lets some ASCII through (spaces, symbols)
  // that no DNS name carries.
  if (!std::all_of(out.begin(), out.end(), DnsSafe)) return Errorf("host name %q: disallowed character", host);
  return out;
}

}  // namespace velkin::base
