#include "proxy/tun/packet.h"

#include <cstring>

namespace velkin::proxy::tun {
namespace {

uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, uint16_t(v >> 16));
  Put16(p + 2, uint16_t(v));
}

IpAddr AddrAt(const uint8_t* p, bool v6) {
  IpAddr a;
  a.v6 = v6;
  std::memcpy(a.bytes.data(), p, v6 ? 16 : 4);
  return a;
}
size_t AddrLen(bool v6) { return v6 ? 16 : 4; }

// IPv6 extension headers that may stand before the transport header.
constexpr uint8_t kHopByHop = 0, kRouting = 43, kFragment = 44, kDestOpts = 60;
constexpr int kMaxExtensionHeaders = 8;

ParseStatus ParseTransport(std::span<const uint8_t> pkt, PacketView& v) {
  const uint8_t* p = pkt.data();
  if (v.proto == kProtoTcp) {
    if (v.length < v.l4 + 20) return ParseStatus::Malformed;
    size_t off = size_t(p[v.l4 + 12] >> 4) * 4;
    if (off < 20 || v.l4 + off > v.length) return ParseStatus::Malformed;
    v.sport = Get16(p + v.l4);
    v.dport = Get16(p + v.l4 + 2);
    v.seq = Get32(p + v.l4 + 4);
    v.ack = Get32(p + v.l4 + 8);
    v.flags = p[v.l4 + 13];
    v.payload = v.l4 + off;
    return ParseStatus::Ok;
  }
  if (v.proto == kProtoUdp) {
    if (v.length < v.l4 + 8) return ParseStatus::Malformed;
    size_t ulen = Get16(p + v.l4 + 4);
    if (ulen < 8 || v.l4 + ulen > v.length) return ParseStatus::Malformed;
    v.sport = Get16(p + v.l4);
    v.dport = Get16(p + v.l4 + 2);
    v.length = v.l4 + ulen;  // bytes after the datagram (padding) are not its payload
    v.payload = v.l4 + 8;
    return ParseStatus::Ok;
  }
  return ParseStatus::OtherProto;
}

// The pseudo-header sum of RFC 9293 3.1 / RFC 8200 8.1.
uint32_t PseudoSum(const IpAddr& src, const IpAddr& dst, uint8_t proto, size_t l4len) {
  size_t n = AddrLen(src.v6);
  uint32_t s = SumBytes({src.bytes.data(), n});
  s = SumBytes({dst.bytes.data(), n}, s);
  s += proto;
  s += uint32_t(l4len >> 16) + uint32_t(l4len & 0xffff);
  return s;
}

// Writes an IP header for `l4len` bytes of `proto` and returns its length.
size_t PutIpHeader(uint8_t* p, const IpAddr& src, const IpAddr& dst, uint8_t proto, size_t l4len) {
  if (src.v6) {
    std::memset(p, 0, 40);
    p[0] = 0x60;
    Put16(p + 4, uint16_t(l4len));
    p[6] = proto;
    p[7] = 64;
    std::memcpy(p + 8, src.bytes.data(), 16);
    std::memcpy(p + 24, dst.bytes.data(), 16);
    return 40;
  }
  std::memset(p, 0, 20);
  p[0] = 0x45;
  Put16(p + 2, uint16_t(20 + l4len));
  p[8] = 64;
  p[9] = proto;
  std::memcpy(p + 12, src.bytes.data(), 4);
  std::memcpy(p + 16, dst.bytes.data(), 4);
  Put16(p + 10, uint16_t(~Fold(SumBytes({p, 20}))));
  return 20;
}

}  // namespace

uint32_t SumBytes(std::span<const uint8_t> bytes, uint32_t sum) {
  uint64_t s = sum;
  size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) s += uint32_t(bytes[i] << 8 | bytes[i + 1]);
  if (i < bytes.size()) s += uint32_t(bytes[i]) << 8;
  while (s >> 32) s = (s & 0xffffffff) + (s >> 32);
  return uint32_t(s);
}

uint16_t Fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(sum);
}

ParseStatus ParsePacket(std::span<const uint8_t> pkt, PacketView& v) {
  v = PacketView{};
  if (pkt.empty()) return ParseStatus::Malformed;
  const uint8_t* p = pkt.data();
  uint8_t version = p[0] >> 4;
  if (version == 4) {
    if (pkt.size() < 20) return ParseStatus::Malformed;
    size_t ihl = size_t(p[0] & 0x0f) * 4;
    size_t total = Get16(p + 2);
    if (ihl < 20 || total < ihl || total > pkt.size()) return ParseStatus::Malformed;
    v.length = total;
    v.src = AddrAt(p + 12, false);
    v.dst = AddrAt(p + 16, false);
    uint16_t frag = Get16(p + 6);
    if ((frag & 0x2000) != 0 || (frag & 0x1fff) != 0) return ParseStatus::Fragment;
    v.proto = p[9];
    v.l4 = ihl;
    return ParseTransport(pkt, v);
  }
  if (version == 6) {
    if (pkt.size() < 40) return ParseStatus::Malformed;
    size_t total = 40 + size_t(Get16(p + 4));
    if (total > pkt.size()) return ParseStatus::Malformed;  // a zero length (jumbogram) is not taken either
    v.v6 = true;
    v.length = total;
    v.src = AddrAt(p + 8, true);
    v.dst = AddrAt(p + 24, true);
    uint8_t next = p[6];
    size_t off = 40;
    for (int i = 0;; i++) {
      if (next == kFragment) return ParseStatus::Fragment;
      if (next != kHopByHop && next != kRouting && next != kDestOpts) break;
      if (i == kMaxExtensionHeaders || off + 8 > total) return ParseStatus::Malformed;
      next = p[off];
      off += (size_t(p[off + 1]) + 1) * 8;
      if (off > total) return ParseStatus::Malformed;
    }
    v.proto = next;
    v.l4 = off;
    return ParseTransport(pkt, v);
  }
  return ParseStatus::Malformed;
}

void Rewrite(std::span<uint8_t> pkt, PacketView& v, const IpAddr& src, uint16_t sport, const IpAddr& dst,
             uint16_t dport, bool partial) {
  uint8_t* p = pkt.data();
  const size_t n = AddrLen(v.v6);
  uint8_t* srcAt = p + (v.v6 ? 8 : 12);
  uint8_t* dstAt = srcAt + n;
  uint8_t* csum = p + v.l4 + (v.proto == kProtoTcp ? 16 : 6);
  uint16_t old = Get16(csum);
  // RFC 1624 eqn. 3: HC' = ~(~HC + ~m + m'). A partial checksum holds the
  // pseudo-header sum itself, not its complement, and no port.
  uint32_t sum = partial ? old : uint16_t(~old);
  auto change = [&sum](const uint8_t* from, const uint8_t* to, size_t len) {
    for (size_t i = 0; i < len; i += 2) sum += uint16_t(~Get16(from + i)) + uint32_t(Get16(to + i));
  };
  change(srcAt, src.bytes.data(), n);
  change(dstAt, dst.bytes.data(), n);
  uint8_t ports[4];
  Put16(ports, sport);
  Put16(ports + 2, dport);
  if (!partial) change(p + v.l4, ports, 4);
  bool noUdpChecksum = v.proto == kProtoUdp && !v.v6 && old == 0 && !partial;
  if (!noUdpChecksum) {
    uint16_t c = partial ? Fold(sum) : uint16_t(~Fold(sum));
    if (v.proto == kProtoUdp && !partial && c == 0) c = 0xffff;  // 0 would mean "no checksum"
    Put16(csum, c);
  }
  std::memcpy(srcAt, src.bytes.data(), n);
  std::memcpy(dstAt, dst.bytes.data(), n);
  std::memcpy(p + v.l4, ports, 4);
  if (!v.v6) {
    Put16(p + 10, 0);
    Put16(p + 10, uint16_t(~Fold(SumBytes({p, v.l4}))));
  }
  v.src = src;
  v.dst = dst;
  v.sport = sport;
  v.dport = dport;
}

size_t BuildUdp(std::span<uint8_t> out, const IpAddr& src, uint16_t sport, const IpAddr& dst, uint16_t dport,
                std::span<const uint8_t> payload) {
  if (src.v6 != dst.v6) return 0;
  size_t ip = src.v6 ? 40 : 20;
  size_t ulen = 8 + payload.size();
  if (ulen > 65535 || (!src.v6 && ip + ulen > 65535) || ip + ulen > out.size()) return 0;
  uint8_t* p = out.data();
  PutIpHeader(p, src, dst, kProtoUdp, ulen);
  uint8_t* u = p + ip;
  Put16(u, sport);
  Put16(u + 2, dport);
  Put16(u + 4, uint16_t(ulen));
  Put16(u + 6, 0);
  std::memcpy(u + 8, payload.data(), payload.size());
  uint16_t c = uint16_t(~Fold(SumBytes({u, ulen}, PseudoSum(src, dst, kProtoUdp, ulen))));
  Put16(u + 6, c == 0 ? 0xffff : c);
  return ip + ulen;
}

size_t BuildTcpReset(std::span<uint8_t> out, const PacketView& to) {
  if (to.proto != kProtoTcp || (to.flags & kRst) != 0) return 0;
  size_t ip = to.v6 ? 40 : 20;
  if (out.size() < ip + 20) return 0;
  uint8_t* p = out.data();
  PutIpHeader(p, to.dst, to.src, kProtoTcp, 20);
  uint8_t* t = p + ip;
  std::memset(t, 0, 20);
  Put16(t, to.dport);
  Put16(t + 2, to.sport);
  if (to.flags & kAck) {
    Put32(t + 4, to.ack);
    t[13] = kRst;
  } else {
    uint32_t len = uint32_t(to.payloadLength()) + ((to.flags & kSyn) ? 1 : 0) + ((to.flags & kFin) ? 1 : 0);
    Put32(t + 8, to.seq + len);
    t[13] = kRst | kAck;
  }
  t[12] = 5 << 4;
  Put16(t + 16, uint16_t(~Fold(SumBytes({t, 20}, PseudoSum(to.dst, to.src, kProtoTcp, 20)))));
  return ip + 20;
}

VnetHeader VnetHeader::Read(const uint8_t* p) {
  VnetHeader h;
  h.flags = p[0];
  h.gsoType = p[1];
  std::memcpy(&h.hdrLen, p + 2, 2);
  std::memcpy(&h.gsoSize, p + 4, 2);
  std::memcpy(&h.csumStart, p + 6, 2);
  std::memcpy(&h.csumOffset, p + 8, 2);
  return h;
}

void VnetHeader::write(uint8_t* p) const {
  p[0] = flags;
  p[1] = gsoType;
  std::memcpy(p + 2, &hdrLen, 2);
  std::memcpy(p + 4, &gsoSize, 2);
  std::memcpy(p + 6, &csumStart, 2);
  std::memcpy(p + 8, &csumOffset, 2);
}

}  // namespace velkin::proxy::tun
