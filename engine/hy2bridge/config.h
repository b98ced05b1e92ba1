// The rules that turn a Hysteria2 server record and the user's bridge options
// into the client configuration of one connection attempt.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>

#include "base/result.h"
#include "engine/netbind/netbind.h"
#include "engine/sub/profile.h"
#include "hysteria/config.h"
#include "net/context.h"

namespace velkin::hy2bridge {

using base::Err;
using base::Result;

struct Options {
  bool PortHopping = true;
  std::chrono::seconds HopInterval{0};
  int64_t UserUpMbps = 0;    // 0 or less: automatic
  int64_t UserDownMbps = 0;  // 0 or less: automatic
  netbind::Options Bind;
  std::function<void(const std::string&)> Logf;  // none: lines are dropped
};

// 0 means 30 s; the result is kept within 5 s to 120 s.
std::chrono::seconds clampHopInterval(std::chrono::seconds interval);

// The user's value may only lower a limit the server announces; without a server
// limit the user's value is taken (never below 0).
int64_t bandwidthMbps(int64_t server, int64_t user);
// Mbit/s to bytes per second (integer division).
uint64_t mbpsToBytes(int64_t mbps);

// Trimmed, ":" and "-" removed, lower case.
std::string normalizePin(std::string_view pin);

// Whether Salamander is asked for: "salamander" in any letter case gives true, an
// empty value false, anything else the error "unsupported obfs %q".
Result<bool> wantsSalamander(std::string_view obfs);

// The address a connection uses among those a name resolved to: the first IPv4
// one (IPv4-mapped IPv6 counts, and is returned as IPv4), else the first one.
asio::ip::address pickAddress(const std::vector<asio::ip::address>& addresses);

using ResolveFunc = std::function<net::Task<Result<std::vector<asio::ip::address>>>(net::Ctx, std::string host)>;
// An IP literal as it is; otherwise resolve and pick. Errors: "resolve %s: %w".
net::Task<Result<asio::ip::address>> resolveIP(net::Ctx ctx, std::string host, ResolveFunc resolve = {});

// The whole configuration for one connection attempt (resolved anew each time).
net::Task<Result<hysteria::ClientConfig>> clientConfig(net::Ctx ctx, const sub::Server& server, const Options& options,
                                                       ResolveFunc resolve = {});

}  // namespace velkin::hy2bridge
