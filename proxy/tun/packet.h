// IP packets as a TUN interface carries them (IPv4: RFC 791, IPv6: RFC 8200),
// with their TCP (RFC 9293) and UDP (RFC 768) headers: reading the fields the
// TUN inbound routes on, rewriting addresses and ports with the checksums
// updated incrementally (RFC 1624), and building the few packets the inbound
// writes itself (UDP answers, TCP resets).
//
// Every function here works on bytes alone (no I/O), so the parser can be fed
// anything; nothing reads past the span it is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "proxy/address.h"

namespace velkin::proxy::tun {

inline constexpr uint8_t kProtoTcp = 6;
inline constexpr uint8_t kProtoUdp = 17;

// TCP flags.
inline constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10;

enum class ParseStatus : uint8_t {
  Ok,
  Malformed,   // too short, a length that does not fit, a bad version or header length
  Fragment,    // an IPv4 fragment or an IPv6 packet with a fragment header
  OtherProto,  // neither TCP nor UDP (ICMP, an unknown next header, ...)
};

// The fields of one TCP or UDP packet. Offsets count from the packet's first byte.
struct PacketView {
  bool v6 = false;
  uint8_t proto = 0;        // kProtoTcp or kProtoUdp
  size_t l4 = 0;            // where the TCP/UDP header starts
  size_t length = 0;        // the IP packet's length as its header gives it (<= the bytes read)
  size_t payload = 0;       // where the TCP/UDP payload starts
  IpAddr src, dst;
  uint16_t sport = 0, dport = 0;
  uint8_t flags = 0;        // TCP only
  uint32_t seq = 0, ack = 0;  // TCP only
  size_t payloadLength() const { return length - payload; }
};

ParseStatus ParsePacket(std::span<const uint8_t> pkt, PacketView& out);

// The one's-complement sum of RFC 1071 over `bytes`, added to `sum` (not folded).
uint32_t SumBytes(std::span<const uint8_t> bytes, uint32_t sum = 0);
// Folds a sum to 16 bits (not complemented).
uint16_t Fold(uint32_t sum);

// Rewrites the source and destination of a packet that ParsePacket read (the
// new addresses must be of the packet's family). With `partial`, the TCP/UDP
// checksum field holds only the pseudo-header's sum, to be completed by the
// receiver (Linux's CHECKSUM_PARTIAL, which a TUN with offloads hands over):
// then only the addresses enter it, since the ports are summed later.
void Rewrite(std::span<uint8_t> pkt, PacketView& v, const IpAddr& src, uint16_t sport, const IpAddr& dst,
             uint16_t dport, bool partial);

// A UDP packet from `src`:`sport` to `dst`:`dport` carrying `payload`, with both
// checksums complete, written to `out`. Its length, or 0 when it does not fit
// (or is longer than an IP packet can be, or the families differ).
size_t BuildUdp(std::span<uint8_t> out, const IpAddr& src, uint16_t sport, const IpAddr& dst, uint16_t dport,
                std::span<const uint8_t> payload);

// The TCP reset that answers `to` (a packet ParsePacket read) as its
// destination would (RFC 9293 3.10.7.1): to a segment with ACK, a RST with
// that sequence number; otherwise RST|ACK acknowledging the segment. Its
// length, or 0 when `out` is too small or `to` is itself a reset.
size_t BuildTcpReset(std::span<uint8_t> out, const PacketView& to);

// The header that a Linux TUN opened with IFF_VNET_HDR puts before each packet
// (struct virtio_net_hdr, 10 bytes, host byte order).
struct VnetHeader {
  static constexpr size_t kSize = 10;
  static constexpr uint8_t kNeedsCsum = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM
  static constexpr uint8_t kGsoNone = 0, kGsoTcpV4 = 1, kGsoUdp = 3, kGsoTcpV6 = 4;
  uint8_t flags = 0;
  uint8_t gsoType = 0;
  uint16_t hdrLen = 0, gsoSize = 0, csumStart = 0, csumOffset = 0;

  static VnetHeader Read(const uint8_t* p);
  void write(uint8_t* p) const;
};

}  // namespace velkin::proxy::tun
