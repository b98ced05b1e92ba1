// Any bytes as packets read from a TUN interface: parsing, the translation
// table and the rewrites of both directions, and the packets built in answer.
// A rewrite of a packet whose checksum verified must leave one that verifies.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "proxy/tun/nat.h"
#include "proxy/tun/packet.h"

using namespace velkin::proxy;
using namespace velkin::proxy::tun;

namespace {

// Sums the pseudo header and the segment with its stored checksum included; a correct checksum
// brings the folded sum to 0xffff.
bool Verifies(const std::vector<uint8_t>& pkt, const PacketView& v) {
  size_t n = v.v6 ? 16 : 4;
  uint32_t s = SumBytes({v.src.bytes.data(), n});
  s = SumBytes({v.dst.bytes.data(), n}, s);
  size_t len = v.length - v.l4;
  s += v.proto + uint32_t(len >> 16) + uint32_t(len & 0xffff);
  s = SumBytes({pkt.data() + v.l4, len}, s);
  return Fold(s) == 0xffff;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The table survives between inputs, so a result can depend on packets seen earlier in the same
  // run.
  static TcpNat nat(TcpNat::Limits{64});
  auto now = TcpNat::Clock::now();
  std::vector<uint8_t> pkt(data, data + size);
  PacketView v;
  if (ParsePacket(pkt, v) != ParseStatus::Ok) return 0;
  // These are the bounds that the pointer arithmetic below relies on once parsing has succeeded.
  if (v.l4 > v.length || v.payload > v.length || v.length > pkt.size()) std::abort();
  uint8_t out[128];
  BuildTcpReset(out, v);
  std::vector<uint8_t> udp(70000);
  BuildUdp(udp, v.dst, v.dport, v.src, v.sport, {pkt.data() + v.payload, v.payloadLength()});
  // Over IPv4 a UDP checksum of zero (bytes 6 and 7 of the header) means none was sent, so such a
  // packet has nothing to preserve.
  bool checked = (v.proto == kProtoTcp || v.v6 || pkt[v.l4 + 6] != 0 || pkt[v.l4 + 7] != 0) && Verifies(pkt, v);
  IpAddr a = v.src, b = v.dst;
  a.bytes[a.v6 ? 15 : 3] ^= 0x5a;
  b.bytes[0] ^= 0xa5;
  if (v.proto == kProtoTcp) {
    // If the table gives no port, the packet stays unchanged and the checks at the end still
    // apply.
    if (auto port = nat.fromApp(Tuple{v.src, v.dst, v.sport, v.dport}, v.flags, now)) {
      Rewrite(pkt, v, a, *port, b, 4321, false);
      if (auto back = nat.fromListener(*port, v.flags, now)) Rewrite(pkt, v, back->dst, back->dport, back->src, back->sport, false);
    }
    nat.sweep(now);
  } else {
    Rewrite(pkt, v, a, uint16_t(v.sport + 1), b, uint16_t(v.dport ^ 0xffff), false);
  }
  PacketView after;
  if (ParsePacket(pkt, after) != ParseStatus::Ok) std::abort();
  if (checked && !Verifies(pkt, after)) std::abort();
  // Starts again from the untouched input to run the other mode of Rewrite. Its checksum is not
  // examined, so this step finds memory errors and crashes.
  std::vector<uint8_t> partial(data, data + size);
  PacketView p;
  ParsePacket(partial, p);
  Rewrite(partial, p, a, 1, b, 2, true);
  return 0;
}
