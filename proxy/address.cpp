/*
 * Parses and prints IP addresses, destinations and CIDR ranges, and answers whether an address is
 * in a set. Text goes through IpAddr::Parse, and IPv4-mapped IPv6 is turned into plain IPv4 both
 * when a set is filled from text and when it is asked, so the two spellings match. IpSet collects
 * intervals in add, and finish must sort and merge them before contains can search.
 */
#include "proxy/address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/format.h"

namespace velkin::proxy {

std::optional<IpAddr> IpAddr::Parse(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (text.empty() || text.size() > 64) return std::nullopt;
  // inet_pton needs a terminated string, which a view doesn't promise.
  std::string s(text);
  IpAddr a;
  // An IPv4 address fills 4 bytes and leaves the other 12 zero. The defaulted operator== compares
  // all 16, so they have to stay zero.
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) return a;
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
    a.v6 = true;
    return a;
  }
  return std::nullopt;
}

IpAddr IpAddr::V4(uint32_t v) {
  IpAddr a;
  a.bytes[0] = uint8_t(v >> 24);
  a.bytes[1] = uint8_t(v >> 16);
  a.bytes[2] = uint8_t(v >> 8);
  a.bytes[3] = uint8_t(v);
  return a;
}

uint32_t IpAddr::v4Value() const {
  return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
}

IpAddr IpAddr::unmapped() const {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (!v6 || std::memcmp(bytes.data(), kPrefix, 12) != 0) return *this;
  IpAddr a;
  std::memcpy(a.bytes.data(), bytes.data() + 12, 4);
  return a;
}

std::string IpAddr::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

static std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return out;
}

Destination Destination::Make(std::string_view host, uint16_t port, Network net) {
  Destination d;
  d.port = port;
  d.network = net;
  if (auto ip = IpAddr::Parse(host)) {
    d.ip = ip->unmapped();
  } else {
    d.domain = lower(host);
    // Drops one root dot, so "Example.COM." and "example.com" give the same domain.
    if (!d.domain.empty() && d.domain.back() == '.') d.domain.pop_back();
  }
  return d;
}

std::string Destination::String() const {
  if (ip && ip->v6) return base::Sprintf("[%s]:%d", ip->String(), port);
  return base::Sprintf("%s:%d", host(), port);
}

std::optional<Prefix> Prefix::Parse(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = IpAddr::Parse(text.substr(0, slash));
  auto b = text.substr(slash + 1);
  int bits = -1;
  auto [end, ec] = std::from_chars(b.data(), b.data() + b.size(), bits);
  if (!ip || b.empty() || b.size() > 3 || ec != std::errc() || end != b.data() + b.size()) return std::nullopt;
  if (bits < 0 || bits > (ip->v6 ? 128 : 32)) return std::nullopt;
  Prefix p{*ip, bits};
  for (int i = bits; i < (ip->v6 ? 128 : 32); i++) p.addr.bytes[size_t(i / 8)] &= uint8_t(~(0x80 >> (i % 8)));
  return p;
}

std::string Prefix::String() const { return base::Sprintf("%s/%d", addr.String(), bits); }

bool IpSet::add(std::string_view cidr) {
  int prefix = -1;
  auto slash = cidr.find('/');
  std::string_view addr = cidr.substr(0, slash);
  if (slash != std::string_view::npos) {
    auto p = cidr.substr(slash + 1);
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), prefix);
    if (p.empty() || ec != std::errc() || end != p.data() + p.size()) return false;
  }
  auto ip = IpAddr::Parse(addr);
  if (!ip) return false;
  // An IPv4-mapped range applies to IPv4 destinations.
  if (ip->v6 && !ip->unmapped().v6) {
    if (prefix >= 0 && prefix < 96) return false;
    prefix = prefix < 0 ? -1 : prefix - 96;
    *ip = ip->unmapped();
  }
  int max = ip->v6 ? 128 : 32;
  if (prefix < 0) prefix = max;
  if (prefix > max) return false;
  add(*ip, prefix);
  return true;
}

// The prefix must lie in 0..32 for IPv4 and 0..128 for IPv6, or the shifts are undefined. Nothing
// is merged yet, so duplicates simply add intervals.
void IpSet::add(const IpAddr& base, int prefix) {
  if (!base.v6) {
    uint32_t v = base.v4Value();
    uint32_t mask = prefix == 0 ? 0 : ~uint32_t(0) << (32 - prefix);
    v4_.push_back({v & mask, (v & mask) | ~mask});
    return;
  }
  U128 v = 0;
  for (uint8_t b : base.bytes) v = v << 8 | b;
  U128 mask = prefix == 0 ? U128(0) : ~U128(0) << (128 - prefix);
  v6_.push_back({v & mask, (v & mask) | ~mask});
}

template <class R>
static void merge(std::vector<R>& rs) {
  std::sort(rs.begin(), rs.end(), [](const R& a, const R& b) { return a.lo < b.lo; });
  std::vector<R> out;
  for (const R& r : rs) {
    // Touching intervals join too: 1..5 and 6..9 become 1..9. Subtracting from r.lo avoids the
    // overflow that hi + 1 would have at the top address; r.lo can't be 0 there, because the first
    // test would have held.
    if (!out.empty() && (r.lo <= out.back().hi || r.lo - 1 == out.back().hi)) {
      out.back().hi = std::max(out.back().hi, r.hi);
    } else {
      out.push_back(r);
    }
  }
  rs = std::move(out);
}

void IpSet::finish() {
  merge(v4_);
  merge(v6_);
}

template <class R, class V>
static bool find(const std::vector<R>& rs, V v) {
  // Finds the first interval that starts after v. The one before it is the sole candidate, since
  // merged intervals don't overlap; with 1..5 and 8..9, 6 stops at 8 and fails against 5.
  auto it = std::upper_bound(rs.begin(), rs.end(), v, [](V x, const R& r) { return x < r.lo; });
  return it != rs.begin() && v <= std::prev(it)->hi;
}

bool IpSet::contains(const IpAddr& ip0) const {
  IpAddr ip = ip0.unmapped();
  if (!ip.v6) return find(v4_, ip.v4Value());
  U128 v = 0;
  for (uint8_t b : ip.bytes) v = v << 8 | b;
  return find(v6_, v);
}

}  // namespace velkin::proxy
