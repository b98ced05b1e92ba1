// Relaying between two TCP sockets through a kernel pipe (Linux splice): the
// bytes never enter this process. Used for CONNECT relays whose outgoing side is
// a plain TCP stream on the same strand as the client's connection.
#pragma once

#include "net/runtime.h"
#include "net/tcp.h"

namespace velkin::socks5 {

// Whether this build can splice (Linux).
bool CanSplice();

// Moves bytes from `src` to `dst` until `src` ends, fails, or `dst` fails; never
// shuts down or closes either socket. A pipe is taken only when data arrives, so
// an idle direction holds none. Both sockets must be non-blocking and belong to
// the calling task's strand.
net::Task<void> SpliceCopy(net::TcpStream& src, net::TcpStream& dst);

}  // namespace velkin::socks5
