// macOS: ifconfig(8) and route(8), as mac_commands.h spells them.
#include "base/format.h"
#include "proxy/config.h"
#include "proxy/tun/mac_commands.h"
#include "proxy/tun/routing.h"

namespace velkin::proxy::tun {

Err ConfigureInterface(const std::string& name, int mtu, const std::vector<Prefix>& addresses) {
  if (!ValidInterfaceName(name)) return base::Errorf("tun: not an interface name: %q", name);
  return mac::Run(mac::InterfaceCommands(mac::Tools{}, name, mtu, addresses), true);
}

Result<std::unique_ptr<Routing>> Routing::Setup(const RoutePlan& plan) {
  if (!ValidInterfaceName(plan.interface)) return base::Errorf("routing: not an interface name: %q", plan.interface);
  std::unique_ptr<Routing> r(new Routing(plan));
  // The core's sockets are bound to the physical interface (IP_BOUND_IF) and
  // follow its scoped routes, so nothing needs excluding here.
  if (Err e = mac::Run(mac::RouteCommands(mac::Tools{}, plan.interface, plan.routes, true), true)) {
    r->teardown();
    return base::Errorf("routing: %w", e);
  }
  return r;
}

Routing::~Routing() { teardown(); }

Err Routing::teardown() {
  if (down_) return nullptr;
  down_ = true;
  // Routes of an interface that is already gone are gone with it.
  (void)mac::Run(mac::RouteCommands(mac::Tools{}, plan_.interface, plan_.routes, false), false);
  return nullptr;
}

Err CleanupStale() {
  // A crashed run's utun interface and its routes went with its descriptor;
  // what can stay is the kill switch.
  (void)mac::Run(mac::KillSwitchCommands(mac::Tools{}, false), false);
  return nullptr;
}

Err EngageKillSwitch(const std::string& physical) {
  if (!physical.empty() && !ValidInterfaceName(physical))
    return base::Errorf("kill switch: not an interface name: %q", physical);
  if (Err e = mac::Run(mac::KillSwitchCommands(mac::Tools{}, true), true)) {
    ReleaseKillSwitch();
    return base::Errorf("kill switch: %w", e);
  }
  return nullptr;
}

Err ReleaseKillSwitch() {
  (void)mac::Run(mac::KillSwitchCommands(mac::Tools{}, false), false);
  return nullptr;
}

}  // namespace velkin::proxy::tun
