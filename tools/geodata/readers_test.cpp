// The source-format readers of velkin-geodata on small fixtures.
#include <gtest/gtest.h>

#include <sstream>

#include "tools/geodata/readers.h"

namespace velkin::geodata {
namespace {

// Renders kind and value into one string, so a test compares both, and the order of the list, in a
// single check.
std::vector<std::string> Entries(const std::vector<SiteDomain>& ds) {
  std::vector<std::string> out;
  for (const SiteDomain& d : ds) out.push_back(proxy::geo::RoutingEntry(d));
  return out;
}

std::vector<std::string> Cidrs(const std::vector<IpRange>& rs) {
  std::vector<std::string> out;
  for (const IpRange& r : rs) out.push_back(proxy::geo::CidrText(r));
  return out;
}

// Comparing the full list also pins its order. The exception for allowed.example follows the rules
// it cancels, so a reader can't settle a rule as soon as it reads it. The same exception must also
// remove the subdomain kept.allowed.example.
TEST(AdblockReader, TakesWholeDomainRulesOnly) {
  std::istringstream in(
      "[Adblock Plus 2.0]\n"
      "! Title: sample\n"
      "||ads.example^\n"
      "||Tracker.Example.net^\r\n"          // case and CRLF
      "||cdn.ads.example^\n"                // inside a listed domain: nothing to add
      "||ads.example^\n"                    // repeated
      "||partly.example^$third-party\n"    // options: blocks less than the domain
      "||path.example/banner^\n"
      "||wild*.example^\n"
      "||1.2.3.4^\n"                        // an address, not a domain
      "||single^\n"                         // one label
      "||kept.allowed.example^\n"
      "||allowed.example^\n"
      "@@||allowed.example^\n"              // an exception covering two rules above
      "@@||other.example^$domain=x.com\n"  // a conditional exception changes nothing
      "||other.example^\n"
      "##.banner\n"
      "example.org##.ad\n"
      "/adframe.\n");
  std::vector<SiteDomain> out;
  ASSERT_EQ(ReadAdblock(in, "sample.txt", out), nullptr);
  EXPECT_EQ(Entries(out), (std::vector<std::string>{"domain:ads.example", "domain:tracker.example.net",
                                                    "domain:other.example"}));
}

TEST(AdblockReader, ListWithoutDomainRulesIsAnError) {
  // The last line names a host but carries an option, so the input isn't empty and still yields no
  // usable rule.
  std::istringstream in("! only comments\n##.ad\n||x.example^$script\n");
  std::vector<SiteDomain> out;
  base::Err err = ReadAdblock(in, "empty.txt", out);
  ASSERT_NE(err, nullptr);
  EXPECT_NE(base::Text(err).find("empty.txt"), std::string::npos);
}

// Internationalised names must come from the headings: xn--fiqz9s has no rule line beneath it and
// is still expected, while the UTF-8 line adds nothing. "cnn" guards against matching the code as
// a prefix, and ac.cn against taking names below the top level.
TEST(PublicSuffixReader, TakesTheCountrysTopLevelDomainsFromTheIcannSection) {
  std::istringstream in(
      "// ===BEGIN ICANN DOMAINS===\n"
      "// cn : https://en.wikipedia.org/wiki/.cn\n"
      "cn\n"
      "ac.cn\n"
      "// cnn : not a country\n"
      "cnn\n"
      "// xn--fiqs8s (\"Zhongguo/China\", Chinese, Simplified) : CN\n"
      "\xe4\xb8\xad\xe5\x9b\xbd\n"
      "// xn--j6w193g (\"Hong Kong\", Chinese) : HK\n"
      "// xn--fiqz9s (\"Zhongguo/China\", Chinese, Traditional) : CN\n"
      "// xn--fiqs8s (\"Zhongguo/China\", repeated) : CN\n"
      "// xn--abc.example (a name with dots) : CN\n"
      "// ===END ICANN DOMAINS===\n"
      "// ===BEGIN PRIVATE DOMAINS===\n"
      "// xn--private (\"Someone\") : CN\n"
      "// ===END PRIVATE DOMAINS===\n");
  std::vector<SiteDomain> out;
  ASSERT_EQ(ReadPublicSuffixCountry(in, "psl.dat", "cn", out), nullptr);
  EXPECT_EQ(Entries(out), (std::vector<std::string>{"domain:cn", "domain:xn--fiqs8s", "domain:xn--fiqz9s"}));

  // The list still holds the three entries found above, so the error must depend on what this call
  // finds and not on whether the list is empty.
  std::istringstream none("// ===BEGIN ICANN DOMAINS===\nde\n// ===END ICANN DOMAINS===\n");
  EXPECT_NE(ReadPublicSuffixCountry(none, "psl.dat", "cn", out), nullptr);
}

TEST(CountryRangeReader, TakesOnlyTheCountrysRows) {
  std::istringstream in(
      "1.0.0.0,1.0.0.255,AU\n"
      "1.0.1.0,1.0.3.255,CN\n"
      "\"1.0.8.0\",\"1.0.15.255\",\"cn\"\n"
      "2001:250::,2001:252:ffff:ffff:ffff:ffff:ffff:ffff,CN\n"
      "2001:254::,2001:254:ffff:ffff:ffff:ffff:ffff:ffff,JP\n");
  std::vector<IpRange> out;
  ASSERT_EQ(ReadCountryRanges(in, "t.csv", "CN", out), nullptr);
  EXPECT_EQ(Cidrs(out), (std::vector<std::string>{"1.0.1.0/24", "1.0.2.0/23", "1.0.8.0/21", "2001:250::/31",
                                                  "2001:252::/32"}));

  // A row this reader cannot place is an error naming the line, even of another country.
  for (const char* bad : {"1.0.0.0,1.0.0.255\n", "1.0.0.0,AU\n", "1.0.0.9,1.0.0.1,CN\n", "1.0.0.0,::1,CN\n"}) {
    std::istringstream b(std::string("1.0.1.0,1.0.1.255,CN\n") + bad);
    std::vector<IpRange> ignored;
    base::Err err = ReadCountryRanges(b, "t.csv", "CN", ignored);
    ASSERT_NE(err, nullptr) << bad;
    EXPECT_NE(base::Text(err).find("t.csv:2:"), std::string::npos) << base::Text(err);
  }
}

// Wide enough for an IPv6 address, and unsigned so that arithmetic past the top address wraps
// instead of being undefined.
__extension__ typedef unsigned __int128 U128;

// Address bytes as a 128-bit number.
U128 Value(const std::string& ip) {
  U128 v = 0;
  for (char c : ip) v = v << 8 | static_cast<uint8_t>(c);
  return v;
}

// Blocks must be aligned, follow each other without gaps and cover first..last exactly.
void ExpectExactCover(const std::vector<IpRange>& blocks, const char* first, const char* last, size_t count) {
  // Both calls append here, so ends[0] is the first address and ends[1] the last.
  std::vector<IpRange> ends;
  ASSERT_TRUE(ParseCidr(first, ends) && ParseCidr(last, ends));
  ASSERT_EQ(blocks.size(), count) << first << "-" << last;
  U128 next = Value(ends[0].ip);
  int bits = int(ends[0].ip.size()) * 8;
  for (const IpRange& r : blocks) {
    U128 base = Value(r.ip);
    int host = bits - int(r.prefix);
    // Shifting a 128-bit value by 128 is undefined, so a /0 IPv6 block gets size 0, which is 2^128
    // modulo 2^128. The mask size - 1 is then all ones, and the alignment check accepts only base
    // 0. A /24 in IPv4 has 8 host bits and size 256.
    U128 size = host == 128 ? 0 : U128(1) << host;
    ASSERT_EQ(base, next) << proxy::geo::CidrText(r);
    ASSERT_EQ(base & (size - 1), 0u) << proxy::geo::CidrText(r) << " is not aligned";
    next = base + size;  // wraps to 0 after the top block
  }
  // For a span ending at the top IPv6 address next is 0, and subtracting 1 wraps back to all ones.
  // IPv4 never wraps here: next reaches 2^32 at most.
  EXPECT_EQ(next - 1, Value(ends[1].ip)) << first << "-" << last;
}

TEST(SpanSplitting, CoversExactlyTheSpanWithTheFewestBlocks) {
  struct Case {
    const char* first;
    const char* last;
    size_t blocks;
  } cases[] = {
      {"10.0.0.0", "10.255.255.255", 1},
      {"1.2.3.4", "1.2.3.4", 1},
      {"1.2.3.255", "1.2.4.0", 2},
      {"1.0.1.0", "1.0.3.255", 2},
      {"0.0.0.0", "255.255.255.255", 1},
      {"0.0.0.1", "255.255.255.254", 62},  // 31 growing blocks up to 128.0.0.0, 31 shrinking after
      {"::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 1},
      {"::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe", 254},  // the most a span can need
  };
  for (const Case& c : cases) {
    // A fresh list for each case, because SplitSpan appends and the block count is compared
    // exactly.
    std::vector<IpRange> out;
    ASSERT_TRUE(SplitSpan(c.first, c.last, out)) << c.first;
    ExpectExactCover(out, c.first, c.last, c.blocks);
  }
  // One list serves all three refusals (reversed order, mixed families, a malformed address), so
  // the final check shows that none of them left partial blocks behind.
  std::vector<IpRange> out;
  EXPECT_FALSE(SplitSpan("1.2.3.5", "1.2.3.4", out));
  EXPECT_FALSE(SplitSpan("1.2.3.4", "::1", out));
  EXPECT_FALSE(SplitSpan("1.2.3", "1.2.3.4", out));
  EXPECT_TRUE(out.empty());
}

TEST(DomainListReader, KindsCommentsAndBadLines) {
  std::istringstream in("# c\nexample.cn # trailing\nfull:a.b\nkeyword:x\nregexp:^a:b$\n\n");
  std::vector<SiteDomain> out;
  ASSERT_EQ(ReadDomainList(in, "l.txt", out), nullptr);
  ASSERT_EQ(out.size(), 4u);
  // Index 3 is the regexp only if the comment and blank lines add no entry. Its value keeps the
  // second colon, since just the first one separates the kind.
  EXPECT_EQ(out[3].type, SiteDomain::Regex);
  EXPECT_EQ(out[3].value, "^a:b$");
  // An empty value, an unknown kind, and a colon inside a domain, which is refused although a
  // regexp may contain one.
  for (const char* bad : {"full:\n", "ftp:x.cn\n", "domain:a:b\n"}) {
    std::istringstream b(bad);
    EXPECT_NE(ReadDomainList(b, "l.txt", out), nullptr) << bad;
  }
}

}  // namespace
}  // namespace velkin::geodata
