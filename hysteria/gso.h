// Batched UDP on Linux: several packets of one size in one system call each way.
// Sending uses generic segmentation offload (UDP_SEGMENT): the packets lie back
// to back in one buffer, all of the segment size but the last, which may be
// shorter, and the kernel cuts them apart. Receiving uses UDP_GRO: the kernel
// may hand over several packets of one sender coalesced the same way, with the
// segment size in a control message.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace velkin::hysteria {

// Largest batch: the kernel takes at most 64 segments per call on older
// kernels, and the whole must fit one IP datagram (65507 bytes over IPv4),
// with room for a Salamander salt on every segment.
inline constexpr size_t kMaxBatchSegments = 64;
inline constexpr size_t kMaxBatchBytes = 60000;

// Sends `len` bytes of packets of `seg` bytes (the last may be shorter) to `to`
// in one sendmsg. Returns the bytes sent or -errno. A single packet (len <= seg)
// goes without the segmentation option.
ssize_t SendSegments(int fd, const sockaddr* to, socklen_t tolen, const uint8_t* data, size_t len, size_t seg);

// Asks the kernel to coalesce arriving packets; false where it cannot.
bool EnableGro(int fd);

// One recvmsg (MSG_DONTWAIT) into `buf`: returns the bytes read or -errno, with
// `seg` the size of each packet in them (all but the last; = the bytes read when
// nothing was coalesced).
ssize_t ReceiveSegments(int fd, uint8_t* buf, size_t cap, sockaddr* from, socklen_t* fromlen, size_t* seg);

// Whether a failed segmented send means the path cannot take segmentation at
// all (then packets go one by one from now on), rather than a passing failure.
bool SegmentationUnsupported(int err);

}  // namespace velkin::hysteria
