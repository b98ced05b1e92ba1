/*
 * Sets up routes and policy rules over netlink for IPv4 and IPv6. Nothing records what was added:
 * removal goes by priority range and table, so teardown, the failure path and CleanupStale, which
 * has no Routing object, share the same two steps. Routing and the kill switch use separate
 * priority ranges, so ending one leaves the other in force.
 */
#include <sys/socket.h>

#include <set>

#include "base/format.h"
#include "proxy/tun/device.h"
#include "proxy/tun/netlink_linux.h"
#include "proxy/tun/routing.h"

namespace velkin::proxy::tun {
namespace {

constexpr uint32_t kMainTable = 254;  // RT_TABLE_MAIN
constexpr int kFamilies[] = {AF_INET, AF_INET6};

int FamilyOf(const Prefix& p) { return p.addr.v6 ? AF_INET6 : AF_INET; }

// Covers priorities first to first + count - 1 in both families and goes on after a failure, so
// one rule that cannot be deleted does not keep the rest; the first error is returned.
Err RemoveRules(uint32_t first, uint32_t count) {
  Err first_err;
  for (int f : kFamilies)
    for (uint32_t p = first; p < first + count; p++)
      if (Err e = netlink::DeleteRules(f, p); e && !first_err) first_err = e;
  return first_err;
}

// Rules that let the core's bound sockets and the host's own links pass.
Err AddPassRules(int family, uint32_t boundAt, uint32_t linksAt, const std::string& physical) {
  if (!physical.empty()) {
    if (Err e = netlink::AddRule({family, boundAt, kMainTable, false, -1, physical})) return e;
  }
  // The 0 makes the lookup ignore routes of prefix length 0, the defaults; with -1 nothing is
  // ignored.
  return netlink::AddRule({family, linksAt, kMainTable, false, 0, ""});
}

}  // namespace

Err ConfigureInterface(const std::string& name, int mtu, const std::vector<Prefix>& addresses) {
  if (!ValidInterfaceName(name)) return base::Errorf("tun: not an interface name: %q", name);
  if (Err e = netlink::SetLinkUp(name, mtu)) return e;
  for (const auto& a : addresses)
    if (Err e = netlink::AddAddress(name, a)) return e;
  return nullptr;
}

Result<std::unique_ptr<Routing>> Routing::Setup(const RoutePlan& plan) {
  if (!ValidInterfaceName(plan.interface)) return base::Errorf("routing: not an interface name: %q", plan.interface);
  if (!plan.outboundsInterface.empty() && !ValidInterfaceName(plan.outboundsInterface))
    return base::Errorf("routing: not an interface name: %q", plan.outboundsInterface);
  std::unique_ptr<Routing> r(new Routing(plan));
  std::set<int> families;
  for (const auto& p : plan.routes) families.insert(FamilyOf(p));
  auto fail = [&](Err e) -> Result<std::unique_ptr<Routing>> {
    r->teardown();
    return base::Errorf("routing: %w", e);
  };
  for (const auto& p : plan.routes)
    if (Err e = netlink::AddRoute({p, plan.interface, kTable})) return fail(e);
  // The routes are in place before these rules look at their table. A family without routes gets
  // no rules and keeps the system's routing.
  for (int f : families) {
    if (Err e = AddPassRules(f, kPriority, kPriority + 2, plan.outboundsInterface)) return fail(e);
    if (Err e = netlink::AddRule({f, kPriority + 1, kTable, false, 0, ""})) return fail(e);
    if (Err e = netlink::AddRule({f, kPriority + 3, kTable, false, -1, ""})) return fail(e);
  }
  return r;
}

Routing::~Routing() { teardown(); }

Err Routing::teardown() {
  if (down_) return nullptr;
  // Set first, so the destructor after an explicit teardown or a failed Setup does nothing more.
  down_ = true;
  Err e = RemoveRules(kPriority, 4);
  for (int f : kFamilies)
    if (Err fe = netlink::FlushTable(f, kTable); fe && !e) e = fe;
  return e;
}

Err CleanupStale() {
  Err e = RemoveRules(kPriority, 4);
  if (Err k = RemoveRules(kKillSwitchPriority, 3); k && !e) e = k;
  for (int f : kFamilies)
    if (Err fe = netlink::FlushTable(f, kTable); fe && !e) e = fe;
  return e;
}

Err EngageKillSwitch(const std::string& physical) {
  if (!physical.empty() && !ValidInterfaceName(physical))
    return base::Errorf("kill switch: not an interface name: %q", physical);
  for (int f : kFamilies) {
    // The pass rules come before the blackhole, so the core's bound sockets are not cut off while
    // the switch is being engaged.
    Err e = AddPassRules(f, kKillSwitchPriority, kKillSwitchPriority + 1, physical);
    if (!e) e = netlink::AddRule({f, kKillSwitchPriority + 2, 0, true, -1, ""});
    if (e) {
      ReleaseKillSwitch();
      return base::Errorf("kill switch: %w", e);
    }
  }
  return nullptr;
}

Err ReleaseKillSwitch() { return RemoveRules(kKillSwitchPriority, 3); }

}  // namespace velkin::proxy::tun
