// macOS: IP_BOUND_IF / IPV6_BOUND_IF, and the default route from "route -n get default".
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>

#include "base/format.h"
#include "base/process.h"
#include "engine/netbind/bound_if.h"
#include "engine/netbind/netbind.h"
#include "engine/netbind/route.h"

namespace velkin::netbind {

std::string defaultRouteInterface() {
  std::string out;
  base::ProcessOptions opts{.argv = {kRoutePath, "-n", "get", "default"}, .timeout = std::chrono::seconds(10)};
  // A failed or timed-out command counts as an unknown route, and choosePhysical then walks the
  // interfaces instead.
  if (base::RunTool(opts, &out)) return "";
  return ParseRouteInterface(out);
}

Err bindToInterface(int fd, std::string_view network, const std::string& name) {
  unsigned index = if_nametoindex(name.c_str());
  if (index == 0) return base::Errorf("netbind: no such network interface %q", name);
  return applyBoundIf(network, index, [fd](SockOpt opt, uint32_t value) {
    // setsockopt reports failure as -1, but SetOption promises the errno; it is read at once,
    // before another call can change it.
    return setsockopt(fd, opt.level, opt.name, &value, sizeof value) == 0 ? 0 : errno;
  });
}

}  // namespace velkin::netbind
