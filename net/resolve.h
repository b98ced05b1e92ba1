// Host name resolution with a time-out, and "host:port" helpers.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>

#include "base/result.h"
#include "net/context.h"
#include "net/runtime.h"

namespace velkin::net {

struct HostPort {
  std::string host;  // without brackets
  uint16_t port = 0;
};

// Splits "host:port", "[v6]:port"; the port must be a number 0..65535.
base::Result<HostPort> SplitHostPort(std::string_view address);
// Joins host and port, bracketing hosts that contain ':'.
std::string JoinHostPort(std::string_view host, uint16_t port);

enum class Family { Any, V4, V6 };

// The addresses of `host` (a literal address is returned as is, without lookup).
// The lookup ends with a dns error when ctx ends or `timeout` (0 = none) passes;
// a lookup that found nothing is a dns error too.
Task<base::Result<std::vector<asio::ip::address>>> Resolve(Ctx ctx, std::string host,
                                                           std::chrono::milliseconds timeout = {},
                                                           Family family = Family::Any);

}  // namespace velkin::net
