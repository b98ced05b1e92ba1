// Host name resolution with a time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>

#include "base/result.h"
#include "net/context.h"
#include "net/run_loop.h"

namespace velkin::net {

enum class Family { Any, V4, V6 };

// The addresses of `host` (a literal address is returned as is, without lookup).
// The lookup ends with a dns error when ctx ends or `timeout` (0 = none) passes;
// a lookup that found nothing is a dns error too.
Task<base::Result<std::vector<asio::ip::address>>> Resolve(Ctx ctx, std::string host,
                                                           std::chrono::milliseconds timeout = {},
                                                           Family family = Family::Any);

}  // namespace velkin::net
