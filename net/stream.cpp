/*
 * Fills a buffer by repeating partial reads.
 */
#include "net/stream.h"

#include "net/errors.h"

namespace velkin::net {

Task<base::Err> ReadFull(Stream& s, asio::mutable_buffer buf) {
  while (buf.size() > 0) {
    auto n = co_await s.ReadSome(buf);
    if (!n.ok()) co_return n.error();
    // The loop condition rules out an empty buffer, so 0 means end.
    if (*n == 0) co_return EofError("read", true);
    buf += *n;
  }
  co_return nullptr;
}

}  // namespace velkin::net
