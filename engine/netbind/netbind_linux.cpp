// Linux: SO_BINDTODEVICE, and the default route from the kernel's routing tables.
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "engine/netbind/netbind.h"
#include "engine/netbind/route.h"

namespace velkin::netbind {
namespace {

std::string slurp(const char* path) {
  std::ifstream f(path);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

std::string defaultRouteInterface() {
  std::string v4 = ParseProcRoute(slurp("/proc/net/route"));
  if (!v4.empty()) return v4;
  return ParseProcIpv6Route(slurp("/proc/net/ipv6_route"));
}

Err bindToInterface(int fd, std::string_view /*network*/, const std::string& name) {
  // The device binding covers IPv4 and IPv6 sockets alike.
  if (if_nametoindex(name.c_str()) == 0) return base::Errorf("netbind: no such network interface %q", name);
  if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name.c_str(), static_cast<socklen_t>(name.size())) != 0) {
    return base::Errorf("setsockopt SO_BINDTODEVICE %q: %s", name, std::strerror(errno));
  }
  return nullptr;
}

}  // namespace velkin::netbind
