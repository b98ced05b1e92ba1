// Addresses the core routes on: IP literals, destinations (a domain or an IP,
// a port, a network) and address sets built from CIDR ranges.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkin::proxy {

enum class Network : uint8_t { Tcp = 1, Udp = 2 };

// An IPv4 or IPv6 address. IPv4 is kept apart from IPv4-mapped IPv6 so that
// "::/0" never matches an IPv4 destination.
struct IpAddr {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4 uses the first 4

  static std::optional<IpAddr> Parse(std::string_view text);  // "1.2.3.4", "::1", "[::1]"
  static IpAddr V4(uint32_t hostOrder);
  uint32_t v4Value() const;  // host order; only for !v6
  // An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as plain IPv4; others unchanged.
  IpAddr unmapped() const;
  std::string String() const;
  bool operator==(const IpAddr&) const = default;
};

// Where a connection goes: a domain name or an IP, and a port.
struct Destination {
  std::string domain;          // lower case; empty when the destination is an IP
  std::optional<IpAddr> ip;    // set when the destination is an IP
  uint16_t port = 0;
  Network network = Network::Tcp;

  // "host" is taken as an IP literal when it parses as one, else as a domain.
  static Destination Make(std::string_view host, uint16_t port, Network net = Network::Tcp);
  bool isDomain() const { return !ip.has_value(); }
  std::string host() const { return ip ? ip->String() : domain; }
  // "host:port", IPv6 in brackets.
  std::string String() const;
};

// An address range in CIDR notation ("10.0.0.0/8", "::/0").
struct Prefix {
  IpAddr addr;  // with the bits past the prefix cleared
  int bits = 0;
  // Only the form address "/" length; the host bits are cleared.
  static std::optional<Prefix> Parse(std::string_view text);
  std::string String() const;
  bool operator==(const Prefix&) const = default;
};

// A set of addresses given as CIDR ranges or single addresses, kept as sorted,
// merged intervals so that a lookup is a binary search whatever the size.
class IpSet {
 public:
  // Adds "10.0.0.0/8", "::/0" or "1.2.3.4"; false when the text is neither.
  bool add(std::string_view cidr);
  void add(const IpAddr& base, int prefix);
  // Merges the intervals; call after the last add and before contains.
  void finish();
  bool contains(const IpAddr& ip) const;
  bool empty() const { return v4_.empty() && v6_.empty(); }

 private:
  __extension__ typedef unsigned __int128 U128;
  struct R4 { uint32_t lo, hi; };
  struct R6 { U128 lo, hi; };
  std::vector<R4> v4_;
  std::vector<R6> v6_;
};

}  // namespace velkin::proxy
