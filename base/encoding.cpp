/*
 * Converts bytes to and from hex and base64 text. Both public base64 decoders run one shared
 * routine and differ only in a flag that decides whether leftover bits must be zero. Encoding
 * indexes an alphabet string, and decoding looks characters up in a 256-entry table built from
 * that same string at compile time, so the two directions cannot drift apart. A failed decode
 * returns an error alone, without the bytes decoded so far.
 */
#include "base/encoding.h"

#include <array>
#include <cstdint>

namespace velkin::base {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using DecodeTable = std::array<int8_t, 256>;

constexpr DecodeTable makeTable(const char* alphabet) {
  DecodeTable t{};
  // Every entry starts at -1, so a byte the alphabet does not overwrite, '=' included, is refused
  // by the decoder.
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

constexpr DecodeTable kStdTable = makeTable(kStd);
constexpr DecodeTable kURLTable = makeTable(kURL);

}  // namespace

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.resize(bytes.size() * 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kHexDigits[b >> 4];
    out[2 * i + 1] = kHexDigits[b & 0xF];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return New("hex: odd length");
  std::string out;
  out.resize(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = HexDigitValue(text[2 * i]), lo = HexDigitValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return New("hex: invalid digit");
    out[i] = static_cast<char>((hi << 4) | lo);
  }
  return out;
}

std::string Base64Encode(std::string_view bytes, Base64Alphabet alphabet, Base64Padding padding) {
  const char* abc = alphabet == Base64Alphabet::URL ? kURL : kStd;
  std::string out;
  // Rounds up to whole groups of four: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
    out += abc[v & 63];
  }
  size_t rest = bytes.size() - i;
  // One leftover byte gives two characters and two give three, with the missing low bits zero. For
  // "f" (0x66) v is 0x660000, whose first two sextets are 25 and 32, hence "Zg".
  if (rest > 0) {
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    if (rest == 2) out += abc[(v >> 6) & 63];
    if (padding == Base64Padding::With) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

namespace {

Result<std::string> base64Decode(std::string_view text, Base64Alphabet alphabet, Base64Padding padding,
                                 bool zeroTrailingBits) {
  const DecodeTable& table = alphabet == Base64Alphabet::URL ? kURLTable : kStdTable;
  // At most two '=' are stripped. In "Z===" the third stays in the text and fails the table
  // lookup.
  size_t pad = 0;
  if (padding == Base64Padding::With) {
    if (text.size() % 4 != 0) return New("base64: length is not a multiple of 4");
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    text.remove_suffix(pad);
  }
  // A lone character in the last group carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return New("base64: invalid length");
  std::string out;
  out.reserve(text.size() * 3 / 4);
  // acc is never cleared: bits already written out shift off its top, and only its low `bits` bits
  // are still pending.
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    // Where char is signed, a byte such as 0xFF would index the table at -1 without the cast.
    int v = table[static_cast<unsigned char>(c)];
    if (v < 0) return New("base64: invalid character");
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Leftover bits must be zero, or the text is not the encoding of any bytes.
  if (zeroTrailingBits && bits > 0 && (acc & ((1u << bits) - 1)) != 0) return New("base64: trailing bits are not zero");
  return out;
}

}  // namespace

Result<std::string> Base64Decode(std::string_view text, Base64Alphabet alphabet, Base64Padding padding) {
  return base64Decode(text, alphabet, padding, true);
}

Result<std::string> Base64DecodeLenient(std::string_view text, Base64Alphabet alphabet, Base64Padding padding) {
  return base64Decode(text, alphabet, padding, false);
}

}  // namespace velkin::base
