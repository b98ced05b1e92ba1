/*
 * Checks the decoding rules through a small record that takes the same route as real ones:
 * DecodeText parses, finds decodeJson for the record, and ObjectDecoder fills the fields. Further
 * tests cover Dump's handling of bad UTF-8 and hold AppendQuoted to the same bytes as Dump.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace velkin::base {
namespace {

// Tags starts non-empty so that an absent member, which leaves "keep" in place, can be told apart
// from null, which clears the list.
struct Rec {
  std::string ServerID;
  int64_t N = 0;
  bool Flag = false;
  std::vector<std::string> Tags{"keep"};
  std::optional<bool> Hop;
};

// Found by argument-dependent lookup, so it has to live in the same namespace as Rec.
Err decodeJson(const Json& j, Rec& r) {
  ObjectDecoder d(j, "Rec");
  d.field("serverId", r.ServerID).field("n", r.N).field("flag", r.Flag).field("tags", r.Tags).field("hop", r.Hop);
  return d.error();
}

TEST(Json, MembersMatchInAnyCaseAndUnknownOnesAreIgnored) {
  Rec r;
  ASSERT_EQ(DecodeText(R"({"SERVERID":"a","serverid":"b","other":1,"N":5})", r), nullptr);
  EXPECT_EQ(r.ServerID, "b");  // the last matching member wins
  EXPECT_EQ(r.N, 5);
  EXPECT_EQ(r.Tags, std::vector<std::string>{"keep"});  // absent: unchanged
}

TEST(Json, WrongTypeIsAnErrorButOtherMembersStillDecode) {
  Rec r;
  Err e = DecodeText(R"({"serverId":7,"n":3,"flag":true})", r);
  ASSERT_NE(e, nullptr);
  EXPECT_NE(Text(e).find("serverId"), std::string::npos);
  // The mismatch is recorded but the field is not assigned, so the default stays while the members
  // after it are still read.
  EXPECT_EQ(r.ServerID, "");
  EXPECT_EQ(r.N, 3);
  EXPECT_TRUE(r.Flag);
}

TEST(Json, NullsAndNumbers) {
  struct Case {
    const char* text;
    bool ok;
  };
  // N is an int64_t: its smallest value fits, but 18446744073709551615 exceeds the maximum and is
  // refused, as is 1.5, which is not an integer. A bare null succeeds because a record skips it,
  // while empty text is a parse error.
  const Case cases[] = {
      {R"({"n":null})", true},   {R"({"n":1.5})", false},       {R"({"n":"5"})", false},
      {R"({"n":-9223372036854775808})", true}, {R"({"n":18446744073709551615})", false},
      {R"({"tags":null})", true}, {R"({"tags":[1]})", false},   {R"({"hop":null})", true},
      {R"([1,2])", false},        {"null", true},                {"{", false},
      {"", false},
  };
  for (const auto& c : cases) {
    Rec r;
    EXPECT_EQ(DecodeText(c.text, r) == nullptr, c.ok) << c.text;
  }
  Rec r;
  ASSERT_EQ(DecodeText(R"({"tags":null,"hop":false})", r), nullptr);
  EXPECT_TRUE(r.Tags.empty());
  // false must yield a filled optional holding false, which is not the same as the empty one that
  // null gives.
  ASSERT_TRUE(r.Hop.has_value());
  EXPECT_FALSE(*r.Hop);
}

TEST(Json, DumpKeepsKeyOrderAndSurvivesBadUtf8) {
  Json j;
  j["z"] = 1;
  j["a"] = std::string("\xff", 1);
  // The single invalid byte comes out as the three bytes of U+FFFD, and "z" stays ahead of "a"
  // because keys keep insertion order.
  EXPECT_EQ(Dump(j), "{\"z\":1,\"a\":\"\xEF\xBF\xBD\"}");
  Json list = ListOrNull(std::vector<int>{}, [](int i) { return i; });
  EXPECT_TRUE(list.is_null());
}

}  // namespace
}  // namespace velkin::base

namespace velkin::base {
namespace {

TEST(AppendQuoted, WritesWhatDumpWrites) {
  std::vector<std::string> samples = {"", "plain", "quote \" back \\ slash", "tab\tnl\ncr\r\b\f\x01\x1f\x7f",
                                      "Gr\xc3\xbc\xc3\x9f" "e \xe2\x80\xa2 \xf0\x9f\x87\xa9\xf0\x9f\x87\xaa",
                                      "\xc0\xaf",              // overlong
                                      "\xed\xa0\x80",          // surrogate
                                      "\xf4\x90\x80\x80",      // above U+10FFFF
                                      "cut \xe2\x80",          // truncated sequence
                                      "\xff\xfe mixed \xc3\xa9", std::string("nul\0in", 6)};
  // Puts every byte value in front of an ASCII letter, so escapes, plain characters and broken
  // sequences are all met at the start of a string.
  for (int b = 0; b < 256; ++b) samples.push_back(std::string(1, static_cast<char>(b)) + "x");
  // Pseudo-random byte strings, biased towards the bytes UTF-8 cares about.
  uint32_t seed = 12345;
  const unsigned char alphabet[] = {'a', '"', '\\', 0x01, 0x7f, 0x80, 0xbf, 0xc2, 0xdf, 0xe0,
                                    0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff, 0xa0, 0x9f, 0x90, 0x8f};
  for (int n = 0; n < 3000; ++n) {
    std::string s;
    // Lengths cycle from 1 to 9: n = 0 gives one byte, n = 8 gives nine.
    for (int k = 0; k < 1 + n % 9; ++k) {
      // The fixed seed and wrapping unsigned arithmetic produce the same strings on each run, so a
      // failure can be repeated.
      seed = seed * 1103515245 + 12345;
      s += static_cast<char>(alphabet[(seed >> 16) % sizeof alphabet]);
    }
    samples.push_back(s);
  }
  for (const auto& s : samples) {
    std::string out;
    AppendQuoted(out, s);
    // Dump is the reference here; a change to its options must be matched in AppendQuoted.
    ASSERT_EQ(out, Dump(Json(s))) << Dump(Json(s));
  }
}

}  // namespace
}  // namespace velkin::base
