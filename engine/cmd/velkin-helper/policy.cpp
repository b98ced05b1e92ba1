/*
 * Rewrites a client's start configuration into one the root daemon accepts, and refuses values
 * that are malformed. The system's state is read by interfaceNames and resolverRoutes and reaches
 * ApplyPolicy as plain input, so the policy itself touches no system state. ApplyPolicy first
 * overwrites what the client may not choose, then checks what is left.
 */
#include "engine/cmd/velkin-helper/policy.h"

#include <net/if.h>

#include <algorithm>
#include <sstream>

#include "base/files.h"
#include "base/format.h"
#include "proxy/address.h"
#include "proxy/config.h"

namespace velkin::helper {

namespace {

constexpr const char* kResolvConf = "/etc/resolv.conf";
constexpr int kFirstUtun = 9;
constexpr int kLastUtun = 63;
constexpr int kPrivilegedPorts = 1024;

bool isRange(const std::string& s) { return proxy::Prefix::Parse(s).has_value(); }
// A bracketed form such as "[::1]" is refused even where Parse takes it. front() is reached only
// after a successful parse.
bool isAddress(const std::string& s) { return proxy::IpAddr::Parse(s).has_value() && s.front() != '['; }
bool isAddressOrRange(const std::string& s) { return isAddress(s) || isRange(s); }

// Stops at the first bad entry and names it; an empty list passes.
base::Err checkAll(const std::vector<std::string>& list, bool (*ok)(const std::string&), const char* what,
                   const char* want) {
  for (const auto& v : list) {
    if (!ok(v)) return base::Errorf("%s: %q is not %s", what, v, want);
  }
  return nullptr;
}

}  // namespace

std::string freeUtun(const std::vector<std::string>& names) {
  for (int n = kFirstUtun; n <= kLastUtun; ++n) {
    const std::string name = "utun" + std::to_string(n);
    if (std::find(names.begin(), names.end(), name) == names.end()) return name;
  }
  return "utun99";
}

std::vector<std::string> interfaceNames() {
  std::vector<std::string> out;
  if (struct if_nameindex* list = ::if_nameindex()) {
    for (struct if_nameindex* i = list; i->if_index != 0 && i->if_name; ++i) out.emplace_back(i->if_name);
    ::if_freenameindex(list);
  }
  return out;
}

std::vector<std::string> resolverRoutes(std::string_view text) {
  std::vector<std::string> routes;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::vector<std::string> fields;
    for (std::string w; words >> w;) fields.push_back(w);
    if (fields.size() != 2 || fields[0] != "nameserver") continue;
    auto ip = proxy::IpAddr::Parse(fields[1]);
    if (!ip || fields[1].front() == '[') continue;
    const proxy::IpAddr v4 = ip->unmapped();
    if (v4.v6 || v4.bytes[0] == 127) continue;
    routes.push_back(v4.String() + "/32");
  }
  return routes;
}

std::vector<std::string> resolverRoutes() {
  auto text = base::ReadFile(kResolvConf);
  return text.ok() ? resolverRoutes(*text) : std::vector<std::string>{};
}

base::Err ApplyPolicy(core::Config& cfg, const Flags& flags, const PolicyInputs& in) {
  // These fields are set before any check, so after an error cfg is already partly rewritten and
  // must not be used.
  cfg.GeoDir = flags.geo;
  cfg.StateDir = flags.state;
  cfg.SystemProxy = false;
  cfg.ProxyServices.clear();
  cfg.TunFD = 0;

  xcfg::Settings& net = cfg.Net;
  // With "-allow-proxy" (tests) a request for another mode keeps it.
  if (!flags.allowProxy) net.Mode = xcfg::kModeTun;
  if (net.Mode == xcfg::kModeTun) {
    net.TunAutoRoute = true;
    // The client's name is replaced, never checked: with utun0 to utun10 in use the result is
    // "utun11".
    net.TunName = freeUtun(in.interfaces);
    net.TunExtraRoutes = in.resolverRoutes;
    if (net.BindInterface.empty()) net.BindInterface = "auto";
  }

  // What is left of the client's choices and reaches the system as root.
  if (!net.BindInterface.empty() && net.BindInterface != "auto" && !proxy::ValidInterfaceName(net.BindInterface))
    return base::Errorf("bind interface %q is not an interface name", net.BindInterface);
  // The checks apply in proxy mode too, where the client's lists are otherwise kept.
  if (base::Err e = checkAll(net.ExcludedRoutes, isRange, "excluded route", "a CIDR range")) return e;
  if (base::Err e = checkAll(net.TunGateway, isAddressOrRange, "TUN gateway", "an address")) return e;
  if (base::Err e = checkAll(net.TunDNS, isAddress, "TUN DNS server", "an IP address")) return e;
  // Ports 1 to 1023 are refused and 1024 is the first accepted; 0 passes as no fixed port.
  if (net.LocalPort >= 1 && net.LocalPort < kPrivilegedPorts)
    return base::Errorf("local port %d is a privileged port", net.LocalPort);
  return nullptr;
}

}  // namespace velkin::helper
