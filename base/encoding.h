// Hex and base64 (RFC 4648): standard and URL-safe alphabets, with or without
// '=' padding. Decoders are strict: a character outside the alphabet, a wrong
// length or bad padding is an error.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace velkin::base {

// The value of one hex digit in either letter case, -1 for any other character.
int HexDigitValue(char c);

// Lower-case hex of the bytes.
std::string HexEncode(std::string_view bytes);
// Hex in either letter case; an odd length or a non-hex digit is an error.
Result<std::string> HexDecode(std::string_view text);

enum class Base64Alphabet { Std, URL };
enum class Base64Padding { With, Without };

std::string Base64Encode(std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::Std,
                         Base64Padding padding = Base64Padding::With);
// With Base64Padding::With the text must be padded to a multiple of 4; with
// Without it must not contain '='. The unused low bits of a last partial group
// must be zero, so each text decodes from exactly one encoding.
Result<std::string> Base64Decode(std::string_view text, Base64Alphabet alphabet = Base64Alphabet::Std,
                                 Base64Padding padding = Base64Padding::With);
// Base64Decode that takes the unused low bits of a last partial group as they
// are, as lenient decoders do: for texts from encoders that leave them set
// (subscription bodies).
Result<std::string> Base64DecodeLenient(std::string_view text, Base64Alphabet alphabet, Base64Padding padding);

}  // namespace velkin::base
