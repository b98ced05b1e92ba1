#include "hysteria/frames.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "hysteria/salamander.h"

namespace velkin::hysteria {
namespace {

TEST(Varint, RoundTripsAtEveryLengthBoundary) {
  struct Case {
    uint64_t v;
    size_t len;
  } cases[] = {{0, 1}, {63, 1}, {64, 2}, {16383, 2}, {16384, 4}, {(1u << 30) - 1, 4}, {1u << 30, 8}, {kMaxVarint, 8}};
  for (auto c : cases) {
    std::string s;
    AppendVarint(s, c.v);
    EXPECT_EQ(s.size(), c.len) << c.v;
    size_t pos = 0;
    uint64_t got = 0;
    ASSERT_TRUE(ReadVarint(s, pos, got));
    EXPECT_EQ(got, c.v);
    EXPECT_EQ(pos, c.len);
    // Every proper prefix is incomplete, never a wrong value.
    for (size_t cut = 0; cut < s.size(); ++cut) {
      size_t p = 0;
      EXPECT_FALSE(ReadVarint(std::string_view(s).substr(0, cut), p, got));
      EXPECT_EQ(p, 0u);
    }
  }
  // RFC 9000 appendix A examples.
  std::string rfc = *base::HexDecode("c2197c5eff14e88c");
  size_t pos = 0;
  uint64_t v = 0;
  ASSERT_TRUE(ReadVarint(rfc, pos, v));
  EXPECT_EQ(v, 151288809941952652u);
  std::string two = *base::HexDecode("7bbd");
  pos = 0;
  ASSERT_TRUE(ReadVarint(two, pos, v));
  EXPECT_EQ(v, 15293u);
}

TEST(TCPRequest, RoundTripsAndWaitsForEveryMissingByte) {
  auto enc = EncodeTCPRequest("example.com:443", 100);
  ASSERT_TRUE(enc.ok());
  // Type 0x401 as a two-byte varint, then the address length.
  EXPECT_EQ(base::HexEncode(enc->substr(0, 3)), "44010f");
  std::string wire = *enc + "DATA";
  for (size_t cut = 0; cut < enc->size(); ++cut) {
    auto p = ParseTCPRequest(std::string_view(wire).substr(0, cut));
    EXPECT_FALSE(p.value) << cut;
    EXPECT_FALSE(p.err) << cut;
  }
  auto p = ParseTCPRequest(wire);
  ASSERT_TRUE(p.value);
  EXPECT_EQ(p.value->address, "example.com:443");
  EXPECT_EQ(p.used, enc->size());
}

TEST(TCPRequest, RejectsBadInputBeforeItIsAllThere) {
  struct Case {
    const char* name;
    std::string hex;
  } cases[] = {
      {"other stream type", "4402" "05" "613a3830" "00"},
      {"address too long", "4401" "4801"},          // 2049 announced
      {"padding too long", "4401" "01" "61" "5001"}, // 4097 announced
      {"empty address", "4401" "00" "00"},
  };
  for (const auto& c : cases) {
    auto p = ParseTCPRequest(*base::HexDecode(c.hex));
    EXPECT_FALSE(p.value) << c.name;
    EXPECT_TRUE(base::Is(p.err, ErrMalformed())) << c.name << ": " << base::Text(p.err);
  }
  EXPECT_FALSE(EncodeTCPRequest("", 0).ok());
  EXPECT_FALSE(EncodeTCPRequest(std::string(kMaxAddressLen + 1, 'a'), 0).ok());
  EXPECT_FALSE(EncodeTCPRequest("a:1", kMaxPaddingLen + 1).ok());
}

TEST(TCPResponse, RoundTripsBothStatusesAndRejectsOthers) {
  for (bool ok : {true, false}) {
    auto enc = EncodeTCPResponse(ok, ok ? "" : "connection refused", 33);
    ASSERT_TRUE(enc.ok());
    for (size_t cut = 0; cut < enc->size(); ++cut) {
      auto p = ParseTCPResponse(std::string_view(*enc).substr(0, cut));
      EXPECT_FALSE(p.value || p.err) << cut;
    }
    auto p = ParseTCPResponse(*enc + "tail");
    ASSERT_TRUE(p.value);
    EXPECT_EQ(p.value->ok, ok);
    EXPECT_EQ(p.value->message, ok ? "" : "connection refused");
    EXPECT_EQ(p.used, enc->size());
  }
  EXPECT_TRUE(base::Is(ParseTCPResponse(*base::HexDecode("020000")).err, ErrMalformed()));
  EXPECT_TRUE(base::Is(ParseTCPResponse(*base::HexDecode("004801")).err, ErrMalformed()));
}

TEST(UDPMessage, EncodesTheDocumentedLayout) {
  UDPMessage m{0x01020304, 0x0506, 0, 1, "1.2.3.4:53", "payload"};
  std::string out;
  ASSERT_FALSE(EncodeUDPMessage(m, out));
  EXPECT_EQ(base::HexEncode(out.substr(0, 9)), "01020304050600010a");
  EXPECT_EQ(out.size(), UDPHeaderSize(m.address) + m.payload.size());
  auto back = ParseUDPMessage(out);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->session, m.session);
  EXPECT_EQ(back->packet, m.packet);
  EXPECT_EQ(back->address, m.address);
  EXPECT_EQ(back->payload, m.payload);
}

TEST(UDPMessage, RejectsMalformedDatagrams) {
  struct Case {
    const char* name;
    std::string hex;
  } cases[] = {
      {"short", "01020304050600"},
      {"zero fragment count", "0000000100000000" "03" "613a31"},
      {"fragment id past count", "0000000100000202" "03" "613a31"},
      {"truncated address", "0000000100000001" "09" "613a31"},
      {"address too long", "0000000100000001" "4801"},
      {"empty address", "0000000100000001" "00" "ff"},
  };
  for (const auto& c : cases) {
    auto r = ParseUDPMessage(*base::HexDecode(c.hex));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(base::Is(r.error(), ErrMalformed())) << c.name;
  }
}

TEST(Fragmentation, SplitsToTheLimitAndReassemblesInAnyOrder) {
  UDPMessage m{7, 42, 0, 1, "[::1]:5353", std::string(5000, '\0')};
  for (size_t i = 0; i < m.payload.size(); ++i) m.payload[i] = static_cast<char>(i * 31);
  auto frags = Fragment(m, 1200);
  ASSERT_TRUE(frags.ok());
  ASSERT_EQ(frags->size(), 5u);
  for (const auto& f : *frags) {
    std::string enc;
    ASSERT_FALSE(EncodeUDPMessage(f, enc));
    EXPECT_LE(enc.size(), 1200u);
    EXPECT_EQ(f.packet, 42);
    EXPECT_EQ(f.frag_count, 5);
  }
  Reassembler r;
  std::optional<UDPMessage> done;
  for (int i : {3, 0, 4, 0, 1, 2}) {  // out of order, one duplicate
    ASSERT_FALSE(done);
    done = r.Feed((*frags)[i]);
  }
  ASSERT_TRUE(done);
  EXPECT_EQ(done->payload, m.payload);
  EXPECT_EQ(done->address, m.address);
  EXPECT_EQ(r.bufferedBytes(), 0u);

  // A message that fits stays whole.
  auto small = Fragment(UDPMessage{7, 1, 0, 1, "a:1", "x"}, 1200);
  ASSERT_TRUE(small.ok());
  ASSERT_EQ(small->size(), 1u);
  EXPECT_EQ((*small)[0].frag_count, 1);
  // Limits: a header that cannot fit, and more than 255 fragments.
  EXPECT_FALSE(Fragment(UDPMessage{7, 1, 0, 1, std::string(100, 'a'), "x"}, 50).ok());
  EXPECT_FALSE(Fragment(UDPMessage{7, 1, 0, 1, "a:1", std::string(60000, 'x')}, 100).ok());
}

TEST(Fragmentation, ALostFragmentIsGivenUpForTheNextPacket) {
  UDPMessage m{1, 10, 0, 1, "a:1", std::string(300, 'a')};
  auto first = *Fragment(m, 120);
  m.packet = 11;
  m.payload = std::string(300, 'b');
  auto second = *Fragment(m, 120);
  Reassembler r;
  EXPECT_FALSE(r.Feed(first[0]));
  EXPECT_GT(r.bufferedBytes(), 0u);
  std::optional<UDPMessage> done;
  for (auto& f : second) done = r.Feed(f);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->payload, std::string(300, 'b'));
  EXPECT_EQ(r.dropped(), 1u);
  // The rest of the given-up packet starts a new one that never completes alone.
  EXPECT_FALSE(r.Feed(first[1]));
}

TEST(Fragmentation, ReassemblyStaysBounded) {
  // 255 fragments of 1000 bytes claim more than one UDP datagram can hold.
  Reassembler r;
  for (int i = 0; i < 255; ++i) {
    EXPECT_FALSE(r.Feed(UDPMessage{1, 5, static_cast<uint8_t>(i), 255, "a:1", std::string(1000, 'x')}));
    EXPECT_LE(r.bufferedBytes(), kMaxUDPPayload);
  }
  EXPECT_GE(r.dropped(), 1u);
}

TEST(Salamander, MatchesAnIndependentComputation) {
  // Computed with Python's hashlib.blake2b(key + salt, digest_size=32).
  std::string wire = *base::HexDecode(
      "0001020304050607e34d884801e877c4414e523b027f6ae15047d3532c1ec545b98bff62abc47363ab5f8d5006e872d2405f173d037f24b20219925c3404c453ea");
  auto s = Salamander::New("secret");
  ASSERT_TRUE(s.ok());
  std::string out(wire.size(), '\0');
  size_t n = 0;
  ASSERT_TRUE(s->Deobfuscate(reinterpret_cast<const uint8_t*>(wire.data()), wire.size(), reinterpret_cast<uint8_t*>(out.data()), n));
  out.resize(n);
  EXPECT_EQ(out, "hello hysteria salamander packet with more than 32 bytes!");
}

TEST(Salamander, RoundTripsWithAFreshSaltAndRefusesShortPackets) {
  auto s = *Salamander::New("pw");
  std::string in(1350, 'q');
  std::string a(in.size() + 8, '\0'), b(in.size() + 8, '\0');
  auto u8 = [](std::string& x) { return reinterpret_cast<uint8_t*>(x.data()); };
  s.Obfuscate(u8(in), in.size(), u8(a));
  s.Obfuscate(u8(in), in.size(), u8(b));
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find(std::string(32, 'q')), std::string::npos);
  size_t n = 0;
  ASSERT_TRUE(s.Deobfuscate(u8(a), a.size(), u8(a), n));  // in place
  EXPECT_EQ(a.substr(0, n), in);
  // A different key does not decode it.
  auto other = *Salamander::New("pW");
  std::string c(b.size(), '\0');
  ASSERT_TRUE(other.Deobfuscate(u8(b), b.size(), u8(c), n));
  EXPECT_NE(c.substr(0, n), in);
  EXPECT_FALSE(s.Deobfuscate(u8(b), 7, u8(c), n));
  EXPECT_FALSE(Salamander::New("").ok());
}

}  // namespace
}  // namespace velkin::hysteria
