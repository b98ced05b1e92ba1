// Connections through the core for code that speaks net::Stream: a dial
// function (the shape the HTTP client and probes take) whose connections leave
// through one outbound, past routing.
#pragma once

#include <string>

#include "net/tcp.h"
#include "proxy/instance.h"

namespace velkin::proxy {

// Dials "host:port" through the outbound `tag` of `inst`; the network argument
// must be "tcp". The instance must outlive the dial function's calls (not the
// streams: a stream stays usable after the instance closes, reading an end).
// The context ends the wait; without a deadline of its own it is bounded at 30 s.
net::DialFunc DialThrough(Instance& inst, std::string tag);

// A net::Stream over a connected stream socket descriptor (which it takes over).
net::StreamPtr StreamFromFd(asio::any_io_executor ex, int fd, std::string remote);

}  // namespace velkin::proxy
