// The macOS per-socket interface options and the order in which they are set.
// Kept apart from the system call so the rule is tested on every platform.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/error.h"

namespace velkin::netbind {

struct SockOpt {
  int level;
  int name;
  bool operator==(const SockOpt&) const = default;
};
inline constexpr SockOpt kIpBoundIf{0, 25};      // IPPROTO_IP, IP_BOUND_IF
inline constexpr SockOpt kIpv6BoundIf{41, 125};  // IPPROTO_IPV6, IPV6_BOUND_IF

// Sets one option to a 32-bit value; returns 0 or the errno of the failure.
using SetOption = std::function<int(SockOpt opt, uint32_t value)>;

// An IPv6-only network ("tcp6", "udp6") gets IPV6_BOUND_IF alone. Any other socket
// may be dual-stack: IPV6_BOUND_IF is tried (its failure ignored, an IPv4 socket
// refuses it), then IP_BOUND_IF decides.
base::Err applyBoundIf(std::string_view network, uint32_t index, const SetOption& set);

}  // namespace velkin::netbind
