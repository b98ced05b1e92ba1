// macOS: a utun interface from the kernel control socket ("com.apple.net.utun_control");
// unit N + 1 creates utun<N>, unit 0 lets the system choose. Each packet comes
// and goes behind its address family, 32 bits in network order.
#include <fcntl.h>
#include <net/if_utun.h>
#include <sys/ioctl.h>
#include <sys/kern_control.h>
#include <sys/socket.h>
#include <sys/sys_domain.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/format.h"
#include "proxy/tun/device.h"

namespace velkin::proxy::tun {

// The connect is what creates the interface. Its name is read back afterwards, since with an empty
// name the system has picked it.
Result<std::unique_ptr<Device>> Device::Open(const std::string& name) {
  uint32_t unit = 0;
  if (!name.empty()) {
    uint32_t n = 0;
    // The prefix is cut off only where it stands; the test below refuses a name without it. The
    // number must also run to the very end, so "utun3x" fails, as does "utun" alone.
    auto digits = std::string_view(name).substr(name.rfind("utun", 0) == 0 ? 4 : 0);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (name.rfind("utun", 0) != 0 || digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
        n > 255)
      return base::Errorf("tun: %q is not a utun name", name);
    // utun0 is unit 1, and utun255, the highest accepted, is unit 256.
    unit = n + 1;
  }
  int fd = ::socket(PF_SYSTEM, SOCK_DGRAM, SYSPROTO_CONTROL);
  if (fd < 0) return base::Errorf("tun: control socket: %s", std::strerror(errno));
  ctl_info info{};
  // The last byte is left out of the copy and stays zero from info{}, so the name is terminated.
  std::strncpy(info.ctl_name, UTUN_CONTROL_NAME, sizeof info.ctl_name - 1);
  sockaddr_ctl addr{};
  addr.sc_len = sizeof addr;
  addr.sc_family = AF_SYSTEM;
  addr.ss_sysaddr = AF_SYS_CONTROL;
  addr.sc_unit = unit;
  // connect needs the control's id, so the comma expression fills it in once the ioctl has
  // succeeded, and one branch handles the failure of either call.
  if (::ioctl(fd, CTLIOCGINFO, &info) != 0 ||
      (addr.sc_id = info.ctl_id, ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)) {
    // Saved first, because close may change errno.
    int e = errno;
    ::close(fd);
    return base::Errorf("tun: open %q: %s", name, std::strerror(e));
  }
  char ifname[IFNAMSIZ] = {};
  socklen_t len = sizeof ifname;
  ::getsockopt(fd, SYSPROTO_CONTROL, UTUN_OPT_IFNAME, ifname, &len);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return std::unique_ptr<Device>(new Device(fd, ifname, Framing::Family, false));
}

Result<std::unique_ptr<Device>> Device::Adopt(int fd) {
  char ifname[IFNAMSIZ] = {};
  socklen_t len = sizeof ifname;
  // Asking for the name doubles as the test that fd is a utun socket. On failure fd stays open.
  if (::getsockopt(fd, SYSPROTO_CONTROL, UTUN_OPT_IFNAME, ifname, &len) != 0)
    return base::Errorf("tun: descriptor %d is not a utun interface: %s", fd, std::strerror(errno));
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return std::unique_ptr<Device>(new Device(fd, ifname, Framing::Family, false));
}

}  // namespace velkin::proxy::tun
