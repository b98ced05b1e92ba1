// The system's side of a TUN interface: its addresses and MTU, the routes that
// send traffic into it, and the kill switch.
//
// Linux (rtnetlink, no child processes): the routes go into a table of their
// own (kTable) that policy rules consult, so they never replace the system's
// routes and are removed by priority and table alone:
//
//   kPriority + 0  sockets bound to the physical interface -> main table
//                  (the core's own connections: they never loop into the TUN)
//   kPriority + 1  lookup kTable, except its default routes  (explicit routes,
//                  such as the resolvers', win over the host's own)
//   kPriority + 2  lookup main, except its default routes    (the host's links
//                  and LAN stay reachable)
//   kPriority + 3  lookup kTable                             (everything else)
//
// per address family that has routes. The kill switch adds rules after these
// (kKillSwitchPriority): bound sockets and the host's own links as above, then
// a blackhole for everything else. While the TUN is up its rules catch the
// traffic first; once the TUN is gone (the core stopped, restarted or crashed
// while the user still wants the tunnel) the blackhole does, so nothing leaves
// by the physical interface until the kill switch is released.
//
// macOS (route(8) and ifconfig(8)): routes into the utun interface, a default
// route given as four /2 routes; the kill switch is two /1 blackhole routes
// per family, which the /2 routes beat while they exist. Sockets bound with
// IP_BOUND_IF follow their interface's scoped routes and pass both.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "proxy/address.h"

namespace velkin::proxy::tun {

using base::Err;
using base::Result;

inline constexpr uint32_t kTable = 7617;
inline constexpr uint32_t kPriority = 7600;
inline constexpr uint32_t kKillSwitchPriority = 7610;

// Gives the interface its addresses and MTU and brings it up.
Err ConfigureInterface(const std::string& name, int mtu, const std::vector<Prefix>& addresses);

struct RoutePlan {
  std::string interface;            // the TUN interface
  std::vector<Prefix> routes;       // destinations sent into it
  std::string outboundsInterface;   // the physical interface; empty: none named
};

// The routes of one TUN interface while they are set.
class Routing {
 public:
  // Installs the plan; on failure nothing of it stays.
  static Result<std::unique_ptr<Routing>> Setup(const RoutePlan& plan);
  ~Routing();
  Routing(const Routing&) = delete;
  Routing& operator=(const Routing&) = delete;
  // Removes what Setup installed; idempotent. The destructor calls it.
  Err teardown();
  const RoutePlan& plan() const { return plan_; }

 private:
  explicit Routing(RoutePlan plan) : plan_(std::move(plan)) {}
  RoutePlan plan_;
  bool down_ = false;
};

// Removes every rule, route and kill switch that a run of this program left
// behind (a crash skips the teardown). The daemon calls it when it starts.
Err CleanupStale();

// The kill switch: while engaged, traffic that the TUN's routes would carry is
// dropped when the TUN is not there, instead of leaving by the physical
// interface (named so that the core's own sockets, bound to it, still pass).
// It outlives the proxy core; only Release (the user's "disconnect") or
// CleanupStale ends it.
Err EngageKillSwitch(const std::string& physicalInterface);
Err ReleaseKillSwitch();

}  // namespace velkin::proxy::tun
