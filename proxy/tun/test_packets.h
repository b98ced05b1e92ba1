// Packets for the TUN inbound's tests, built field by field, and a checksum
// check written out plainly (RFC 1071) against which the library is compared.
#pragma once

#include <cstdint>
#include <vector>

#include "proxy/tun/packet.h"

namespace velkin::proxy::tun::testpackets {

using Bytes = std::vector<uint8_t>;

inline IpAddr Ip(const char* s) { return *IpAddr::Parse(s); }

// The checksum as RFC 1071 defines it, written out plainly here so that the
// library's incremental updates are checked against a sum taken from scratch.
inline uint16_t Reference(const Bytes& data) {
  uint32_t sum = 0;
  for (size_t i = 0; i < data.size(); i += 2) sum += uint32_t(data[i] << 8 | (i + 1 < data.size() ? data[i + 1] : 0));
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(~sum);
}

// Whether the packet's transport checksum verifies (the sum over pseudo-header
// and segment is 0xffff, so its complement is 0).
inline bool TransportChecksumOk(const Bytes& pkt) {
  PacketView v;
  if (ParsePacket(pkt, v) != ParseStatus::Ok) return false;
  Bytes pseudo;
  size_t n = v.v6 ? 16 : 4;
  pseudo.insert(pseudo.end(), v.src.bytes.begin(), v.src.bytes.begin() + long(n));
  pseudo.insert(pseudo.end(), v.dst.bytes.begin(), v.dst.bytes.begin() + long(n));
  size_t len = v.length - v.l4;
  pseudo.insert(pseudo.end(), {0, uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len), 0, 0, 0, v.proto});
  pseudo.insert(pseudo.end(), pkt.begin() + long(v.l4), pkt.begin() + long(v.length));
  return Reference(pseudo) == 0;
}

inline bool Ipv4HeaderOk(const Bytes& pkt) { return Reference(Bytes(pkt.begin(), pkt.begin() + 20)) == 0; }

// A TCP segment built field by field (checksum from the reference sum).
inline Bytes Tcp(const char* src, uint16_t sport, const char* dst, uint16_t dport, uint8_t flags, uint32_t seq = 1000,
          uint32_t ack = 0, Bytes payload = {}) {
  IpAddr s = Ip(src), d = Ip(dst);
  size_t ip = s.v6 ? 40 : 20;
  Bytes p(ip + 20 + payload.size(), 0);
  size_t tl = 20 + payload.size();
  if (s.v6) {
    p[0] = 0x60;
    p[4] = uint8_t(tl >> 8);
    p[5] = uint8_t(tl);
    p[6] = kProtoTcp;
    p[7] = 64;
    std::copy(s.bytes.begin(), s.bytes.end(), p.begin() + 8);
    std::copy(d.bytes.begin(), d.bytes.end(), p.begin() + 24);
  } else {
    p[0] = 0x45;
    p[2] = uint8_t((ip + tl) >> 8);
    p[3] = uint8_t(ip + tl);
    p[8] = 64;
    p[9] = kProtoTcp;
    std::copy(s.bytes.begin(), s.bytes.begin() + 4, p.begin() + 12);
    std::copy(d.bytes.begin(), d.bytes.begin() + 4, p.begin() + 16);
    uint16_t c = Reference(Bytes(p.begin(), p.begin() + 20));
    p[10] = uint8_t(c >> 8);
    p[11] = uint8_t(c);
  }
  uint8_t* t = p.data() + ip;
  t[0] = uint8_t(sport >> 8), t[1] = uint8_t(sport), t[2] = uint8_t(dport >> 8), t[3] = uint8_t(dport);
  for (int i = 0; i < 4; i++) t[4 + i] = uint8_t(seq >> (24 - 8 * i)), t[8 + i] = uint8_t(ack >> (24 - 8 * i));
  t[12] = 5 << 4;
  t[13] = flags;
  t[14] = 0xff;
  std::copy(payload.begin(), payload.end(), p.begin() + long(ip + 20));
  Bytes pseudo;
  size_t n = s.v6 ? 16 : 4;
  pseudo.insert(pseudo.end(), s.bytes.begin(), s.bytes.begin() + long(n));
  pseudo.insert(pseudo.end(), d.bytes.begin(), d.bytes.begin() + long(n));
  pseudo.insert(pseudo.end(), {0, 0, uint8_t(tl >> 8), uint8_t(tl), 0, 0, 0, kProtoTcp});
  pseudo.insert(pseudo.end(), p.begin() + long(ip), p.end());
  uint16_t c = Reference(pseudo);
  t[16] = uint8_t(c >> 8);
  t[17] = uint8_t(c);
  return p;
}

inline Bytes Udp(const char* src, uint16_t sport, const char* dst, uint16_t dport, Bytes payload) {
  Bytes out(70000);
  size_t n = BuildUdp(out, Ip(src), sport, Ip(dst), dport, payload);
  out.resize(n);
  return out;
}

}  // namespace velkin::proxy::tun::testpackets
