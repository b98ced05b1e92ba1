// The macOS side of a TUN interface as tool invocations: ifconfig(8) for its
// addresses and MTU, route(8) for the routes into it and the kill switch.
// Built on every system so that the sequences run against the stand-ins of
// testing/fakemac; on macOS, routing_darwin.cpp runs them with the real tools.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "proxy/address.h"

namespace velkin::proxy::tun::mac {

using Command = std::vector<std::string>;  // an argument vector, argv[0] the tool's path

struct Tools {
  std::string route = "/sbin/route";
  std::string ifconfig = "/sbin/ifconfig";
};

// Addresses (IPv4 as a point-to-point pair with the range's second address),
// MTU and up.
std::vector<Command> InterfaceCommands(const Tools& t, const std::string& name, int mtu,
                                       const std::vector<Prefix>& addresses);
// Routes into the interface; a default route becomes four /2 routes, so that
// the system's own default route stays and the kill switch's /1 routes lose
// to them. `add` false gives the deletions, in reverse order.
std::vector<Command> RouteCommands(const Tools& t, const std::string& name, const std::vector<Prefix>& routes, bool add);
// The kill switch: /1 blackhole routes for both families.
std::vector<Command> KillSwitchCommands(const Tools& t, bool add);

// Runs each command; with `stopAtError` the first failure ends the run and is
// returned, otherwise every command runs and the first failure is returned.
base::Err Run(const std::vector<Command>& commands, bool stopAtError);

}  // namespace velkin::proxy::tun::mac
