// The proxy core's configuration: local inbounds, one outbound per server plus the
// fixed ones, routing, DNS, policy and statistics, built from the network settings
// and the servers of the current profile. Everything here is pure.
//
// The output is indented JSON whose objects list their keys in lexicographic
// order, so equal inputs give byte-identical text.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "engine/sub/profile.h"
#include "engine/xcfg/settings.h"

namespace velkin::xcfg {

// JSON with sorted keys: the configuration's own value type.
using Object = nlohmann::json;

// Tags that tie the configuration to the engine.
inline constexpr const char* kTagSocksIn = "socks-in";
inline constexpr const char* kTagHTTPIn = "http-in";
inline constexpr const char* kTagTunIn = "tun-in";
inline constexpr const char* kTagDNSInternal = "dns-internal";
inline constexpr const char* kTagDirect = "direct";
inline constexpr const char* kTagBlock = "block";
inline constexpr const char* kTagDNSOut = "dns-out";
// Not in the configuration: the engine registers its selector under this tag.
inline constexpr const char* kTagProxy = "proxy";

// Always listed as a direct DNS address, whatever DirectDNS says.
inline constexpr const char* kFixedDirectDNS = "119.29.29.29";
inline constexpr const char* kFakeDNSPool = "198.18.0.0/15";

// How the proxy core reaches one Hysteria2 bridge: its local SOCKS5 listener
// ("127.0.0.1:port") and that listener's credentials.
struct Bridge {
  std::string Addr;
  std::string User;
  std::string Pass;
};

// Bridges by server ID.
using Bridges = std::map<std::string, Bridge>;

// The whole configuration as JSON text. socksPort < 1 means no local proxies
// (the engine passes 0, 0 in "tun" mode without a local port). Fails only when an
// outbound cannot be built.
base::Result<std::string> Build(const std::vector<sub::Server>& servers, const Bridges& bridges, int socksPort,
                                int httpPort, const Settings& settings);

// One server's outbound, tagged with the server ID. A Hysteria2 server needs its
// bridge (null = none); a VLESS server ignores it.
base::Result<Object> Outbound(const Bridge* bridge, const sub::Server& server, const Settings& settings);

// The rule object for one user rule, or nothing when the rule is not usable. The
// settings service uses this to refuse bad rules; Build skips them.
std::optional<Object> userRule(std::string_view type, std::string_view value, std::string_view action);

// "N" or "LOW-HIGH", decimal, 1 <= LOW <= HIGH <= 65535.
bool validPort(std::string_view text);

// Building blocks of Build, exposed for tests.
Object rules(const Settings& settings);
Object dnsConfig(const Settings& settings);
std::vector<std::string> directDNSAddrs(const Settings& settings);
std::string dnsHost(std::string_view server);
std::string coreDNSAddr(std::string_view server);

}  // namespace velkin::xcfg
