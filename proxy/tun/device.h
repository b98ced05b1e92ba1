// An open TUN interface: IP packets in and out, each behind the header that its
// kind of descriptor puts before it.
//
// Linux: /dev/net/tun with IFF_TUN | IFF_NO_PI | IFF_VNET_HDR and the TCP
// segmentation and checksum offloads turned on (TUNSETOFFLOAD), so the kernel
// hands over TCP segments of up to 64 KiB with their checksum left to the
// receiver, and takes them back the same way. A descriptor handed in may have
// been opened otherwise; its flags (TUNGETIFF) say how to read it. macOS: a
// utun interface from the kernel control socket, each packet behind its 4-byte
// address family.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "proxy/config.h"

namespace velkin::proxy::tun {

using base::Err;
using base::Result;

// What stands before each packet on the descriptor.
enum class Framing : uint8_t {
  None,     // the packet alone (Linux IFF_NO_PI without a vnet header)
  Vnet,     // struct virtio_net_hdr (Linux IFF_VNET_HDR)
  Info,     // struct tun_pi: flags and the EtherType (Linux without IFF_NO_PI)
  Family,   // the address family, 32 bits in network order (macOS utun)
};

class Device {
 public:
  // Creates the interface (an empty name lets the system choose one). Linux
  // only: on macOS the name must be "utun<N>".
  static Result<std::unique_ptr<Device>> Open(const std::string& name);
  // Takes over an open TUN descriptor (closed with the device).
  static Result<std::unique_ptr<Device>> Adopt(int fd);
  // For tests: any descriptor that carries packets in the given framing.
  static std::unique_ptr<Device> Wrap(int fd, std::string name, Framing framing, bool offloads);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  int fd() const { return fd_; }
  const std::string& name() const { return name_; }
  Framing framing() const { return framing_; }
  size_t headerSize() const;
  // The kernel hands over large TCP segments and partial checksums (Vnet only).
  bool offloads() const { return offloads_; }

  // One frame as read, header included; 0 when none is waiting (the descriptor
  // is non-blocking), a negative errno on failure.
  long read(std::span<uint8_t> buf);
  // Writes a frame read before (header included), after changes to its packet.
  Err writeFrame(std::span<const uint8_t> frame);
  // Writes one IP packet with a plain header (no offload, no checksum left).
  Err writePacket(std::span<const uint8_t> packet);

 private:
  Device(int fd, std::string name, Framing framing, bool offloads)
      : fd_(fd), name_(std::move(name)), framing_(framing), offloads_(offloads) {}
  int fd_;
  std::string name_;
  Framing framing_;
  bool offloads_;
};

}  // namespace velkin::proxy::tun
