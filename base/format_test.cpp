/*
 * Pins the exact output of Sprintf in a table of calls and expected texts, including the markers
 * for missing, extra and unknown directives, and checks separately that a huge width stays
 * bounded.
 */
#include "base/format.h"

#include <gtest/gtest.h>

namespace velkin::base {
namespace {

// Satisfies Stringer, so %v goes through String(), which itself calls Sprintf while the outer call
// is still building its arguments.
struct Point {
  int x, y;
  std::string String() const { return Sprintf("(%d,%d)", x, y); }
};

TEST(Format, Verbs) {
  struct Case {
    std::string got, want;
  };
  std::string s = "abc";
  // An unknown verb still uses up its argument, which is why "%c" with 1 shows no EXTRA marker.
  const Case cases[] = {
      {Sprintf("plain"), "plain"},
      {Sprintf("%v %s %d", "x", s, 42), "x abc 42"},
      {Sprintf("%v|%v|%v", true, -7, 3.5), "true|-7|3.5"},
      {Sprintf("%d", uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Sprintf("%d", int64_t{-9223372036854775807 - 1}), "-9223372036854775808"},
      {Sprintf("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042"},
      {Sprintf("%x %X %02x", 255, 255, 7), "ff FF 07"},
      {Sprintf("%x", std::string("\x01\xab", 2)), "01ab"},
      {Sprintf("%.2f %.0f", 3.14159, 2.5), "3.14 2"},
      {Sprintf("%q", "a\"b\\c\n\t\x01"), "\"a\\\"b\\\\c\\n\\t\\x01\""},
      {Sprintf("%q", "héllo"), "\"héllo\""},
      {Sprintf("%q", std::string("\xff", 1)), "\"\\xff\""},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%v", Point{1, 2}), "(1,2)"},
      {Sprintf("%v", Err(nullptr)), "<nil>"},
      {Sprintf("%v", New("boom")), "boom"},
      {Sprintf("%d %d"), "%!d(MISSING) %!d(MISSING)"},
      {Sprintf("x", 1, "y"), "x%!(EXTRA 1, y)"},
      {Sprintf("%"), "%!(NOVERB)"},
      {Sprintf("%-4s|", "ab"), "ab  |"},
      {Sprintf("%c", 1), "%!c(1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// The width is clamped to 1000, giving 999 spaces and the "1".
TEST(Format, HugeWidthIsBounded) {
  std::string out = Sprintf("%99999999d", 1);
  EXPECT_LE(out.size(), 1000u);
}

}  // namespace
}  // namespace velkin::base
