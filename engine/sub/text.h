// Text helpers of the subscription parser: Unicode-aware trimming and
// lower-casing, strict decimal parsing, the Base64 text rule of bodies and
// metadata, and percent decoding. Internal to package sub.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velkin::sub {

// Whether the code point has the Unicode White_Space property.
bool isUnicodeSpace(char32_t r);

// The text without white space (Unicode White_Space) at either end.
std::string_view trimSpace(std::string_view s);

// Unicode simple lower-casing of every code point; bytes that are not valid
// UTF-8 become U+FFFD.
std::string toLower(std::string_view s);

// ASCII-only lower-casing (for texts whose letters are known to be ASCII).
std::string asciiLower(std::string_view s);

// A base-10 integer: an optional "+" or "-", then at least one digit, nothing
// else (no blanks); fails on overflow.
std::optional<int64_t> parseInt(std::string_view s);

// A floating-point number in decimal notation ("1.5", "-2e3", ".5"), or
// "inf", "infinity", "nan" in any letter case with an optional sign; fails on
// any other text and on a finite text too large for a double.
std::optional<double> parseFloat(std::string_view s);

// Whether the text has the decimal floating-point form parseFloat reads.
bool isDecimalFloat(std::string_view s);

// The Base64 text decoded under the first alphabet that yields valid UTF-8
// (white space ignored; see the .cpp for the order tried).
std::optional<std::string> decodeBase64Text(std::string_view s);

// "base64:"-prefixed texts are decoded (empty on failure); others are returned
// trimmed.
std::string decodeMaybeBase64(std::string_view s);

// Percent-decoding: every "%" must be followed by two hex digits. In query mode
// a "+" stands for a space; otherwise it stays a "+".
std::optional<std::string> percentDecode(std::string_view s, bool query);

}  // namespace velkin::sub
