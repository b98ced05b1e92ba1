// The core's configuration: the JSON object it is created from, read strictly.
//
// Every value the core cannot honour (a wrong type, a missing key, an unknown
// protocol, an unknown option value, a key it does not know) fails the whole
// configuration with an error whose text begins with the path of the key, for
// example `outbounds[2].protocol: unsupported protocol "vmess"`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "proxy/address.h"

namespace velkin::proxy {

using base::Err;
using base::Json;
using base::Result;

enum class LogLevel : uint8_t { Debug = 0, Info = 1, Warning = 2, Error = 3, None = 4 };
std::string_view LevelName(LogLevel l);

struct LogConfig {
  LogLevel level = LogLevel::Warning;
  bool access = false;  // access lines ("access" other than "none")
};

struct Account {
  std::string user;
  std::string pass;
};

struct InboundConfig {
  std::string tag;
  std::string protocol;  // "socks", "http" or "tun"
  std::string listen = "127.0.0.1";
  uint16_t port = 0;  // 0 picks a free port (see Instance::inboundPort)
  bool passwordAuth = false;  // socks "auth": "password"
  std::vector<Account> accounts;  // socks with password auth, http
  bool udp = false;  // socks: UDP ASSOCIATE
  // "sniffing": which names replace an address destination ("fakedns": a
  // fake DNS address maps back to its domain), and whether only for routing.
  struct Sniffing {
    bool enabled = false;
    std::vector<std::string> destOverride;  // "http", "tls", "quic", "fakedns"
    bool routeOnly = false;
  } sniffing;
  // "tun": the interface and, with "autoSystemRoutingTable", the routes into it.
  struct Tun {
    std::string name;                      // "name"; empty: the system picks one
    int mtu = 1500;                        // "mtu"
    std::vector<Prefix> gateway;           // "gateway": the interface's own addresses (address bits kept)
    std::vector<IpAddr> dns;               // "dns": resolvers reached through the interface
    std::vector<Prefix> routes;            // "autoSystemRoutingTable"
    std::vector<std::string> wfpBlock;     // "autoSystemWfpBlockLeak" (a Windows filter list; unused here)
    std::string outboundsInterface;        // "autoOutboundsInterface"
  } tun;
};

// How a domain destination becomes an address before connecting.
enum class DomainStrategy : uint8_t { AsIs, UseIP, UseIPv4, UseIPv6 };

struct OutboundConfig {
  std::string tag;
  std::string protocol;  // "freedom", "blackhole", "socks", "dns", "vless"
  // streamSettings.sockopt
  std::string interface;  // bind the outbound's sockets to this interface
  uint32_t mark = 0;       // SO_MARK
  // freedom
  DomainStrategy domainStrategy = DomainStrategy::AsIs;
  bool blockTcp = false;  // a firewall rule "action": "block"
  bool blockUdp = false;
  // socks, vless (the server this outbound reaches)
  std::string address;
  uint16_t port = 0;
  std::string user;
  std::string pass;
  // vless: "settings" ("id", "flow", "encryption") and "streamSettings"
  // ("network", "security", "tlsSettings", "realitySettings"). Values are kept as
  // written; ones the outbound cannot use (an unknown encryption, a key that does
  // not decode) fail that outbound's connections, not the configuration.
  struct Vless {
    std::string id, flow, encryption = "none";
    std::string security = "none";  // "none", "tls" or "reality"
    std::string serverName, fingerprint;  // tls and reality
    std::string publicKey, shortId, spiderX, mldsa65Verify;  // reality
  } vless;
  // The raw "settings" object, for protocols that read more of it.
  Json settings = Json::object();
};

struct PortRange {
  uint16_t lo = 0, hi = 0;
};
// "53", "1000-2000", "53,443,8000-8100" (or a JSON number). Error names `path`.
Result<std::vector<PortRange>> ParsePorts(const Json& v, const std::string& path);

enum : uint8_t { kNetTcp = 1, kNetUdp = 2 };

struct RuleConfig {
  std::string path;  // "routing.rules[3]", for messages about this rule
  std::vector<std::string> inboundTag;
  std::vector<std::string> domain;
  std::vector<std::string> ip;
  std::vector<std::string> source;
  std::vector<std::string> process;
  std::optional<std::vector<PortRange>> port;
  std::optional<std::vector<PortRange>> sourcePort;
  uint8_t network = 0;  // kNetTcp | kNetUdp; 0 = any
  std::string outboundTag;
};

enum class RouteStrategy : uint8_t { AsIs, IPIfNonMatch, IPOnDemand };

struct RoutingConfig {
  RouteStrategy strategy = RouteStrategy::AsIs;
  std::vector<RuleConfig> rules;
};

struct PolicyConfig {
  uint32_t handshakeSec = 4;
  uint32_t connIdleSec = 300;
  uint32_t uplinkOnlySec = 2;    // after the client ends its side
  uint32_t downlinkOnlySec = 5;  // after the server ends its side
  bool statsOutboundUplink = false;
  bool statsOutboundDownlink = false;
};

struct Config {
  LogConfig log;
  std::vector<InboundConfig> inbounds;
  std::vector<OutboundConfig> outbounds;  // the first is the default outbound
  RoutingConfig routing;
  PolicyConfig policy;
  bool stats = false;  // "stats" present: counters on
  Json dns;            // kept for the core's DNS; null when absent
  Json fakedns;        // kept for fake DNS; null when absent
};

Result<Config> ParseConfig(std::string_view jsonText);
// Whether `name` can name a network interface here: 1 to 15 characters from
// letters, digits, '-', '_' and '.', and not "." or "..". Such names reach
// system calls and, on macOS, the arguments of the system's tools.
bool ValidInterfaceName(std::string_view name);
Result<Config> ParseConfigJson(const Json& root);
// One outbound object; `path` prefixes error texts.
Result<OutboundConfig> ParseOutbound(const Json& obj, const std::string& path = "outbound");

}  // namespace velkin::proxy
