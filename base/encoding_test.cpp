/*
 * Checks the hex and base64 codecs with fixed vectors, malformed text and round trips of random
 * bytes. The strict and lenient base64 decoders are fed the same texts, so that the one difference
 * allowed between them shows. The random helpers supply input for the round trips and get a small
 * check of their own at the end.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

#include "base/random.h"

namespace velkin::base {
namespace {

TEST(Hex, EncodeDecode) {
  // The explicit length is needed because the literal starts with a NUL, which would otherwise end
  // the string at once.
  EXPECT_EQ(HexEncode(std::string("\x00\x01\xab\xff", 4)), "0001abff");
  auto back = HexDecode("0001ABff");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, std::string("\x00\x01\xab\xff", 4));
  EXPECT_FALSE(HexDecode("abc").ok());
  EXPECT_FALSE(HexDecode("zz").ok());
  EXPECT_TRUE(HexDecode("").ok());
}

TEST(Base64, Rfc4648Vectors) {
  struct Case {
    const char* in;
    const char* padded;
  };
  const Case cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
                        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.in), c.padded);
    auto back = Base64Decode(c.padded);
    ASSERT_TRUE(back.ok()) << c.padded;
    EXPECT_EQ(*back, c.in);
    std::string raw = c.padded;
    // For the empty text find_last_not_of returns npos, and npos + 1 wraps to 0, so the erase is
    // still valid.
    raw.erase(raw.find_last_not_of('=') + 1);
    EXPECT_EQ(Base64Encode(c.in, Base64Alphabet::Std, Base64Padding::Without), raw);
    auto rawBack = Base64Decode(raw, Base64Alphabet::Std, Base64Padding::Without);
    ASSERT_TRUE(rawBack.ok()) << raw;
    EXPECT_EQ(*rawBack, c.in);
  }
}

TEST(Base64, AlphabetsDiffer) {
  // These bytes split into the sextets 62, 63, 62, 63, the two values on which the alphabets
  // differ.
  const std::string bytes("\xfb\xff\xbf", 3);
  EXPECT_EQ(Base64Encode(bytes), "+/+/");
  EXPECT_EQ(Base64Encode(bytes, Base64Alphabet::URL), "-_-_");
  EXPECT_FALSE(Base64Decode("-_-_").ok());
  EXPECT_FALSE(Base64Decode("+/+/", Base64Alphabet::URL).ok());
  ASSERT_TRUE(Base64Decode("-_-_", Base64Alphabet::URL).ok());
}

TEST(Base64, RejectsMalformedText) {
  // "Zm 9v" already fails on its length of five, before the space is looked up. "Zm=v" has a valid
  // length but does not end in '=', so nothing is stripped and the inner '=' fails the lookup.
  for (const char* bad : {"Zg=", "Zg", "Z===", "Zm9v=", "Zh==", "Zm 9v", "Zm=v", "!!!!"}) {
    EXPECT_FALSE(Base64Decode(bad).ok()) << bad;
  }
  // Without padding nothing is stripped, so '=' is an invalid character here. "Zh" leaves the four
  // bits 0001 after its only byte.
  for (const char* bad : {"Zg==", "Z", "Zh"}) {
    EXPECT_FALSE(Base64Decode(bad, Base64Alphabet::Std, Base64Padding::Without).ok()) << bad;
  }
}

TEST(Base64, TheLenientVariantOnlyForgivesTrailingBits) {
  // "Zh==" and "Zmx=" carry set bits after the last whole byte; the strict
  // decoder refuses them, the lenient one drops those bits.
  struct Case {
    const char* text;
    Base64Padding padding;
    const char* lenient;  // null: refused by both
  } cases[] = {
      {"Zh==", Base64Padding::With, "f"},   {"Zmx=", Base64Padding::With, "fl"},
      {"Zh", Base64Padding::Without, "f"},  {"Zg==", Base64Padding::With, "f"},
      {"Zg=", Base64Padding::With, nullptr}, {"Z===", Base64Padding::With, nullptr},
      {"Z", Base64Padding::Without, nullptr}, {"Zh==", Base64Padding::Without, nullptr},
      {"Zm 9v", Base64Padding::Without, nullptr},
  };
  for (const auto& c : cases) {
    auto strict = Base64Decode(c.text, Base64Alphabet::Std, c.padding);
    auto lenient = Base64DecodeLenient(c.text, Base64Alphabet::Std, c.padding);
    ASSERT_EQ(lenient.ok(), c.lenient != nullptr) << c.text;
    if (!c.lenient) {
      EXPECT_FALSE(strict.ok()) << c.text;
      continue;
    }
    EXPECT_EQ(*lenient, c.lenient) << c.text;
    // Of the texts the lenient decoder accepts, this is the one whose trailing bits are zero, so
    // the strict decoder must accept it and refuse the others.
    bool zeroBits = std::string_view(c.text) == "Zg==";
    EXPECT_EQ(strict.ok(), zeroBits) << c.text;
  }
}

TEST(Base64, RandomRoundTrips) {
  // Lengths 0 to 39 cover each remainder modulo 3, and with it each shape of the last group.
  for (size_t n = 0; n < 40; ++n) {
    auto bytes = RandomBytes(n);
    ASSERT_TRUE(bytes.ok());
    for (auto a : {Base64Alphabet::Std, Base64Alphabet::URL}) {
      for (auto p : {Base64Padding::With, Base64Padding::Without}) {
        auto back = Base64Decode(Base64Encode(*bytes, a, p), a, p);
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(*back, *bytes);
      }
    }
  }
}

TEST(Random, HexIsFreshEachTime) {
  auto a = RandomHex(16), b = RandomHex(16);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace velkin::base
