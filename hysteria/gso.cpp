#include "hysteria/gso.h"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <cerrno>
#include <cstring>

namespace velkin::hysteria {

ssize_t SendSegments(int fd, const sockaddr* to, socklen_t tolen, const uint8_t* data, size_t len, size_t seg) {
  iovec iov{const_cast<uint8_t*>(data), len};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(to);
  msg.msg_namelen = tolen;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
  if (len > seg) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    uint16_t s = static_cast<uint16_t>(seg);
    std::memcpy(CMSG_DATA(cm), &s, sizeof s);
  }
  ssize_t n = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  return n < 0 ? -errno : n;
}

bool EnableGro(int fd) {
  int on = 1;
  return ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

ssize_t ReceiveSegments(int fd, uint8_t* buf, size_t cap, sockaddr* from, socklen_t* fromlen, size_t* seg) {
  iovec iov{buf, cap};
  msghdr msg{};
  msg.msg_name = from;
  msg.msg_namelen = *fromlen;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
  if (n < 0) return -errno;
  *fromlen = msg.msg_namelen;
  *seg = static_cast<size_t>(n);
  for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
    if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
      int s = 0;
      std::memcpy(&s, CMSG_DATA(cm), sizeof s);
      if (s > 0) *seg = static_cast<size_t>(s);
    }
  }
  return n;
}

bool SegmentationUnsupported(int err) {
  // EIO: a device without checksum offload; EINVAL / ENOPROTOOPT / EOPNOTSUPP:
  // a kernel or socket without UDP_SEGMENT, or segments over the path's MTU.
  return err == EIO || err == EINVAL || err == ENOPROTOOPT || err == EOPNOTSUPP;
}

}  // namespace velkin::hysteria
