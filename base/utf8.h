// UTF-8: decoding one code point, appending one, and checking a whole text.
// Well-formed means no overlong forms, no surrogates and nothing above
// U+10FFFF (the rule of RFC 3629).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velkin::base {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// The code point at s[i] (i < s.size()); `len` receives the bytes it takes, 0
// when the bytes there are not a well-formed sequence (then the result is
// U+FFFD; a caller that skips it moves on by one byte).
char32_t DecodeRune(std::string_view s, size_t i, size_t& len);

// Appends the UTF-8 form of `r` (which must be a valid code point).
void AppendRune(std::string& out, char32_t r);

bool ValidUtf8(std::string_view s);

// `s` itself when it has at most `max` bytes; otherwise its first bytes up to
// `max`, never splitting a UTF-8 sequence, and "..." after them. For texts that
// outside input can make arbitrarily long and that are echoed in messages.
std::string CutText(std::string_view s, size_t max);

}  // namespace velkin::base
