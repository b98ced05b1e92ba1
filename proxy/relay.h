// Moves bytes between the client side and the destination side of a TCP
// connection until both are done, an error ends one, or it idles too long.
#pragma once

#include <chrono>
#include <memory>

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

}  // namespace velkin::proxy
