// Moves bytes between the client side and the destination side of a TCP
// connection until both are done, an error ends one, or it idles too long.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "net/splice.h"
#include "proxy/connection.h"

namespace velkin::proxy {

struct RelayLimits {
  std::chrono::seconds idle{300};          // nothing moved in either direction
  std::chrono::seconds uplinkOnly{2};      // left after the destination finished sending
  std::chrono::seconds downlinkOnly{5};    // left after the client finished sending
  static RelayLimits From(const PolicyConfig& p);
};

// Relays until the connection ends; closes neither socket (the caller owns
// them). Counts client→destination bytes as uplink and the reverse as downlink.
// Between plain sockets the bytes move through a kernel pipe (splice) and are
// never copied into this process.
// `prefix` (client bytes read during the handshake) goes to the server first.
Task<void> Relay(Socket& client, Socket& server, RelayLimits limits, std::shared_ptr<TrafficCounter> counter,
                 std::string prefix = {});

// One direction of a relay whose bytes pass through a protocol layer instead of
// straight from socket to socket (TLS, framing): it moves them from its source
// until the source ends, fails or the destination fails, and reports how it
// ended as net::SplicePump does (which a layer may hand over to once it is no
// longer needed). It adds the payload bytes it delivers to `watch.moved` and
// notes each chunk in `watch.last`, which the idle limits read.
using Mover = std::function<Task<net::SpliceEnd>(net::SpliceWatch watch)>;

// Relay() with the directions' movers: `up` reads the client socket and writes
// the server socket, `down` the reverse. The endings are handled as Relay()
// does (a finished direction shuts down the other socket's sending side, a
// reset is passed on, idle limits), on the two sockets.
Task<void> RelayVia(Socket& client, Socket& server, Mover up, Mover down, RelayLimits limits,
                    std::shared_ptr<TrafficCounter> counter);

}  // namespace velkin::proxy
