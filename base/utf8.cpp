/*
 * Decodes, encodes, checks and shortens UTF-8 held as bytes. ValidUtf8 steps through the text with
 * DecodeRune and stops when len comes back 0, while CutText looks only at the continuation bits.
 */
#include "base/utf8.h"

namespace velkin::base {

char32_t DecodeRune(std::string_view s, size_t i, size_t& len) {
  const auto c0 = static_cast<unsigned char>(s[i]);
  len = 1;
  if (c0 < 0x80) return c0;
  size_t need;
  char32_t r, min;
  // C0 and C1 could only begin overlong forms, so two-byte leads start at C2.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 1, r = c0 & 0x1F, min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 2, r = c0 & 0x0F, min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 3, r = c0 & 0x07, min = 0x10000;
  } else {
    len = 0;
    return kReplacementChar;
  }
  if (s.size() - i <= need) {
    len = 0;
    return kReplacementChar;
  }
  for (size_t k = 1; k <= need; ++k) {
    const auto ck = static_cast<unsigned char>(s[i + k]);
    if ((ck & 0xC0) != 0x80) {
      len = 0;
      return kReplacementChar;
    }
    // E2 82 AC builds up as 0x2, 0x82, 0x20AC.
    r = (r << 6) | (ck & 0x3F);
  }
  // The minimum catches overlong forms: E0 80 AF decodes to 0x2F, below 0x800.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    len = 0;
    return kReplacementChar;
  }
  len = need + 1;
  return r;
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    DecodeRune(s, i, len);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string CutText(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  // s[end] is the first byte dropped, a valid index because s is longer than max. For "ab" plus E2
  // 82 AC and max 3, end moves from 3 to 2. The dots come on top of max.
  size_t end = max;
  // Back to the first byte of a sequence (continuation bytes are 10xxxxxx).
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  std::string out(s.substr(0, end));
  out += "...";
  return out;
}

}  // namespace velkin::base
