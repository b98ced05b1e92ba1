// Absolute http(s) URLs from metadata, read by the generic syntax of RFC 3986
// and written back in normalised form: scheme and host in lower case, percent
// escapes with upper-case hex digits, escapes of unreserved characters decoded,
// characters that may not appear literally escaped, an empty port, query or
// fragment marker dropped.
#include <arpa/inet.h>

#include "engine/sub/internal.h"
#include "engine/sub/text.h"

namespace velkin::sub {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

enum class Part { UserInfo, Host, Path, Query };

// Characters a part may hold literally (besides percent escapes).
bool allowed(char c, Part part) {
  if (isUnreserved(c) || isSubDelim(c)) return true;
  switch (part) {
    case Part::UserInfo: return c == ':';
    case Part::Host: return false;
    case Part::Path: return c == ':' || c == '@' || c == '/';
    case Part::Query: return c == ':' || c == '@' || c == '/' || c == '?';
  }
  return false;
}

// Normalises one part. User-info and host must already be well formed (a bad
// character fails); path, query and fragment escape what may not stand as is.
// A "%" that does not start a valid escape fails everywhere.
std::optional<std::string> normalisePart(std::string_view s, Part part) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const auto u = static_cast<unsigned char>(c);
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return std::nullopt;
      auto decoded = percentDecode(s.substr(i, 3), false);
      const char d = (*decoded)[0];
      if (isUnreserved(d)) {
        out += part == Part::Host ? static_cast<char>(asciiLower(std::string_view(&d, 1))[0]) : d;
      } else {
        out += '%';
        out += kHex[static_cast<unsigned char>(d) >> 4];
        out += kHex[static_cast<unsigned char>(d) & 0xF];
      }
      i += 2;
    } else if (allowed(c, part)) {
      out += part == Part::Host && c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    } else if (part == Part::Host && u >= 0x80) {
      out += c;  // an internationalised name, kept in UTF-8
    } else if (part == Part::Path || part == Part::Query) {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace

std::string httpURLOrEmpty(std::string_view text) {
  text = trimSpace(text);
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return {};
  }
  // scheme ":" "//" authority path ["?" query] ["#" fragment]
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(text[0])) return {};
  for (char c : text.substr(0, colon)) {
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return {};
  }
  const std::string scheme = asciiLower(text.substr(0, colon));
  if (scheme != "http" && scheme != "https") return {};
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return {};
  rest.remove_prefix(2);

  std::string_view fragment, query;
  bool hasFragment = false, hasQuery = false;
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    hasFragment = true;
    rest = rest.substr(0, hash);
  }
  if (const size_t qm = rest.find('?'); qm != std::string_view::npos) {
    query = rest.substr(qm + 1);
    hasQuery = true;
    rest = rest.substr(0, qm);
  }
  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

  std::string out = scheme + "://";
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    auto userinfo = normalisePart(authority.substr(0, at), Part::UserInfo);
    if (!userinfo) return {};
    out += *userinfo + "@";
    authority = authority.substr(at + 1);
  }
  std::string_view port;
  if (authority.starts_with("[")) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return {};
    const std::string literal(authority.substr(1, close - 1));
    unsigned char buf[16];
    if (inet_pton(AF_INET6, literal.c_str(), buf) != 1) return {};
    out += "[" + asciiLower(literal) + "]";
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return {};
      port = after.substr(1);
    }
  } else {
    const size_t pc = authority.find(':');
    auto host = normalisePart(authority.substr(0, pc), Part::Host);
    if (!host || host->empty()) return {};
    out += *host;
    if (pc != std::string_view::npos) port = authority.substr(pc + 1);
  }
  for (char c : port) {
    if (!isDigit(c)) return {};
  }
  if (!port.empty()) {
    auto n = parseInt(port);
    if (!n || *n > 65535) return {};
    out += ":" + std::string(port);
  }
  auto p = normalisePart(path, Part::Path);
  if (!p) return {};
  out += *p;
  if (hasQuery && !query.empty()) {
    auto q = normalisePart(query, Part::Query);
    if (!q) return {};
    out += "?" + *q;
  }
  if (hasFragment && !fragment.empty()) {
    auto f = normalisePart(fragment, Part::Query);
    if (!f) return {};
    out += "#" + *f;
  }
  return out;
}

}  // namespace velkin::sub
