// Linux: /dev/net/tun (Documentation/networking/tuntap.rst).
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "proxy/tun/device.h"
#include "proxy/tun/packet.h"

namespace velkin::proxy::tun {

Result<std::unique_ptr<Device>> Device::Open(const std::string& name) {
  if (!name.empty() && !ValidInterfaceName(name)) return base::Errorf("tun: not an interface name: %q", name);
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::Errorf("tun: open /dev/net/tun: %s", std::strerror(errno));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  // The copy relies on the name check above for its bound. An empty name leaves the field zero,
  // which lets the kernel choose.
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    int e = errno;
    ::close(fd);
    return base::Errorf("tun: create %q: %s", name, std::strerror(e));
  }
  // The kernel must put as many bytes before a packet as headerSize() reports, or packets would be
  // parsed from the wrong offset.
  int hdr = int(VnetHeader::kSize);
  ::ioctl(fd, TUNSETVNETHDRSZ, &hdr);
  // Large TCP segments with the checksum left to the receiver, both ways: a
  // 64 KiB segment costs one read and one write instead of 45 of each.
  bool offloads = ::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) == 0;
  // TUNSETIFF has written the final name back to ifr_name, including one the kernel chose.
  return std::unique_ptr<Device>(new Device(fd, ifr.ifr_name, Framing::Vnet, offloads));
}

// Keeps the mode the descriptor was opened with and only learns how to read it. The error returns
// leave fd open.
Result<std::unique_ptr<Device>> Device::Adopt(int fd) {
  ifreq ifr{};
  if (::ioctl(fd, TUNGETIFF, &ifr) != 0) return base::Errorf("tun: descriptor %d is not a tun device: %s", fd, std::strerror(errno));
  // A tap device carries Ethernet frames, while the code here expects an IP packet right after the
  // framing.
  if ((ifr.ifr_flags & IFF_TUN) == 0) return base::Errorf("tun: descriptor %d is a tap device", fd);
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) return base::Errorf("tun: descriptor %d: %s", fd, std::strerror(errno));
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  // The vnet flag is tested first because it can be set together with IFF_NO_PI: both give Vnet,
  // IFF_NO_PI alone gives None, neither gives Info.
  Framing f = (ifr.ifr_flags & IFF_VNET_HDR) ? Framing::Vnet : (ifr.ifr_flags & IFF_NO_PI) ? Framing::None : Framing::Info;
  bool offloads = false;
  if (f == Framing::Vnet) {
    int hdr = int(VnetHeader::kSize);
    ::ioctl(fd, TUNSETVNETHDRSZ, &hdr);
    // Offloads travel in the vnet header's fields, so the other framings go without them.
    offloads = ::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) == 0;
  }
  return std::unique_ptr<Device>(new Device(fd, ifr.ifr_name, f, offloads));
}

}  // namespace velkin::proxy::tun
