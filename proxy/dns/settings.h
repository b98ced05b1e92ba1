// The "dns" and "fakedns" sections of the core's configuration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace velkin::proxy::dns {

struct ServerSettings {
  enum Kind : uint8_t { Udp, Https, Fake };
  Kind kind = Udp;
  std::string address;      // as given
  std::string host;         // Udp/Https: IP or name
  uint16_t port = 53;
  std::string url;          // Https: the whole URL
  std::vector<std::string> domains;
  std::vector<std::string> expectedIPs;
  bool skipFallback = false;
};

struct Settings {
  std::vector<ServerSettings> servers;
  std::string tag;                       // inbound tag of the core's own queries
  std::string queryStrategy = "UseIP";   // UseIP, UseIPv4, UseIPv6
};

struct FakeSettings {
  std::string ipPool;
  uint32_t poolSize = 0;
};

// Errors name the key path: "dns.servers[1].address: ...".
base::Result<Settings> ParseSettings(const base::Json& dns);
// "fakedns": a list of pools (the first IPv4 one and the first IPv6 one are used) or one object.
base::Result<std::vector<FakeSettings>> ParseFakeSettings(const base::Json& fakedns);
// "https://host[:port]/path", "host", "host:port", "[v6]:port", "fakedns".
base::Result<ServerSettings> ParseServerAddress(const std::string& address);

}  // namespace velkin::proxy::dns
