/*
 * Builds ifconfig and route command lines as plain data, then runs them one after another. The
 * three builders execute nothing and keep no state, so the caller decides the order and hands each
 * list to Run. For routes, adding and deleting share one builder, which keeps the arguments of a
 * teardown matching those of its setup.
 */
#include "proxy/tun/mac_commands.h"

#include <algorithm>
#include <chrono>

#include "base/format.h"
#include "base/process.h"

namespace velkin::proxy::tun::mac {
namespace {

std::string Mask4(int bits) {
  // Shifting a 32-bit value by 32 is undefined, so zero bits is a case of its own; 30 bits shift
  // by 2 and give 255.255.255.252.
  uint32_t m = bits == 0 ? 0 : ~uint32_t(0) << (32 - bits);
  return IpAddr::V4(m).String();
}

// The range's next address after `a` (the utun interface's peer).
IpAddr Next(IpAddr a) {
  for (int i = a.v6 ? 15 : 3; i >= 0; i--)
    if (++a.bytes[size_t(i)] != 0) break;
  return a;
}

// A default route as four quarters; other ranges as they are.
std::vector<Prefix> Split(const Prefix& p) {
  if (p.bits != 0) return {p};
  std::vector<Prefix> out;
  for (uint8_t q = 0; q < 4; q++) {
    Prefix part = p;
    part.bits = 2;
    // The quarter's number fills the top two bits: 0, 64, 128 and 192, or ::, 4000::, 8000:: and
    // c000:: for IPv6.
    part.addr.bytes[0] = uint8_t(q << 6);
    out.push_back(part);
  }
  return out;
}

}  // namespace

std::vector<Command> InterfaceCommands(const Tools& t, const std::string& name, int mtu,
                                       const std::vector<Prefix>& addresses) {
  std::vector<Command> out;
  for (const auto& a : addresses) {
    if (a.addr.v6) {
      out.push_back({t.ifconfig, name, "inet6", a.addr.String(), "prefixlen", std::to_string(a.bits)});
    } else {
      out.push_back({t.ifconfig, name, "inet", a.addr.String(), Next(a.addr).String(), "netmask", Mask4(a.bits)});
    }
  }
  out.push_back({t.ifconfig, name, "mtu", std::to_string(mtu), "up"});
  return out;
}

std::vector<Command> RouteCommands(const Tools& t, const std::string& name, const std::vector<Prefix>& routes,
                                   bool add) {
  std::vector<Command> out;
  for (const auto& r : routes)
    for (const auto& p : Split(r))
      out.push_back({t.route, "-n", add ? "add" : "delete", p.addr.v6 ? "-inet6" : "-net", p.String(), "-interface", name});
  if (!add) std::reverse(out.begin(), out.end());
  return out;
}

std::vector<Command> KillSwitchCommands(const Tools& t, bool add) {
  const char* verb = add ? "add" : "delete";
  return {
      {t.route, "-n", verb, "-net", "0.0.0.0/1", "127.0.0.1", "-blackhole"},
      {t.route, "-n", verb, "-net", "128.0.0.0/1", "127.0.0.1", "-blackhole"},
      {t.route, "-n", verb, "-inet6", "::/1", "::1", "-blackhole"},
      {t.route, "-n", verb, "-inet6", "8000::/1", "::1", "-blackhole"},
  };
}

base::Err Run(const std::vector<Command>& commands, bool stopAtError) {
  base::Err first;
  for (const auto& c : commands) {
    std::string out;
    // Merged stderr lands in `out`, so the tool's own message can join the error text below.
    base::Err e = base::RunTool({.argv = c, .timeout = std::chrono::seconds(10), .mergeStderr = true}, &out);
    if (!e) continue;
    std::string line = c[0];
    for (size_t i = 1; i < c.size(); i++) line += " " + c[i];
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    e = base::Errorf("%s: %w%s", line, e, out.empty() ? "" : " (" + out + ")");
    if (stopAtError) return e;
    // Later failures are dropped, but the commands after them still run.
    if (!first) first = e;
  }
  return first;
}

}  // namespace velkin::proxy::tun::mac
