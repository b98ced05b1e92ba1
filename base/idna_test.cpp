#include "base/idna.h"

#include <gtest/gtest.h>

namespace velkin::base {
namespace {

// What Chromium 156 put into server_name for these hosts (captured from the browser
// against a loopback listener).
TEST(HostToAscii, AsChromiumSendsIt) {
  struct Case {
    const char* host;
    const char* want;
  };
  const Case cases[] = {
      {"bücher.example", "xn--bcher-kva.example"},
      {"BÜCHER.Example", "xn--bcher-kva.example"},           // case folded
      {"straße.example", "xn--strae-oqa.example"},           // non-transitional: ß stays
      {"ｅｘａｍｐｌｅ.com", "example.com"},                  // width folded
      {"пример.рф", "xn--e1afmkfd.xn--p1ai"},
      {"例え.テスト", "xn--r8jz45g.xn--zckzah"},
      {"ΑΒΓ.example", "xn--mxacd.example"},
      {"fa\u200b\u00df.example", "xn--fa-hia.example"},      // zero-width space mapped away
      {"\u2603.example", "xn--n3h.example"},                  // a symbol UTS #46 allows
      {"e\u0301.example", "xn--9ca.example"},                 // decomposed, then NFC
      {"a_\u00fc.example", "xn--a_-yka.example"},
      {"xn--bcher-kva.Example", "xn--bcher-kva.example"},     // ASCII: lower-cased only
      {"Sub.Example.COM.", "sub.example.com."},
      {"a..b", "a..b"},
      {"127.0.0.1", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    auto got = HostToAscii(c.host);
    ASSERT_TRUE(got.ok()) << c.host << ": " << Text(got.error());
    EXPECT_EQ(*got, c.want) << c.host;
  }
}

// Hosts the browser refuses to connect to, and ours fail with the reason.
TEST(HostToAscii, UnconvertibleHostsFailClearly) {
  struct Case {
    std::string host;
    const char* reason;
  };
  const Case cases[] = {
      {"a\u05d0.example", "right-to-left"},        // a Hebrew letter in a left-to-right label
      {"a\u200db.example", "joiner"},              // ZWJ without a virama before it
      {"\u0301a.example", "combining mark"},
      {"\xff\xfe.example", "malformed UTF-8"},
      {"\xc3.example", "malformed UTF-8"},         // a sequence cut short
      {"\xed\xa0\x80.example", "malformed UTF-8"}, // a UTF-16 surrogate
      {"\xc1\xbf.example", "malformed UTF-8"},     // an overlong form
      {"\u00fc..example", "empty label"},
      {std::string(64, 'a') + "\u00fc.example", "label over 63"},
      {"\u00fc\u2028.example", "disallowed"},
      {"a \u00fc.example", "disallowed"},          // ASCII the mapping lets through
      {"\u00fc/.example", "disallowed"},
  };
  for (const auto& c : cases) {
    auto got = HostToAscii(c.host);
    ASSERT_FALSE(got.ok()) << c.host << " gave " << *got;
    std::string text = Text(got.error());
    EXPECT_NE(text.find(c.reason), std::string::npos) << c.reason << " / " << text;
    EXPECT_NE(text.find("host name"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace velkin::base
