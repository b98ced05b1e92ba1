#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace velkin::net {

// Follows a byte stream made of frames that each begin with a fixed-size
// header giving the length of the body after it (TLS records, HTTP/2 frames),
// so that a read can stop at the next boundary: the rest of a header, or the
// rest of a body.
template <size_t HeaderSize, size_t (*BodyLength)(const uint8_t* header)>
struct FrameCursor {
  uint8_t header[HeaderSize] = {};
  size_t have = 0;       // header bytes seen of the current frame
  size_t body_left = 0;  // body bytes still to come (0: in a header)

  void feed(const uint8_t* p, size_t n) {
    while (n > 0) {
      if (body_left > 0) {
        size_t k = std::min(n, body_left);
        body_left -= k;
        p += k;
        n -= k;
        continue;
      }
      header[have++] = *p++;
      --n;
      if (have == HeaderSize) {
        body_left = BodyLength(header);
        have = 0;
      }
    }
  }
  // Bytes up to the end of the current header or body (at least 1).
  size_t to_boundary() const { return body_left > 0 ? body_left : HeaderSize - have; }
};

}  // namespace velkin::net
