// Stream: a reliable, ordered byte stream (TCP, TLS over any stream, a connection
// through the proxy core, ...).
//
// Rules for every implementation:
//  - One read and one write may be in flight at the same time; never two reads or
//    two writes. Call a stream only from its executor (the strand of the task that
//    uses it); to end a stream from elsewhere, end the Context of that task.
//  - ReadSome returns at least one byte, or 0 when the peer ended the stream
//    cleanly (only for a non-empty buffer), or an error.
//  - Write writes the whole buffer or fails.
//  - ShutdownWrite tells the peer that no more data follows (TCP FIN, TLS
//    close_notify); reading stays possible.
//  - Close releases the stream at once; pending operations fail. It is idempotent,
//    and the destructor closes too.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/buffer.hpp>

#include "base/error.h"
#include "base/result.h"
#include "net/run_loop.h"

namespace velkin::net {

class Stream {
 public:
  virtual ~Stream() = default;
  virtual Task<base::Result<size_t>> ReadSome(asio::mutable_buffer buf) = 0;
  virtual Task<base::Err> Write(asio::const_buffer buf) = 0;
  virtual Task<base::Err> ShutdownWrite() = 0;
  virtual void Close() = 0;
  // The executor the stream's I/O objects are bound to.
  virtual asio::any_io_executor GetExecutor() = 0;
  // The peer's address as "host:port" when known (for messages), else empty.
  virtual std::string RemoteAddress() const { return {}; }
};

using StreamPtr = std::shared_ptr<Stream>;

// Reads exactly buf.size() bytes; an early end gives an EofError (unexpected).
Task<base::Err> ReadFull(Stream& s, asio::mutable_buffer buf);

}  // namespace velkin::net
