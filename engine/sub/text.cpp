/*
 * Text helpers for parsing: trimming and lowering by code point, strict number parsing, and Base64
 * and percent decoding. Code points are read through decodeRune, so broken UTF-8 costs one byte
 * per step and cannot stall a loop. The parsers and decoders report bad input as nullopt, except
 * decodeMaybeBase64, which turns it into an empty string. The only lasting state is the locale
 * that toLower uses, created on first need.
 */
#include "engine/sub/text.h"

#include <locale.h>
#include <wctype.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/encoding.h"
#include "base/utf8.h"

namespace velkin::sub {
namespace {

// The code point at s[i]; ill-formed bytes read as U+FFFD of one byte.
char32_t decodeRune(std::string_view s, size_t i, size_t& len) {
  char32_t r = base::DecodeRune(s, i, len);
  // The callers advance by len, so a zero would loop forever.
  if (len == 0) len = 1;
  return r;
}

// A locale whose character classes know all of Unicode, for towlower_l; null
// when the system has none (then only ASCII letters are lowered).
locale_t unicodeLocale() {
  // Initialised once, even with several threads, and kept for the life of the process. newlocale
  // builds a separate object and leaves the global locale alone.
  static const locale_t loc = [] {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
      if (locale_t l = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr))) return l;
    }
    return static_cast<locale_t>(nullptr);
  }();
  return loc;
}

}  // namespace

// Zero-width characters such as U+200B lie just past the range in the default branch and do not
// count as spaces.
bool isUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Returns a view into the argument, so the result is valid only as long as the caller's bytes are.
std::string_view trimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t len;
    if (!isUnicodeSpace(decodeRune(s, begin, len))) break;
    begin += len;
  }
  size_t end = s.size();
  while (end > begin) {
    // Step back to the first byte of the last code point (at most 3
    // continuation bytes), and keep it unless it is a space.
    size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t len;
    const char32_t r = decodeRune(s, start, len);
    // The first test catches broken tails. For "a" followed by a stray 0xA0 the step back lands on
    // "a", whose length 1 does not reach the end, so the stray byte stays.
    if (start + len != end || !isUnicodeSpace(r)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

// Bytes above 0x7F pass through unchanged, and the result does not depend on a locale.
std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Maps one code point to one code point. Outside pure ASCII, ill-formed bytes come out as U+FFFD,
// so the result can be longer than the input: one bad byte becomes three.
std::string toLower(std::string_view s) {
  bool ascii = true;
  for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return asciiLower(s);
  const locale_t loc = unicodeLocale();
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t r = decodeRune(s, i, len);
    i += len;
    if (r < 0x80) {
      if (r >= 'A' && r <= 'Z') r = r - 'A' + 'a';
    } else if (loc != nullptr) {
      const wint_t lower = towlower_l(static_cast<wint_t>(r), loc);
      // Accepts the answer only if it is a valid scalar value; otherwise the original code point
      // stays.
      if (lower <= 0x10FFFF && !(lower >= 0xD800 && lower <= 0xDFFF)) r = static_cast<char32_t>(lower);
    }
    base::AppendRune(out, r);
  }
  return out;
}

// The whole text must be an optional sign and digits; spaces, an empty text or a lone sign give
// nullopt.
std::optional<int64_t> parseInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate as a negative number so that INT64_MIN fits.
  int64_t v = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    // Checks before multiplying, as signed overflow is undefined. With v at -922337203685477580 a
    // digit 8 still fits and gives exactly INT64_MIN, while a 9 is refused.
    if (v < (kMin + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!negative) {
    // INT64_MIN has no positive counterpart, so 9223372036854775808 without a minus is out of
    // range.
    if (v == kMin) return std::nullopt;
    v = -v;
  }
  return v;
}

// Accepts "5.", ".5" and "1e3"; refuses ".", "1e" and hexadecimal forms.
bool isDecimalFloat(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t intDigits = 0, fracDigits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++intDigits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++fracDigits;
  }
  if (intDigits == 0 && fracDigits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++expDigits;
    if (expDigits == 0) return false;
  }
  return i == s.size();
}

std::optional<double> parseFloat(std::string_view s) {
  std::string_view word = s;
  bool negative = false;
  if (!word.empty() && (word[0] == '+' || word[0] == '-')) {
    negative = word[0] == '-';
    word.remove_prefix(1);
  }
  const std::string lower = asciiLower(word);
  if (lower == "inf" || lower == "infinity") return negative ? -HUGE_VAL : HUGE_VAL;
  if (lower == "nan") return std::nan("");
  // strtod alone would also take leading spaces and hexadecimal, so the grammar is checked first.
  if (!isDecimalFloat(s) || s.size() > 1024) return std::nullopt;
  const std::string text(s);
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // strtod follows the decimal point of the current locale; where that is a comma, "1.5" stops at
  // the dot and is refused here instead of being read as 1.
  if (end != text.c_str() + text.size()) return std::nullopt;
  // Overflow such as "1e400" is refused, but a value too small to represent also sets ERANGE and
  // is let through.
  if (errno == ERANGE && std::isinf(v)) return std::nullopt;
  return v;
}

std::optional<std::string> decodeBase64Text(std::string_view s) {
  std::string compact;
  compact.reserve(s.size());
  for (char c : s) {
    if (c != '\t' && c != '\n' && c != '\r' && c != ' ') compact += c;
  }
  using A = base::Base64Alphabet;
  using P = base::Base64Padding;
  struct Attempt {
    A alphabet;
    P padding;
  };
  auto tryAll = [](std::string_view text, std::initializer_list<Attempt> attempts) -> std::optional<std::string> {
    for (const Attempt& a : attempts) {
      auto decoded = base::Base64DecodeLenient(text, a.alphabet, a.padding);
      // A decoding counts only if it yields valid UTF-8, so an attempt that gives binary data
      // moves on to the next.
      if (decoded.ok() && base::ValidUtf8(*decoded)) return std::move(*decoded);
    }
    return std::nullopt;
  };
  if (auto r = tryAll(compact, {{A::Std, P::With}, {A::Std, P::Without}, {A::URL, P::With}, {A::URL, P::Without}}))
    return r;
  // Second chance for text with the wrong amount of padding: every trailing "=" goes and both
  // alphabets are tried again.
  std::string_view stripped = compact;
  while (!stripped.empty() && stripped.back() == '=') stripped.remove_suffix(1);
  return tryAll(stripped, {{A::Std, P::Without}, {A::URL, P::Without}});
}

// "base64:SGVsbG8=" gives "Hello". Text without the prefix, which must be lower case, comes back
// trimmed, and a failed decoding gives an empty string, not the raw text.
std::string decodeMaybeBase64(std::string_view s) {
  s = trimSpace(s);
  constexpr std::string_view kPrefix = "base64:";
  if (s.substr(0, kPrefix.size()) != kPrefix) return std::string(s);
  return decodeBase64Text(s.substr(kPrefix.size())).value_or(std::string());
}

std::optional<std::string> percentDecode(std::string_view s, bool query) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // Both digits must exist: "%4" fails, as 0 + 2 reaches its size of 2, while "%41" passes and
      // gives "A".
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = base::HexDigitValue(s[i + 1]);
      const int lo = base::HexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      // Skips the digits, so output is never decoded twice: "%2541" gives "%41".
      i += 2;
    } else if (c == '+' && query) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace velkin::sub
