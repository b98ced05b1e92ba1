// The engine's start configuration. It also travels to the helper daemon by value.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "engine/xcfg/settings.h"

namespace velkin::core {

// Probed through each server when Config::ProbeURL is empty; answers 204.
inline constexpr const char* kDefaultProbeURL = "https://" VELKIN_PROBE_HOST "/generate_204";

struct Config {
  xcfg::Settings Net;
  bool SystemProxy = false;
  std::string Pref;      // "auto", "udp", "tcp"; empty = "auto"
  std::string Strategy;  // "fastest" or "stable"; empty = "fastest"
  std::string PinnedServer;
  std::string PinnedLocation;
  std::optional<bool> PortHopping;  // unset = on
  int HopIntervalSec = 0;
  int UpMbps = 0;
  int DownMbps = 0;
  std::string ProbeURL;
  std::string GeoDir;
  std::string StateDir;
  std::vector<std::string> ProxyServices;
  int TunFD = 0;
  bool KillSwitch = false;

  bool operator==(const Config&) const = default;
};

base::Json toJson(const Config& c);
base::Err decodeJson(const base::Json& j, Config& c);

}  // namespace velkin::core
