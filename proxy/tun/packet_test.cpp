/*
 * Tests the packet parser, the address rewriter and the writers of TCP resets, UDP datagrams and
 * vnet headers on byte strings built in memory, without a device or socket. The usual path is to
 * build a packet, parse it into a PacketView, hand that view to the function under test, then
 * parse the result again and sum it from scratch. Many cases patch single bytes, so they depend on
 * the exact offsets of headers without options.
 */
#include "proxy/tun/packet.h"

#include <gtest/gtest.h>

#include <vector>

#include "proxy/tun/test_packets.h"

namespace velkin::proxy::tun {
namespace {

using namespace testpackets;

TEST(Checksum, Rfc1071Example) {
  // RFC 1071 section 3's example: the sum of these bytes folds to ddf2.
  Bytes b = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  // The words add up to 0x2ddf0; folding the carry back in gives 0xddf0 + 2 = 0xddf2. Fold returns
  // the sum itself, not its complement.
  EXPECT_EQ(Fold(SumBytes(b)), 0xddf2);
  Bytes odd = {0x01, 0x02, 0x03};  // an odd byte counts as the high half of a word
  EXPECT_EQ(Fold(SumBytes(odd)), 0x0102 + 0x0300);
}

TEST(ParsePacket, ReadsTheFieldsOfWellFormedPackets) {
  PacketView v;
  Bytes t4 = Tcp("10.0.0.1", 40000, "93.184.216.34", 443, kSyn, 77, 0, {1, 2, 3});
  ASSERT_EQ(ParsePacket(t4, v), ParseStatus::Ok);
  EXPECT_FALSE(v.v6);
  EXPECT_EQ(v.proto, kProtoTcp);
  EXPECT_EQ(v.src, Ip("10.0.0.1"));
  EXPECT_EQ(v.dst, Ip("93.184.216.34"));
  EXPECT_EQ(v.sport, 40000);
  EXPECT_EQ(v.dport, 443);
  EXPECT_EQ(v.flags, kSyn);
  EXPECT_EQ(v.seq, 77u);
  EXPECT_EQ(v.payloadLength(), 3u);

  Bytes u6 = Udp("fd00::1", 5353, "2001:db8::9", 53, {9, 9});
  ASSERT_EQ(ParsePacket(u6, v), ParseStatus::Ok);
  EXPECT_TRUE(v.v6);
  EXPECT_EQ(v.proto, kProtoUdp);
  EXPECT_EQ(v.dport, 53);
  EXPECT_EQ(v.payloadLength(), 2u);

  // IPv6 with a hop-by-hop header (8 bytes) before TCP.
  Bytes t6 = Tcp("fd00::1", 1, "fd00::2", 2, kAck);
  Bytes ext = {kProtoTcp, 0, 0, 0, 0, 0, 0, 0};
  // Offset 40 is the end of the fixed IPv6 header. In the inserted header byte 0 names TCP as what
  // follows, and a length byte of 0 stands for 8 bytes in all.
  t6.insert(t6.begin() + 40, ext.begin(), ext.end());
  t6[6] = 0;  // next header: hop-by-hop
  // The payload length has to cover the extension too: 20 becomes 28, so the low byte takes the
  // sum without a carry.
  t6[5] = uint8_t(t6[5] + 8);
  ASSERT_EQ(ParsePacket(t6, v), ParseStatus::Ok);
  EXPECT_EQ(v.l4, 48u);
  EXPECT_EQ(v.dport, 2);

  // Bytes after the datagram (a link's padding) are not its payload.
  Bytes padded = Udp("10.0.0.1", 1, "10.0.0.2", 2, {5});
  padded.push_back(0);
  // The IP total length grows from 29 to 30 while the UDP length stays 9, so the payload must be
  // taken from the UDP header: 9 - 8 = 1.
  padded[3] = uint8_t(padded[3] + 1);
  ASSERT_EQ(ParsePacket(padded, v), ParseStatus::Ok);
  EXPECT_EQ(v.payloadLength(), 1u);
}

TEST(ParsePacket, RefusesWhatItCannotUse) {
  Bytes tcp = Tcp("10.0.0.1", 1, "10.0.0.2", 2, kSyn);
  Bytes udp6 = Udp("fd00::1", 1, "fd00::2", 2, {1, 2, 3, 4});
  auto with = [](Bytes b, size_t at, uint8_t v) {
    b[at] = v;
    return b;
  };
  auto cut = [](Bytes b, size_t n) {
    b.resize(n);
    return b;
  };
  // The TCP packet is 40 bytes and the UDP one 52. An IHL of 4 means 16 bytes and of 15 means 60,
  // past the packet's end. Byte 45 is the low half of the UDP length, really 12, so 7 is too small
  // and 13 too large. In the last case byte 41 is read as an extension length: (3 + 1) * 8 = 32
  // bytes, where 12 are left.
  struct Case {
    const char* name;
    Bytes pkt;
    ParseStatus want;
  } cases[] = {
      {"empty", {}, ParseStatus::Malformed},
      {"version 5", with(tcp, 0, 0x55), ParseStatus::Malformed},
      {"short IPv4 header", cut(tcp, 19), ParseStatus::Malformed},
      {"header length below 20", with(tcp, 0, 0x44), ParseStatus::Malformed},
      {"header longer than the packet", with(tcp, 0, 0x4f), ParseStatus::Malformed},
      {"total length past the bytes", cut(tcp, 39), ParseStatus::Malformed},
      {"TCP data offset below 5", with(tcp, 32, 0x40), ParseStatus::Malformed},
      {"TCP options past the end", with(tcp, 32, 0xf0), ParseStatus::Malformed},
      {"more fragments", with(tcp, 6, 0x20), ParseStatus::Fragment},
      {"fragment offset", with(tcp, 7, 0x01), ParseStatus::Fragment},
      {"ICMP", with(tcp, 9, 1), ParseStatus::OtherProto},
      {"short IPv6 header", cut(udp6, 39), ParseStatus::Malformed},
      {"IPv6 payload past the bytes", cut(udp6, 47), ParseStatus::Malformed},
      {"UDP length below 8", with(udp6, 45, 7), ParseStatus::Malformed},
      {"UDP length past the packet", with(udp6, 45, 13), ParseStatus::Malformed},
      {"IPv6 fragment header", with(udp6, 6, 44), ParseStatus::Fragment},
      {"IPv6 no next header", with(udp6, 6, 59), ParseStatus::OtherProto},
      // A hop-by-hop header whose length runs past the payload.
      {"extension past the end", with(with(udp6, 6, 0), 41, 3), ParseStatus::Malformed},
  };
  for (const auto& c : cases) {
    PacketView v;
    EXPECT_EQ(ParsePacket(c.pkt, v), c.want) << c.name;
  }
}

TEST(Rewrite, KeepsEveryChecksumValid) {
  // The payloads of 1001 and 33 bytes are odd, which leaves a last byte to be padded in the sum.
  // The second case is the answer to the first, turned back to the original endpoints.
  struct Case {
    const char* name;
    Bytes pkt;
    const char* src;
    uint16_t sport;
    const char* dst;
    uint16_t dport;
  } cases[] = {
      {"tcp v4", Tcp("10.0.0.1", 40000, "93.184.216.34", 443, kAck | kPsh, 5, 6, Bytes(1001, 0xab)), "172.19.0.2",
       1024, "172.19.0.1", 38211},
      {"tcp v4 back", Tcp("172.19.0.1", 38211, "172.19.0.2", 1024, kSyn | kAck), "93.184.216.34", 443, "10.0.0.1",
       40000},
      {"udp v4", Udp("10.0.0.1", 5000, "8.8.8.8", 53, Bytes(33, 7)), "1.2.3.4", 1, "255.255.255.254", 65535},
      {"tcp v6", Tcp("fd00::1", 1, "2001:db8::1", 80, kSyn), "fdfe:dcba:9876::2", 60000, "fdfe:dcba:9876::1", 9},
      {"udp v6", Udp("fd00::1", 1, "2001:db8::1", 443, Bytes(1200, 1)), "::1", 2, "ffff::ffff", 3},
  };
  for (auto& c : cases) {
    PacketView v;
    ASSERT_EQ(ParsePacket(c.pkt, v), ParseStatus::Ok) << c.name;
    ASSERT_TRUE(TransportChecksumOk(c.pkt)) << c.name;
    Rewrite(c.pkt, v, Ip(c.src), c.sport, Ip(c.dst), c.dport, false);
    PacketView after;
    ASSERT_EQ(ParsePacket(c.pkt, after), ParseStatus::Ok) << c.name;
    EXPECT_EQ(after.src, Ip(c.src)) << c.name;
    EXPECT_EQ(after.dst, Ip(c.dst)) << c.name;
    EXPECT_EQ(after.sport, c.sport) << c.name;
    EXPECT_EQ(after.dport, c.dport) << c.name;
    EXPECT_TRUE(TransportChecksumOk(c.pkt)) << c.name;
    if (!after.v6) EXPECT_TRUE(Ipv4HeaderOk(c.pkt)) << c.name;
  }
}

TEST(Rewrite, LeavesAnAbsentUdpChecksumAbsent) {
  Bytes u = Udp("10.0.0.1", 1, "10.0.0.2", 2, {1, 2});
  // Bytes 26 and 27 are the UDP checksum (20 + 6). Zero there means that none was computed;
  // adjusting it for the new addresses would yield a nonzero value that the receiver then checks
  // and finds wrong.
  u[26] = u[27] = 0;  // IPv4 UDP without a checksum
  PacketView v;
  ASSERT_EQ(ParsePacket(u, v), ParseStatus::Ok);
  Rewrite(u, v, Ip("9.9.9.9"), 3, Ip("8.8.8.8"), 4, false);
  EXPECT_EQ(u[26], 0);
  EXPECT_EQ(u[27], 0);
  EXPECT_TRUE(Ipv4HeaderOk(u));
}

TEST(Rewrite, PartialChecksumFollowsThePseudoHeaderOnly) {
  // With the checksum left to the receiver, the field holds the folded sum of
  // the pseudo-header; ports are not part of it.
  for (bool v6 : {false, true}) {
    Bytes p = v6 ? Tcp("fd00::1", 1000, "fd00::2", 80, kAck, 1, 1, Bytes(100, 3))
                 : Tcp("10.0.0.1", 1000, "10.0.0.2", 80, kAck, 1, 1, Bytes(100, 3));
    PacketView v;
    ASSERT_EQ(ParsePacket(p, v), ParseStatus::Ok);
    auto pseudo = [&](const IpAddr& s, const IpAddr& d) {
      Bytes b;
      size_t n = v6 ? 16 : 4;
      b.insert(b.end(), s.bytes.begin(), s.bytes.begin() + long(n));
      b.insert(b.end(), d.bytes.begin(), d.bytes.begin() + long(n));
      size_t len = v.length - v.l4;
      // This is the IPv6 layout, but it serves IPv4 as well: the extra words are zero and the
      // order of words does not change the sum.
      b.insert(b.end(), {0, 0, uint8_t(len >> 8), uint8_t(len), 0, 0, 0, kProtoTcp});
      return uint16_t(~Reference(b));
    };
    size_t at = v.l4 + 16;
    // Swaps the full checksum that Tcp() wrote for the partial one, the state in which such a
    // packet reaches Rewrite.
    uint16_t start = pseudo(v.src, v.dst);
    p[at] = uint8_t(start >> 8);
    p[at + 1] = uint8_t(start);
    IpAddr ns = v6 ? Ip("fdfe::2") : Ip("172.19.0.2"), nd = v6 ? Ip("fdfe::1") : Ip("172.19.0.1");
    Rewrite(p, v, ns, 5555, nd, 6666, true);
    EXPECT_EQ(uint16_t(p[at] << 8 | p[at + 1]), pseudo(ns, nd)) << (v6 ? "v6" : "v4");
  }
}

TEST(BuildTcpReset, AnswersAsTheDestinationWould) {
  struct Case {
    const char* name;
    Bytes to;
    uint8_t flags;  // of the reset; 0: none sent
    // A segment with ACK set is answered at its own ack number, here 555, without the ACK flag.
    // Otherwise seq is 0 and ack is the segment's seq plus what it occupies: 100 + 10 payload
    // bytes = 110, and SYN and FIN count one each, 7 + 2 = 9. The sum wraps, so 0xffffffff + 1
    // gives 0.
    uint32_t seq, ack;
  } cases[] = {
      {"syn", Tcp("10.0.0.1", 40000, "10.9.9.9", 80, kSyn, 100), kRst | kAck, 0, 101},
      {"data without ack", Tcp("10.0.0.1", 40000, "10.9.9.9", 80, kPsh, 100, 0, Bytes(10, 0)), kRst | kAck, 0, 110},
      {"syn+fin", Tcp("10.0.0.1", 40000, "10.9.9.9", 80, kSyn | kFin, 7), kRst | kAck, 0, 9},
      {"ack", Tcp("10.0.0.1", 40000, "10.9.9.9", 80, kAck, 100, 555), kRst, 555, 0},
      {"v6 syn", Tcp("fd00::1", 1, "fd00::2", 2, kSyn, 0xffffffff), kRst | kAck, 0, 0},
      {"reset", Tcp("10.0.0.1", 40000, "10.9.9.9", 80, kRst | kAck, 1, 2), 0, 0, 0},
  };
  for (const auto& c : cases) {
    PacketView in;
    ASSERT_EQ(ParsePacket(c.to, in), ParseStatus::Ok) << c.name;
    Bytes out(80);
    size_t n = BuildTcpReset(out, in);
    // A reset must not be answered with a reset, or two ends could keep replying to each other.
    if (c.flags == 0) {
      EXPECT_EQ(n, 0u) << c.name;
      continue;
    }
    ASSERT_GT(n, 0u) << c.name;
    out.resize(n);
    PacketView r;
    ASSERT_EQ(ParsePacket(out, r), ParseStatus::Ok) << c.name;
    EXPECT_EQ(r.src, in.dst) << c.name;
    EXPECT_EQ(r.dst, in.src) << c.name;
    EXPECT_EQ(r.sport, in.dport) << c.name;
    EXPECT_EQ(r.dport, in.sport) << c.name;
    EXPECT_EQ(r.flags, c.flags) << c.name;
    EXPECT_EQ(r.seq, c.seq) << c.name;
    EXPECT_EQ(r.ack, c.ack) << c.name;
    EXPECT_TRUE(TransportChecksumOk(out)) << c.name;
  }
  // Even the smallest IPv4 reset needs 20 + 20 = 40 bytes, so 30 must yield 0 instead of a cut
  // packet.
  Bytes small(30);
  PacketView syn;
  ParsePacket(Tcp("10.0.0.1", 1, "10.0.0.2", 2, kSyn), syn);
  EXPECT_EQ(BuildTcpReset(small, syn), 0u);
}

TEST(BuildUdp, WritesValidDatagramsAndRefusesWhatCannotBeOne) {
  Bytes out(70000);
  EXPECT_EQ(BuildUdp(out, Ip("10.0.0.1"), 1, Ip("fd00::1"), 2, Bytes(1)), 0u) << "families differ";
  EXPECT_EQ(BuildUdp(out, Ip("10.0.0.1"), 1, Ip("10.0.0.2"), 2, Bytes(65535 - 28 + 1)), 0u) << "over an IPv4 packet";
  EXPECT_EQ(BuildUdp(std::span<uint8_t>(out.data(), 40), Ip("10.0.0.1"), 1, Ip("10.0.0.2"), 2, Bytes(13)), 0u)
      << "does not fit the buffer";
  // The largest payload that fits: 65507 bytes plus 28 of headers is exactly 65535.
  size_t n = BuildUdp(out, Ip("10.0.0.1"), 1, Ip("10.0.0.2"), 2, Bytes(65535 - 28, 0xee));
  ASSERT_EQ(n, 65535u);
  out.resize(n);
  EXPECT_TRUE(TransportChecksumOk(out));
  EXPECT_TRUE(Ipv4HeaderOk(out));
}

TEST(VnetHeader, RoundTrips) {
  // The sizes and offsets all differ, so a field read back from another's place shows up.
  VnetHeader h{VnetHeader::kNeedsCsum, VnetHeader::kGsoTcpV4, 54, 1448, 34, 16};
  uint8_t b[VnetHeader::kSize];
  h.write(b);
  VnetHeader r = VnetHeader::Read(b);
  EXPECT_EQ(r.flags, h.flags);
  EXPECT_EQ(r.gsoType, h.gsoType);
  EXPECT_EQ(r.hdrLen, 54);
  EXPECT_EQ(r.gsoSize, 1448);
  EXPECT_EQ(r.csumStart, 34);
  EXPECT_EQ(r.csumOffset, 16);
}

}  // namespace
}  // namespace velkin::proxy::tun
