/*
 * Moves IP packets through a TUN descriptor, whichever way it was opened. Reads return the framing
 * header together with the packet and writeFrame sends such a buffer back as it stands, while
 * writePacket builds the header itself. Both writes end in WriteAll, where a full queue counts as
 * success, so a null error does not prove delivery.
 */
#include "proxy/tun/device.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "proxy/tun/packet.h"

namespace velkin::proxy::tun {

// The device owns fd from here on. Without O_NONBLOCK, read would block on an idle interface
// instead of returning 0.
std::unique_ptr<Device> Device::Wrap(int fd, std::string name, Framing framing, bool offloads) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  return std::unique_ptr<Device>(new Device(fd, std::move(name), framing, offloads));
}

Device::~Device() {
  if (fd_ >= 0) ::close(fd_);
}

size_t Device::headerSize() const {
  switch (framing_) {
    case Framing::None: return 0;
    case Framing::Vnet: return VnetHeader::kSize;
    case Framing::Info:
    case Framing::Family: return 4;
  }
  return 0;
}

long Device::read(std::span<uint8_t> buf) {
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return long(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -long(errno);
  }
}

namespace {

Err WriteAll(int fd, const iovec* iov, int count) {
  for (;;) {
    if (::writev(fd, iov, count) >= 0) return nullptr;
    if (errno == EINTR) continue;
    // A full queue drops the packet, as a link would; TCP sends it again.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return nullptr;
    return base::Errorf("write to tun: %s", std::strerror(errno));
  }
}

}  // namespace

Err Device::writeFrame(std::span<const uint8_t> frame) {
  iovec iov{const_cast<uint8_t*>(frame.data()), frame.size()};
  return WriteAll(fd_, &iov, 1);
}

Err Device::writePacket(std::span<const uint8_t> packet) {
  if (packet.empty()) return nullptr;
  // All zeros is already a complete Vnet header: no checksum to finish, no segmentation.
  uint8_t head[VnetHeader::kSize] = {};
  // The version is the high half of the first byte: 0x45 is IPv4, 0x60 is IPv6.
  bool v6 = (packet[0] >> 4) == 6;
  if (framing_ == Framing::Info) {
    uint16_t type = v6 ? 0x86dd : 0x0800;  // the EtherType, big-endian
    head[2] = uint8_t(type >> 8);
    head[3] = uint8_t(type);
  } else if (framing_ == Framing::Family) {
    uint32_t af = v6 ? AF_INET6 : AF_INET;
    head[0] = uint8_t(af >> 24);
    head[1] = uint8_t(af >> 16);
    head[2] = uint8_t(af >> 8);
    head[3] = uint8_t(af);
  }
  // Header and packet share one writev because the descriptor takes each write as one frame.
  iovec iov[2] = {{head, headerSize()}, {const_cast<uint8_t*>(packet.data()), packet.size()}};
  return headerSize() == 0 ? WriteAll(fd_, iov + 1, 1) : WriteAll(fd_, iov, 2);
}

}  // namespace velkin::proxy::tun
