// Moving bytes between two sockets through a kernel pipe (Linux splice): the
// bytes never enter this process. The SOCKS5 server and the proxy core relay
// TCP-to-TCP connections this way; each keeps its own policy for how a
// direction ends (half-close, passing a reset on, idle limits).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include <asio/generic/stream_protocol.hpp>
#include <asio/ip/tcp.hpp>

#include "net/run_loop.h"

namespace velkin::net {

// Whether this build can splice (Linux).
bool CanSplice();

// A splice into a socket that can no longer send raises SIGPIPE (splice has no
// MSG_NOSIGNAL), which would end the whole process. Every thread that runs
// pumps blocks it once with this, so the call fails with EPIPE instead. The
// run loop's threads already do.
void BlockSigpipeOnThisThread();

// What one direction observes while it runs; every field is optional.
struct SpliceWatch {
  std::atomic<uint64_t>* moved = nullptr;                 // bytes fully written to the destination
  std::chrono::steady_clock::time_point* last = nullptr;  // when bytes last went through
  bool early = false;  // bytes are likely waiting already: take a pipe before the first wait
};

// How one direction ended.
struct SpliceEnd {
  bool finished = false;  // the source ended cleanly (end of stream)
  int readErrno = 0;      // splice from the source failed with this
  int writeErrno = 0;     // splice into the destination failed with this
};

// Moves bytes from `from` to `to` until `from` ends, fails, or `to` fails;
// never shuts down or closes either socket. A pipe is held only while bytes
// are in flight, so an idle direction holds none; drained pipes go back to a
// process-wide pool. Both sockets must be non-blocking and belong to the
// calling task's strand. Every 16 chunks the loop yields, so that a source
// that never runs dry does not keep the loop thread to itself.
template <class Socket>
Task<SpliceEnd> SplicePump(Socket& from, Socket& to, SpliceWatch watch = {});

extern template Task<SpliceEnd> SplicePump(asio::ip::tcp::socket&, asio::ip::tcp::socket&, SpliceWatch);
extern template Task<SpliceEnd> SplicePump(asio::generic::stream_protocol::socket&,
                                           asio::generic::stream_protocol::socket&, SpliceWatch);

}  // namespace velkin::net
