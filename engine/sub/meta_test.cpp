/*
 * Checks how header values become metadata, and the helpers this rests on: URL normalising, media
 * types, Base64, trimming, lower-casing and integer parsing. The table tests feed each row's text
 * to the function and print that text on failure, so a new case is usually one new row. Unusable
 * metadata is expected to leave a field at its default, not to fail the whole read.
 */
#include <gtest/gtest.h>

#include "engine/sub/internal.h"
#include "engine/sub/parse.h"
#include "engine/sub/text.h"

namespace velkin::sub {
namespace {

TEST(ParseMeta, AllKeys) {
  // One usable value for each known key, plus an unknown key that must have no effect.
  const Meta m = ParseMeta({
      {"profile-title", "base64:VmVsa2luIFByZW1pdW0="},
      {"subscription-userinfo", "upload=1024; download=2048; total=10737418240; expire=1767225600"},
      {"profile-update-interval", " 12 "},
      {"profile-web-page-url", "HTTPS://Example.COM/account"},
      {"support-url", "https://t.example/support"},
      {"announce", "base64:IE1haW50ZW5hbmNlIHRvbmlnaHQg"},
      {"content-disposition", "attachment; filename=\"velkin.yaml\""},
      {"velkin-sub-mirrors", "https://m1.example/sub/, http://plain.example, ftp://x.example, https://m2.example//"},
      {"unrelated", "ignored"},
  });
  EXPECT_EQ(m.Title, "Velkin Premium");
  EXPECT_EQ(m.Upload, 1024);
  EXPECT_EQ(m.Download, 2048);
  // This total exceeds 4294967295, so a counter cut to 32 bits would fail here.
  EXPECT_EQ(m.Total, 10737418240);
  EXPECT_EQ(m.Expire, 1767225600);
  EXPECT_EQ(m.UpdateIntervalHours, 12);
  // Scheme and host are lower-cased; the path keeps its case.
  EXPECT_EQ(m.WebPageURL, "https://example.com/account");
  EXPECT_EQ(m.SupportURL, "https://t.example/support");
  EXPECT_EQ(m.Announce, "Maintenance tonight");
  EXPECT_EQ(m.FileName, "velkin.yaml");
  // Two of the four entries remain: the http and ftp ones are dropped, and one or two trailing
  // slashes are removed.
  EXPECT_EQ(m.Mirrors, (std::vector<std::string>{"https://m1.example/sub", "https://m2.example"}));
}

TEST(ParseMeta, Empty) { EXPECT_EQ(ParseMeta({}), Meta{}); }

TEST(ParseMeta, UserInfoPieces) {
  struct Case {
    const char* text;
    int64_t up, down, total, expire;
  };
  // "1.5e3" is no integer and is read as a float, giving 1500. "-1" fails both ways. In the second
  // row the empty piece between the semicolons and "noequals" are passed over, and "2.9" is cut to
  // 2. Infinity and "1e400" lie beyond the 64-bit limit.
  const Case cases[] = {
      {"upload=1.5e3; download=-1; total=abc", 1500, 0, 0, 0},
      {"UPLOAD = 7 ;; noequals; download=2.9; total=0x10", 7, 2, 0, 0},
      {"upload=1; upload=2", 2, 0, 0, 0},                                 // later wins
      {"expire=nan; total=inf; download=1e400", 0, 0, 0, 0},
      {"total=9223372036854775807", 0, 0, 9223372036854775807, 0},
      {"total=99999999999999999999", 0, 0, 0, 0},  // beyond 64 bits: skipped
      {"other=5", 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const Meta m = ParseMeta({{"subscription-userinfo", c.text}});
    EXPECT_EQ(m.Upload, c.up) << c.text;
    EXPECT_EQ(m.Download, c.down) << c.text;
    EXPECT_EQ(m.Total, c.total) << c.text;
    EXPECT_EQ(m.Expire, c.expire) << c.text;
  }
}

TEST(ParseMeta, UpdateInterval) {
  // The values 0 and 8761 lie just outside the range 1 to 8760. A refused value also reads as 0,
  // so the "0" row cannot tell acceptance from refusal. "12h" and "1.5" show that the whole text
  // must be an integer.
  const std::pair<const char*, int> cases[] = {
      {"0", 0}, {"1", 1}, {"8760", 8760}, {"8761", 0}, {"12h", 0}, {"-3", 0}, {"", 0}, {"1.5", 0},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(ParseMeta({{"profile-update-interval", text}}).UpdateIntervalHours, want) << text;
  }
}

TEST(ParseMeta, TitleAndAnnounce) {
  const std::pair<const char*, const char*> cases[] = {
      {"  Plain Title  ", "Plain Title"},
      {"base64:!!!", ""},          // invalid Base64 gives nothing
      {"base64:", ""},
      {"Base64:SGk=", "Base64:SGk="},  // the prefix is case-sensitive
      {"base64:SGk", "Hi"},            // missing padding
      {"base64:/w==", ""},             // not UTF-8
  };
  for (const auto& [text, want] : cases) {
    // One table serves both fields because they share the same decoding. Announce is trimmed once
    // more afterwards, so a row whose decoded text has outer spaces could need two different
    // results.
    EXPECT_EQ(ParseMeta({{"profile-title", text}}).Title, want) << text;
    EXPECT_EQ(ParseMeta({{"announce", text}}).Announce, want) << text;
  }
}

TEST(HTTPURLOrEmpty, Table) {
  // The second row shows most of the normalising at once: scheme and host are lower-cased while
  // "User" and "Frag" keep their case, "%2f" becomes "%2F", "%7e" becomes a plain "~", and the
  // space in the query becomes "%20". A space in the host is refused instead. An empty port and a
  // bare "?" are dropped.
  const std::pair<const char*, const char*> cases[] = {
      {"https://example.com", "https://example.com"},
      {"  HTTP://User@EXAMPLE.com:8080/A%2fb%7e?q=1 2#Frag  ", "http://User@example.com:8080/A%2Fb~?q=1%202#Frag"},
      {"https://[2001:DB8::1]:443/x", "https://[2001:db8::1]:443/x"},
      {"https://example.com:/path?", "https://example.com/path"},
      {"https://example.com/caf\xC3\xA9", "https://example.com/caf%C3%A9"},
      {"ftp://example.com", ""},
      {"https:///nohost", ""},
      {"https:example.com", ""},
      {"example.com/path", ""},
      {"https://exa mple.com", ""},
      {"https://example.com:99999", ""},
      {"https://example.com:8o", ""},
      {"https://example.com/%zz", ""},
      {"https://[nothex]/", ""},
      {"https://example.com/\x01", ""},
      {"", ""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(httpURLOrEmpty(text), want) << text;
}

TEST(ParseMediaType, ContentDisposition) {
  // These rows fix the precedence: "filename*" beats "filename" even when both are given, and
  // numbered pieces are joined from 0 upwards. The charset stands only in piece 0, so piece 1 can
  // be plain text. "inline" parses well but has no file name.
  const std::pair<const char*, const char*> cases[] = {
      {"attachment; filename=\"sub.yaml\"", "sub.yaml"},
      {"attachment;filename=plain.txt;", "plain.txt"},
      {"ATTACHMENT; FileName=\"a \\\"b\\\".txt\"", "a \"b\".txt"},
      {"attachment; filename*=UTF-8''%E4%BD%A0%E5%A5%BD.yaml", "\u4F60\u597D.yaml"},
      {"attachment; filename=fallback.txt; filename*=utf-8''better.txt", "better.txt"},
      {"attachment; filename*0=\"part\"; filename*1=\"two.txt\"", "parttwo.txt"},
      {"attachment; filename*0*=UTF-8''%C3%A9; filename*1=.txt", "\u00E9.txt"},
      {"attachment; filename=\u00FCber.yaml", "\u00FCber.yaml"},  // unquoted UTF-8
      {"inline", ""},
  };
  for (const auto& [text, want] : cases) {
    auto mt = parseMediaType(text);
    // This must be an ASSERT, because the next line reads through mt.
    ASSERT_TRUE(mt.has_value()) << text;
    auto it = mt->params.find("filename");
    EXPECT_EQ(it == mt->params.end() ? "" : it->second, want) << text;
  }
  // One flaw voids the whole value, even a repeated parameter other than the file name. ParseMeta
  // must then leave FileName empty.
  for (const char* bad : {"", "; filename=x", "attachment; filename", "attachment; filename=\"open",
                          "attachment; a=1; a=2", "attachment filename=x", "attachment; =x"}) {
    EXPECT_FALSE(parseMediaType(bad).has_value()) << bad;
    EXPECT_EQ(ParseMeta({{"content-disposition", bad}}).FileName, "") << bad;
  }
  EXPECT_EQ(parseMediaType("Text/Plain; charset=utf-8")->type, "text/plain");
}

// The unpadded rows have 11 characters, or 66 bits: 64 of them make the 8 bytes and 2 are left
// over. Missing and surplus "=" must therefore both give the same text.
TEST(DecodeBase64Text, AlphabetsAndPadding) {
  // "<~?>?~>>" encodes to "PH4/Pj9+Pj4=" (standard) and "PH4_Pj9-Pj4=" (URL-safe).
  const std::pair<const char*, const char*> ok[] = {
      {"PH4/Pj9+Pj4=", "<~?>?~>>"},
      {"PH4/Pj9+Pj4", "<~?>?~>>"},
      {"PH4_Pj9-Pj4=", "<~?>?~>>"},
      {"PH4_Pj9-Pj4", "<~?>?~>>"},
      {"PH 4/P\tj9+\r\nPj4=", "<~?>?~>>"},  // white space anywhere
      {"PH4/Pj9+Pj4==", "<~?>?~>>"},          // wrong padding: stripped and retried
      {"PH4/Pj9+Pj4===", "<~?>?~>>"},
      {"", ""},
  };
  for (const auto& [text, want] : ok) {
    auto d = decodeBase64Text(text);
    ASSERT_TRUE(d.has_value()) << text;
    EXPECT_EQ(*d, want) << text;
  }
  // "/w==" is the byte FF: valid Base64, not UTF-8. A mixed alphabet fails both.
  for (const char* bad : {"/w==", "PH4/Pj9-Pj4=", "A", "QQ=Q", "hy2://x"}) {
    // "A" carries 6 bits, too few for a byte; "QQ=Q" has data after its padding; ":" belongs to
    // neither alphabet, so a plain link is not mistaken for Base64.
    EXPECT_FALSE(decodeBase64Text(bad).has_value()) << bad;
  }
}

TEST(Text, TrimAndLower) {
  EXPECT_EQ(trimSpace("\u00A0\u3000 a b\t\u2009\n"), "a b");
  // A byte that is not valid UTF-8 is no space and must survive trimming.
  EXPECT_EQ(trimSpace(" \xFF "), "\xFF");
  EXPECT_EQ(trimSpace("\u3000\u3000"), "");
  EXPECT_EQ(trimSpace("x\xE3\x80"), "x\xE3\x80");  // a cut-off sequence is not a space
  EXPECT_EQ(trimSpace("x\xE3\x80\x80\x80 "), "x\xE3\x80\x80\x80");  // a stray continuation byte stays
  EXPECT_EQ(toLower("M\u00DCNCHEN.Example \u0130"), "m\u00FCnchen.example i");
  // The invalid byte is replaced by U+FFFD, which takes three bytes, so the result can be longer
  // than the input.
  EXPECT_EQ(toLower("A\xFFZ"), "a\uFFFDz");
  EXPECT_EQ(parseInt("+42"), 42);
  EXPECT_EQ(parseInt("-9223372036854775808"), INT64_MIN);
  // One past the largest value gives nothing instead of being clamped; counter relies on this to
  // try a float next.
  EXPECT_FALSE(parseInt("9223372036854775808").has_value());
  // parseInt does not trim, so callers do it first, as ParseMeta does for the update interval.
  EXPECT_FALSE(parseInt(" 1").has_value());
  EXPECT_FALSE(parseInt("+").has_value());
}

}  // namespace
}  // namespace velkin::sub
