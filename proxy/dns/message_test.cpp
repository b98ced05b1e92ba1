/*
 * Checks the DNS message codec in both directions. Messages built with Query, Answer and
 * AddressRecord go through Encode and back through Parse, which covers the plain path, while
 * hand-written bytes cover what Encode does not produce, such as compression pointers and damaged
 * sections. Error cases compare a fragment of the error text, so rewording a parser message can
 * break them.
 */
#include <gtest/gtest.h>

#include "proxy/dns/message.h"

namespace velkin::proxy::dns {
namespace {

// The span borrows the string's storage, so the string must live until Parse returns. A temporary
// such as a substr result lasts to the end of the full expression, which is long enough.
Bytes B(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(DnsMessage, RoundTrip) {
  Message q = Query(0x1234, "www.example.com", AAAA);
  auto wire = Encode(q);
  ASSERT_TRUE(wire.ok());
  auto back = Parse(B(*wire));
  ASSERT_TRUE(back.ok()) << base::Text(back.error());
  EXPECT_EQ(back->id, 0x1234);
  EXPECT_FALSE(back->response);
  EXPECT_TRUE(back->recursionDesired);
  EXPECT_EQ(back->questions, q.questions);

  Record cname;
  cname.name = "www.example.com";
  cname.type = CNAME;
  cname.ttl = 60;
  cname.target = "edge.example.net";
  // The 16-byte address is what makes the second record an AAAA; the type is not passed in.
  Message a = Answer(*back, {cname, AddressRecord("edge.example.net", std::string(16, '\x01'), 30)}, NoError);
  auto aw = Encode(a);
  ASSERT_TRUE(aw.ok());
  auto ab = Parse(B(*aw));
  ASSERT_TRUE(ab.ok()) << base::Text(ab.error());
  EXPECT_TRUE(ab->response);
  EXPECT_TRUE(ab->recursionAvailable);
  ASSERT_EQ(ab->answers.size(), 2u);
  EXPECT_EQ(ab->answers[0].target, "edge.example.net");
  EXPECT_EQ(ab->answers[1].type, AAAA);
  EXPECT_EQ(ab->answers[1].ttl, 30u);
}

// An answer as a server writes it: compression pointers to the question name, upper case.
TEST(DnsMessage, CompressedNames) {
  // Explicit lengths are needed here because the bytes contain NULs, at which a plain literal
  // would be cut.
  std::string w("\xab\xcd\x81\x80\x00\x01\x00\x02\x00\x00\x00\x00", 12);
  // The name starts right after the 12-byte header. WWW takes 4 bytes with its length byte, so
  // Example sits at offset 16, the target of the later pointer c0 10. The question ends at 33, and
  // 12 bytes of record header put the CNAME's rdata at 45, which is 0x2d.
  w += std::string("\x03WWW\x07" "Example\x03org\x00\x00\x01\x00\x01", 21);
  // CNAME www -> cdn.<pointer to example.org at 16>
  w += std::string("\xc0\x0c\x00\x05\x00\x01\x00\x00\x00\x3c\x00\x06\x03" "cdn\xc0\x10", 18);
  // A for the cname target, by pointer to the rdata name
  w += std::string("\xc0\x2d\x00\x01\x00\x01\x00\x00\x00\x0a\x00\x04\x5d\xb8\xd8\x22", 16);
  auto m = Parse(B(w));
  ASSERT_TRUE(m.ok()) << base::Text(m.error());
  EXPECT_EQ(m->questions[0].name, "www.example.org");
  EXPECT_EQ(m->answers[0].target, "cdn.example.org");
  EXPECT_EQ(m->answers[1].name, "cdn.example.org");
  EXPECT_EQ(m->answers[1].data, std::string("\x5d\xb8\xd8\x22", 4));
}

TEST(DnsMessage, MalformedMessagesAreErrors) {
  // One header promises a question, the other an answer without a question, so each case reaches
  // the section it damages. In the loop case the name at offset 12 points to offset 12 itself; the
  // forward pointer goes to 32, beyond the 18 bytes present.
  std::string header("\x00\x01\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  std::string ans1("\x00\x01\x81\x80\x00\x00\x00\x01\x00\x00\x00\x00", 12);
  struct Case {
    const char* name;
    std::string wire;
    const char* want;
  } cases[] = {
      {"short header", header.substr(0, 11), "truncated header"},
      {"counts too big", std::string("\x00\x01\x01\x00\xff\xff\x00\x00\x00\x00\x00\x00", 12), "counts exceed"},
      {"name past end", header + std::string("\x05" "ab", 3) + std::string(2, '\0'), "name past the end"},
      {"pointer loop", header + std::string("\xc0\x0c\x00\x01\x00\x01", 6), "compression loop"},
      {"forward pointer", header + std::string("\xc0\x20\x00\x01\x00\x01", 6), "compression loop"},
      {"bad label type", header + std::string("\x40" "a\x00\x00\x01\x00\x01", 7), "bad label type"},
      {"question cut", header + std::string("\x01" "a\x00\x00", 4) + std::string(1, '\x01'), "truncated question"},
      {"rdata past end", ans1 + std::string("\x00\x00\x01\x00\x01\x00\x00\x00\x01\x00\x09\x01\x02", 13), "past the end"},
      {"A of 3 bytes", ans1 + std::string("\x00\x00\x01\x00\x01\x00\x00\x00\x01\x00\x03\x01\x02\x03", 14), "address record of 3 bytes"},
  };
  for (const Case& c : cases) {
    auto m = Parse(B(c.wire));
    ASSERT_FALSE(m.ok()) << c.name;
    EXPECT_NE(base::Text(m.error()).find(c.want), std::string::npos) << c.name << ": " << base::Text(m.error());
  }
  // A name of more than 255 bytes through pointers and labels.
  std::string longName = header;
  // Each label has the legal maximum of 63 bytes, so the total is what must be refused: 5 * 64 =
  // 320 bytes before the terminator.
  for (int i = 0; i < 5; ++i) longName += std::string(1, char(63)) + std::string(63, 'a');
  longName += std::string("\x00\x00\x01\x00\x01", 5);
  EXPECT_FALSE(Parse(B(longName)).ok());
  // Every prefix of a valid answer fails cleanly or parses.
  auto wire = Encode(Answer(Query(7, "a.b.c", A), {AddressRecord("a.b.c", "\x01\x02\x03\x04", 5)}));
  ASSERT_TRUE(wire.ok());
  // The full length is left out, as it would parse. The record's data comes last, so losing even
  // one byte leaves an announced answer incomplete.
  for (size_t n = 0; n < wire->size(); ++n) EXPECT_FALSE(Parse(B(wire->substr(0, n))).ok()) << n;
  EXPECT_FALSE(Encode(Query(1, std::string(64, 'x') + ".com", A)).ok());
  EXPECT_FALSE(Encode(Query(1, "a..b", A)).ok());
}

TEST(DnsMessage, NormalizeName) {
  std::string out;
  EXPECT_TRUE(NormalizeName("WWW.Example.COM.", out));
  EXPECT_EQ(out, "www.example.com");
  for (const char* bad : {"", ".", "a..b", "a b", "a/b", ".a"}) EXPECT_FALSE(NormalizeName(bad, out)) << bad;
  EXPECT_FALSE(NormalizeName(std::string(64, 'a') + ".b", out));
}

}  // namespace
}  // namespace velkin::proxy::dns
