/*
 * Encodes and decodes SOCKS5 messages as plain byte vectors and keeps no state between calls.
 * ParseAddress and AppendAddress are two halves of one format, and the requests, replies and UDP
 * headers put three bytes in front and leave the rest to them. A stream reader can call the parser
 * again with more bytes after NeedMore, while the UDP variant turns a short input into Bad.
 */
#include "proxy/socks5.h"

#include <cstring>

namespace velkin::proxy::socks5 {

// Works out the full length from the type byte, and for a name from its length byte, before it
// reads further, so no index passes the end. r starts out as Bad, so a bare return refuses the
// input.
AddrParse ParseAddress(std::span<const uint8_t> in) {
  AddrParse r;
  if (in.empty()) {
    r.status = AddrParse::NeedMore;
    return r;
  }
  size_t need = 0;
  switch (in[0]) {
    case kAtypV4: need = 1 + 4 + 2; break;
    case kAtypV6: need = 1 + 16 + 2; break;
    case kAtypDomain:
      if (in.size() < 2) {
        r.status = AddrParse::NeedMore;
        return r;
      }
      if (in[1] == 0) return r;  // an empty name
      // Type and length bytes, the name, the port: an 11-byte name needs 2 + 11 + 2 = 15.
      need = 2 + in[1] + 2;
      break;
    default: return r;
  }
  if (in.size() < need) {
    r.status = AddrParse::NeedMore;
    r.want = need;
    return r;
  }
  // High byte first: 0x01 0xbb is port 443.
  uint16_t port = uint16_t(in[need - 2] << 8 | in[need - 1]);
  if (in[0] == kAtypDomain) {
    std::string name(reinterpret_cast<const char*>(in.data() + 2), in[1]);
    for (char c : name)
      if (c == 0 || c == '/' || c == ' ') return r;  // not a host name
    r.dest = Destination::Make(name, port);
  } else {
    IpAddr ip;
    ip.v6 = in[0] == kAtypV6;
    std::memcpy(ip.bytes.data(), in.data() + 1, ip.v6 ? 16 : 4);
    r.dest.ip = ip.unmapped();
    r.dest.port = port;
  }
  r.status = AddrParse::Ok;
  r.used = need;
  return r;
}

void AppendAddress(std::vector<uint8_t>& out, const Destination& d) {
  if (d.ip && !d.ip->v6) {
    out.push_back(kAtypV4);
    out.insert(out.end(), d.ip->bytes.begin(), d.ip->bytes.begin() + 4);
  } else if (d.ip) {
    out.push_back(kAtypV6);
    out.insert(out.end(), d.ip->bytes.begin(), d.ip->bytes.end());
  } else {
    out.push_back(kAtypDomain);
    // The length goes out as one byte; without the clamp it would disagree with the number of
    // bytes after it.
    size_t n = std::min<size_t>(d.domain.size(), 255);
    out.push_back(uint8_t(n));
    out.insert(out.end(), d.domain.begin(), d.domain.begin() + long(n));
  }
  out.push_back(uint8_t(d.port >> 8));
  out.push_back(uint8_t(d.port));
}

std::vector<uint8_t> Greeting(bool withPassword) {
  if (withPassword) return {kVersion, 1, kMethodPassword};
  return {kVersion, 1, kMethodNone};
}

std::vector<uint8_t> PasswordRequest(const std::string& user, const std::string& pass) {
  // The leading 1 is the version of the sub-negotiation, not kVersion. Both strings must be at
  // most 255 bytes long.
  std::vector<uint8_t> out{1, uint8_t(user.size())};
  out.insert(out.end(), user.begin(), user.end());
  out.push_back(uint8_t(pass.size()));
  out.insert(out.end(), pass.begin(), pass.end());
  return out;
}

std::vector<uint8_t> Request(uint8_t cmd, const Destination& d) {
  std::vector<uint8_t> out{kVersion, cmd, 0};
  AppendAddress(out, d);
  return out;
}

std::vector<uint8_t> MakeReply(uint8_t rep, const Destination& bound) {
  std::vector<uint8_t> out{kVersion, rep, 0};
  AppendAddress(out, bound);
  return out;
}

AddrParse ParseUdpHeader(std::span<const uint8_t> in) {
  if (in.size() < 4 || in[0] != 0 || in[1] != 0 || in[2] != 0) return AddrParse{};
  AddrParse r = ParseAddress(in.subspan(3));
  if (r.status != AddrParse::Ok) return AddrParse{};  // a datagram is complete or it is bad
  // Counted from the start of the datagram, so the payload begins at in[used]: 7 + 3 = 10 for
  // IPv4.
  r.used += 3;
  return r;
}

std::vector<uint8_t> UdpHeader(const Destination& d) {
  std::vector<uint8_t> out{0, 0, 0};
  AppendAddress(out, d);
  return out;
}

}  // namespace velkin::proxy::socks5
