// Media types with parameters (RFC 2045 section 5.1, RFC 2183), including the
// extended and continued parameters of RFC 2231, as used by
// "content-disposition: attachment; filename=...".
#include <map>

#include "engine/sub/internal.h"
#include "base/utf8.h"
#include "engine/sub/text.h"

namespace velkin::sub {
namespace {

bool isTSpecial(char c) {
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':':
    case '\\': case '"': case '/': case '[': case ']': case '?': case '=':
      return true;
    default:
      return false;
  }
}

// Token characters; `utf8` also admits bytes above 0x7F (servers send unquoted
// UTF-8 file names often enough to be worth reading).
bool isTokenChar(char c, bool utf8) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x80) return utf8;
  return u > 0x20 && u < 0x7F && !isTSpecial(c);
}

void skipBlanks(std::string_view& s) {
  while (!s.empty() && (s[0] == ' ' || s[0] == '\t')) s.remove_prefix(1);
}

std::string_view takeToken(std::string_view& s, bool utf8) {
  size_t n = 0;
  while (n < s.size() && isTokenChar(s[n], utf8)) ++n;
  std::string_view tok = s.substr(0, n);
  s.remove_prefix(n);
  return tok;
}

// A quoted-string starting at s[0] == '"'; backslash escapes the next byte.
std::optional<std::string> takeQuoted(std::string_view& s) {
  std::string out;
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      out += s[++i];
    } else if (s[i] == '"') {
      s.remove_prefix(i + 1);
      return out;
    } else {
      out += s[i];
    }
  }
  return std::nullopt;
}

// charset'language'percent-encoded (RFC 2231 section 4); UTF-8 and US-ASCII only.
std::optional<std::string> decodeExtended(std::string_view v, bool withCharset) {
  if (withCharset) {
    const size_t q1 = v.find('\'');
    if (q1 == std::string_view::npos) return std::nullopt;
    const size_t q2 = v.find('\'', q1 + 1);
    if (q2 == std::string_view::npos) return std::nullopt;
    const std::string charset = asciiLower(v.substr(0, q1));
    if (charset != "utf-8" && charset != "us-ascii" && !charset.empty()) return std::nullopt;
    v = v.substr(q2 + 1);
  }
  auto decoded = percentDecode(v, false);
  if (!decoded || !base::ValidUtf8(*decoded)) return std::nullopt;
  return decoded;
}

}  // namespace

std::optional<mediaType> parseMediaType(std::string_view text) {
  text = trimSpace(text);
  mediaType mt;
  std::string_view type = takeToken(text, false);
  if (type.empty()) return std::nullopt;
  mt.type = asciiLower(type);
  if (!text.empty() && text[0] == '/') {
    text.remove_prefix(1);
    std::string_view subtype = takeToken(text, false);
    if (subtype.empty()) return std::nullopt;
    mt.type += "/" + asciiLower(subtype);
  }

  // Raw parameters by lower-cased name as written ("filename", "filename*",
  // "filename*0", "filename*1*"); a repeated name makes the value invalid.
  std::map<std::string, std::string> raw;
  while (true) {
    skipBlanks(text);
    if (text.empty()) break;
    if (text[0] != ';') return std::nullopt;
    text.remove_prefix(1);
    skipBlanks(text);
    if (text.empty()) break;  // a trailing ";" is tolerated
    const std::string name = asciiLower(takeToken(text, false));
    if (name.empty()) return std::nullopt;
    skipBlanks(text);
    if (text.empty() || text[0] != '=') return std::nullopt;
    text.remove_prefix(1);
    skipBlanks(text);
    std::string value;
    if (!text.empty() && text[0] == '"') {
      auto q = takeQuoted(text);
      if (!q) return std::nullopt;
      value = std::move(*q);
    } else {
      std::string_view tok = takeToken(text, true);
      if (tok.empty()) return std::nullopt;
      value = std::string(tok);
    }
    if (!raw.emplace(name, std::move(value)).second) return std::nullopt;
  }

  // Assemble: a plain value, overridden by an extended "name*" one, overridden
  // by continuations "name*0", "name*1", ... (each possibly extended).
  for (const auto& [name, value] : raw) {
    const size_t star = name.find('*');
    if (star == std::string::npos) {
      mt.params.emplace(name, value);
    }
  }
  for (const auto& [name, value] : raw) {
    if (name.size() < 2 || name.back() != '*' || name.find('*') != name.size() - 1) continue;
    if (auto v = decodeExtended(value, true)) mt.params[name.substr(0, name.size() - 1)] = *v;
  }
  for (const auto& [name, value] : raw) {
    if (!name.ends_with("*0") && !name.ends_with("*0*")) continue;
    const std::string base = name.substr(0, name.find('*'));
    std::string joined;
    bool ok = true;
    for (int i = 0; ok; ++i) {
      const std::string key = base + "*" + std::to_string(i);
      if (auto it = raw.find(key); it != raw.end()) {
        joined += it->second;
      } else if (auto ext = raw.find(key + "*"); ext != raw.end()) {
        auto v = decodeExtended(ext->second, i == 0);
        if (!v) ok = false;
        else joined += *v;
      } else {
        break;
      }
    }
    if (ok) mt.params[base] = joined;
  }
  return mt;
}

}  // namespace velkin::sub
