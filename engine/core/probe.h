// Measuring a server: one HTTP request for the probe URL through that server's
// own outbound, and connections through one outbound of the core.
#pragma once

#include <chrono>
#include <string>

#include "base/result.h"
#include "net/context.h"
#include "net/stream.h"
#include "proxy/instance.h"

namespace velkin::core {

// The whole probe, from dialling to the response headers.
inline constexpr std::chrono::seconds kProbeDeadline{5};

// A TCP connection to "host:port" through the outbound `tag`, past all routing.
net::Task<base::Result<net::StreamPtr>> dialVia(net::Ctx ctx, proxy::Instance& inst, std::string tag,
                                                std::string address);

// What a probe's answer means: status 200 or 204 is the delay (at least 1 ms),
// anything else the error "probe status %d".
base::Result<std::chrono::nanoseconds> probeOutcome(int status, std::chrono::nanoseconds elapsed);

// GET `url` through the outbound `tag` on a connection of its own (no keep-alive,
// HTTP/1.1), within `deadline`; the delay is the time until the response
// headers arrived.
net::Task<base::Result<std::chrono::nanoseconds>> probe(net::Ctx ctx, proxy::Instance& inst, std::string tag,
                                                        std::string url,
                                                        std::chrono::milliseconds deadline = kProbeDeadline);

}  // namespace velkin::core
