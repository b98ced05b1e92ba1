/*
 * Table-driven checks of decoding, encoding, validation and cutting. Each decoding row also goes
 * through ValidUtf8, and well-formed rows are encoded back to their original bytes.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace velkin::base {
namespace {

TEST(Utf8, DecodesWellFormedSequencesAndRefusesTheRest) {
  struct Case {
    const char* name;
    std::string text;
    char32_t rune;  // at index 0
    size_t len;     // 0: ill-formed
  } cases[] = {
      {"ASCII", "A", U'A', 1},
      {"two bytes", "\xC3\xBC", 0xFC, 2},
      {"three bytes", "\xE2\x82\xAC", 0x20AC, 3},
      {"four bytes", "\xF0\x9F\x98\x80", 0x1F600, 4},
      {"highest code point", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"the replacement character itself", "\xEF\xBF\xBD", 0xFFFD, 3},
      {"overlong two bytes", "\xC0\xAF", 0, 0},
      {"overlong three bytes", "\xE0\x80\xAF", 0, 0},
      {"overlong four bytes", "\xF0\x80\x80\xAF", 0, 0},
      {"surrogate", "\xED\xA0\x80", 0, 0},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 0, 0},
      {"lead byte F5", "\xF5\x80\x80\x80", 0, 0},
      {"stray continuation byte", "\x80", 0, 0},
      {"cut short", "\xE2\x82", 0, 0},
      {"bad continuation", "\xE2\x28\xA1", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts at a value no row expects, so a DecodeRune that failed to set len would show.
    size_t len = 99;
    char32_t r = DecodeRune(c.text, 0, len);
    EXPECT_EQ(len, c.len);
    // Ill-formed rows hold rune 0 and expect the replacement character. The row with a genuine
    // U+FFFD shows that only len tells the two apart.
    EXPECT_EQ(r, c.len ? c.rune : kReplacementChar);
    EXPECT_EQ(ValidUtf8(c.text), c.len == c.text.size());
    // With text after it, the cut-short row fails on the space as a bad continuation byte, no
    // longer on the length check.
    EXPECT_EQ(ValidUtf8("ok " + c.text + " ok"), c.len == c.text.size());
    if (c.len) {
      std::string back;
      AppendRune(back, c.rune);
      EXPECT_EQ(back, c.text);
    }
  }
  EXPECT_TRUE(ValidUtf8(""));
}

TEST(Utf8, CutTextKeepsShortTextsAndNeverSplitsASequence) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"short", 10, "short"},
      {"exactly10!", 10, "exactly10!"},
      {"eleven char", 10, "eleven cha..."},
      {"ab\xE2\x82\xAC", 3, "ab..."},           // the euro sign would be split
      {"ab\xE2\x82\xAC", 5, "ab\xE2\x82\xAC"},
      {"\xF0\x9F\x98\x80x", 2, "..."},
      {"", 0, ""},
  };
  // In the row with max 2, the cut falls inside the first sequence and backs up to 0, leaving only
  // the dots.
  for (const auto& c : cases) EXPECT_EQ(CutText(c.in, c.max), c.want) << c.in << " / " << c.max;
}

}  // namespace
}  // namespace velkin::base
