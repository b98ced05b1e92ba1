// The daemon's configuration policy: whatever a client sends, the daemon runs
// full-device mode on a free TUN interface with routes for the system's
// resolvers, and nothing of the user's session (system proxy, proxy service
// list, a descriptor handed in by the app). What the client may still choose
// and the root daemon would act on (interface names, address ranges, ports) is
// checked.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/cmd/velkin-helper/flags.h"
#include "engine/core/config.h"

namespace velkin::helper {

// The first of utun9 … utun63 that is not among `names`; "utun99" when all are.
std::string freeUtun(const std::vector<std::string>& names);
// The names of the system's network interfaces.
std::vector<std::string> interfaceNames();

// "a.b.c.d/32" for every line "nameserver a.b.c.d" (exactly two fields) of a
// resolv.conf text whose address is IPv4 and not loopback, in the file's order.
std::vector<std::string> resolverRoutes(std::string_view resolvConf);
// The routes of /etc/resolv.conf; none when it cannot be read.
std::vector<std::string> resolverRoutes();

// What the policy takes from the system.
struct PolicyInputs {
  std::vector<std::string> interfaces;  // for freeUtun
  std::vector<std::string> resolverRoutes;
};

// Applies the policy to one start configuration; an error refuses the start.
base::Err ApplyPolicy(core::Config& cfg, const Flags& flags, const PolicyInputs& in);

}  // namespace velkin::helper
