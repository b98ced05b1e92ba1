// The operations through which the service drives a tunnel. Two kinds provide
// them with the same meaning: the Engine of this package (the tunnel runs in this
// process) and the helper daemon's client (it runs in the daemon, as root).
// Every operation may be called from any thread.
#pragma once

#include <string>

#include "base/error.h"
#include "base/result.h"
#include "engine/core/config.h"
#include "engine/core/status.h"
#include "engine/sub/profile.h"
#include "net/context.h"
#include "net/stream.h"

namespace velkin::core {

class Tunnel {
 public:
  virtual ~Tunnel() = default;

  // A TCP connection to "host:port" through the server in use (the network
  // argument is not looked at); fails with "not connected" when no tunnel runs.
  // Shaped as a net::DialFunc, so HTTP clients can dial through the tunnel.
  virtual net::Task<base::Result<net::StreamPtr>> Dial(net::Ctx ctx, std::string network, std::string address) = 0;
  // Applies a new subscription to a running tunnel without restarting it.
  virtual base::Err Reload(sub::ProfilePtr profile) = 0;
  virtual bool Running() = 0;
  // Pins a server and/or a location; both empty means automatic selection.
  virtual void Select(const std::string& serverId, const std::string& location) = 0;
  // Starts the tunnel; failures carry a StartError code.
  virtual base::Err Start(sub::ProfilePtr profile, Config cfg) = 0;
  virtual core::Status Status() = 0;
  // Ends the tunnel; no error when none runs.
  virtual base::Err Stop() = 0;
  // Asks for a probe round now.
  virtual void TestNow() = 0;
};

}  // namespace velkin::core
