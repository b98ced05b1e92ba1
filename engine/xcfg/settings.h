// The network settings the engine runs with ("net" of the app settings) and the
// user's routing rules. A value-initialised Settings is all zero (that is how a
// record decodes from JSON); DefaultSettings gives a fresh install's values.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"

namespace velkin::xcfg {

struct Rule {
  std::string Type;    // "domain", "suffix", "keyword", "ip", "port" or "process"
  std::string Value;
  std::string Action;  // "proxy", "direct" or "block"

  bool operator==(const Rule&) const = default;
};

inline constexpr const char* kModeProxy = "proxy";
inline constexpr const char* kModeTun = "tun";
inline constexpr const char* kDefaultRemoteDNS = "https://1.1.1.1/dns-query";
inline constexpr const char* kDefaultDirectDNS = "223.5.5.5";
inline constexpr const char* kDefaultLogLevel = "warning";
inline constexpr const char* kBindInterfaceAuto = "auto";

struct Settings {
  std::string Mode;
  int LocalPort = 0;
  bool ShareLAN = false;
  std::string ProxyUser;
  std::string ProxyPass;
  bool ChinaDirect = false;
  bool BypassLAN = false;
  bool BlockAds = false;
  std::string BlockQUIC;  // "on", "auto", anything else: off
  bool IPv6 = false;
  std::string RemoteDNS;
  std::string DirectDNS;
  bool FakeDNS = false;
  std::vector<Rule> Rules;
  int MTU = 0;
  std::string TunName;
  bool TunAutoRoute = false;
  std::vector<std::string> TunExtraRoutes;
  std::vector<std::string> TunGateway;
  std::vector<std::string> TunDNS;
  std::vector<std::string> TunWfpBlock;
  std::vector<std::string> ExcludedRoutes;
  std::string BindInterface;
  std::string LogLevel;

  bool operator==(const Settings&) const = default;
};

// The settings of a fresh install. `mode` replaces "proxy" when it is not empty.
Settings DefaultSettings(const std::string& mode = "");

base::Json toJson(const Rule& r);
base::Json toJson(const Settings& s);

base::Err decodeJson(const base::Json& j, Rule& r);
base::Err decodeJson(const base::Json& j, Settings& s);

}  // namespace velkin::xcfg
