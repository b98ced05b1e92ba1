/*
 * Turns a link as typed or pasted into one canonical subscription URL, or refuses it.
 * NormalizeLink splits the text with parseLinkURL, unwraps import links by calling itself on the
 * inner one, and then judges the host against a domain list fixed at build time. Hosts on that
 * list yield only "/s/" links with a well-formed token; other hosts need the caller's consent. The
 * fragment is stored decoded, while the other parts keep their escapes, so code that compares them
 * must decode first.
 */
#include "engine/sub/link.h"

#include <algorithm>
#include <vector>

#include "engine/sub/errors.h"
#include "engine/sub/text.h"

namespace velkin::sub {
namespace {

// The views made by serviceDomains point into this constant text, so they stay valid after that
// function returns.
constexpr std::string_view kServiceDomains = VELKIN_SERVICE_DOMAINS;

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Bytes no part of a URL may hold as written.
bool hasForbiddenByte(std::string_view s) {
  // The bytes must be unsigned: where char is signed, UTF-8 bytes above 0x7F would be negative and
  // count as below 0x21.
  for (unsigned char c : s) {
    if (c < 0x21 || c == 0x7F) return true;
  }
  return false;
}

// Every "%" starts a valid two-digit escape.
bool escapesValid(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Both digits must lie inside the text: in "%41" the last index is 2 and passes, in "%4" index
    // 2 is already past the end.
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// A link token: 16 to 64 ASCII letters or digits.
bool isLinkToken(std::string_view s) {
  if (s.size() < 16 || s.size() > 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return isAlpha(c) || isDigit(c); });
}

std::vector<std::string_view> serviceDomains() {
  std::vector<std::string_view> out;
  std::string_view rest = kServiceDomains;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view item = trimSpace(rest.substr(0, comma));
    if (!item.empty()) out.push_back(item);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

// The result "" stands for a missing key as well as an empty value. A key without "=" ends the
// search, but an undecodable value does not: "url=%zz&url=a" gives "a".
std::string firstQueryValue(std::string_view rawQuery, std::string_view key) {
  while (!rawQuery.empty()) {
    size_t amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto k = percentDecode(pair.substr(0, eq), true);
    if (!k || *k != key) continue;
    if (eq == std::string_view::npos) return "";
    auto v = percentDecode(pair.substr(eq + 1), true);
    if (v) return *v;  // a pair whose value does not decode is skipped
  }
  return "";
}

std::string linkURL::hostname() const {
  std::string_view h = host;
  if (!h.empty() && h.front() == '[') {
    size_t close = h.find(']');
    // For "[::1]:443" the bracket closes at index 4, so 3 characters from index 1 give "::1".
    // Brackets go first because the colons inside are not port separators.
    return std::string(h.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  size_t colon = h.rfind(':');
  if (colon != std::string_view::npos) h = h.substr(0, colon);
  return std::string(h);
}

std::string linkURL::withoutFragment() const {
  std::string out = scheme + ":";
  if (hasAuthority) {
    out += "//";
    if (hasUserinfo) out += userinfo + "@";
    out += host;
  }
  out += path;
  if (hasQuery) out += "?" + rawQuery;
  return out;
}

base::Result<linkURL> parseLinkURL(std::string_view text) {
  if (hasForbiddenByte(text)) return base::New("invalid character in URL");
  linkURL u;
  // The fragment is cut off before anything else, so a ":" or "?" inside it is not taken for a
  // separator.
  size_t hash = text.find('#');
  if (hash != std::string_view::npos) {
    auto frag = percentDecode(text.substr(hash + 1), false);
    if (!frag) return base::New("invalid URL escape");
    u.fragment = *frag;
    text = text.substr(0, hash);
  }
  // Scheme: a letter, then letters, digits, "+", "-" or ".", up to the first ":".
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(text[0])) return base::New("missing protocol scheme");
  for (size_t i = 1; i < colon; ++i) {
    char c = text[i];
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return base::New("missing protocol scheme");
  }
  u.scheme = asciiLower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    // The flag tells "x?" from "x", which lets withoutFragment write a bare "?" back.
    u.hasQuery = true;
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) == "//") {
    u.hasAuthority = true;
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last "@" separates, so "a@b@host" has the userinfo "a@b" and the host "host".
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      u.hasUserinfo = true;
      u.userinfo = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    if (!authority.empty() && authority.front() == '[' && authority.find(']') == std::string_view::npos)
      return base::New("missing ']' in host");
    u.host = std::string(authority);
  }
  u.path = std::string(rest);
  // Escapes in the query are not checked here; firstQueryValue judges them pair by pair.
  if (!escapesValid(u.host) || !escapesValid(u.path) || !escapesValid(u.userinfo)) return base::New("invalid URL escape");
  return u;
}

bool isVelkinHost(std::string_view host) {
  std::string h = asciiLower(host);
  if (!h.empty() && h.back() == '.') h.pop_back();
  if (h.empty()) return false;
  for (std::string_view domain : serviceDomains()) {
    std::string d = asciiLower(domain);
    if (h == d) return true;
    // The byte before the suffix must be a dot. For the domain "example.org", "a.example.org"
    // matches and "badexample.org" does not. The size test keeps the index in range.
    if (h.size() > d.size() && h.compare(h.size() - d.size(), d.size(), d) == 0 && h[h.size() - d.size() - 1] == '.')
      return true;
  }
  return false;
}

base::Result<std::string> NormalizeLink(std::string_view link, bool allowOther) {
  auto parsed = parseLinkURL(trimSpace(link));
  if (!parsed || parsed->scheme.empty()) return ErrNotVelkinLink;
  const linkURL& u = *parsed;

  if (u.scheme == "clash" || u.scheme == "clashmeta" || u.scheme == "velkin" || u.scheme == "hiddify") {
    std::string inner = firstQueryValue(u.rawQuery, "url");
    if (inner.empty()) return ErrNotVelkinLink;
    // The caller's allowOther goes along unchanged, so wrapping a foreign link does not get it
    // accepted. The inner link is shorter than the outer, which ends the recursion.
    return NormalizeLink(inner, allowOther);
  }
  if ((u.scheme != "http" && u.scheme != "https") || u.host.empty()) return ErrNotVelkinLink;

  // The host still carries its port here, so the comparison needs hostname().
  if (!isVelkinHost(u.hostname())) {
    if (!allowOther) return ErrNotVelkinLink;
    return u.withoutFragment();
  }
  auto path = percentDecode(u.path, false);
  if (!path) return ErrNotVelkinLink;
  std::string_view p = *path;
  std::string_view importPath = p;
  if (!importPath.empty() && importPath.back() == '/') importPath.remove_suffix(1);
  // Only the host, with its port, is taken over; query and userinfo are dropped and http becomes
  // https.
  if (importPath == "/app/import" && isLinkToken(u.fragment)) return "https://" + u.host + "/s/" + u.fragment;
  if (p.substr(0, 3) == "/s/" && isLinkToken(p.substr(3))) {
    // The path was matched decoded but is written back with its escapes, and the query stays.
    linkURL out = u;
    out.scheme = "https";
    return out.withoutFragment();
  }
  return ErrNotVelkinLink;
}

}  // namespace velkin::sub
