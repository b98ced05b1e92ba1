/*
 * Applies the interface index through the given setter and turns the errno of a deciding call into
 * an error text.
 */
#include "engine/netbind/bound_if.h"

#include <cstring>

#include "base/format.h"

namespace velkin::netbind {

base::Err applyBoundIf(std::string_view network, uint32_t index, const SetOption& set) {
  // An empty name must not reach back(); it takes the dual-stack path.
  if (!network.empty() && network.back() == '6') {
    if (int e = set(kIpv6BoundIf, index)) return base::Errorf("setsockopt IPV6_BOUND_IF: %s", std::strerror(e));
    return nullptr;
  }
  (void)set(kIpv6BoundIf, index);
  if (int e = set(kIpBoundIf, index)) return base::Errorf("setsockopt IP_BOUND_IF: %s", std::strerror(e));
  return nullptr;
}

}  // namespace velkin::netbind
