// The macOS system proxy settings: pointing the proxies of the active network
// service at local ports while the tunnel runs, and putting the user's own settings
// back afterwards. Everything goes through the networksetup tool. The previous state
// is saved to a backup file before anything changes, and restores come from that
// file, so settings left behind by a crash are repaired on the next start.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"

namespace velkin::sysproxy {

using base::Err;
using base::Result;

inline constexpr const char* kNetworkSetupPath = "/usr/sbin/networksetup";
inline constexpr const char* kRoutePath = "/sbin/route";

// What Set applies.
struct Proxy {
  std::string Host;               // the engine passes "127.0.0.1"
  int HTTPPort = 0;               // 0 or less: leave the web proxies alone
  int SocksPort = 0;              // 0 or less: leave the SOCKS proxy alone
  std::vector<std::string> Bypass;  // empty: DefaultBypass()
};

const std::vector<std::string>& DefaultBypass();

struct endpoint {
  bool Enabled = false;
  std::string Server;
  int Port = 0;
  bool operator==(const endpoint&) const = default;
};

// One service's complete proxy state, as kept in the backup file.
struct serviceState {
  std::string Service;
  endpoint Web;
  endpoint Secure;
  endpoint Socks;
  std::vector<std::string> Bypass;  // empty: none (written as null)
  std::string AutoURL;              // empty: none
  bool AutoOn = false;
  bool operator==(const serviceState&) const = default;
};

base::Json encodeJson(const endpoint& e);
base::Json encodeJson(const serviceState& s);
Err decodeJson(const base::Json& j, endpoint& e);
Err decodeJson(const base::Json& j, serviceState& s);

// The parsing steps, pure functions of the tools' output.
// The name of the enabled service whose hardware port is `device`, from the
// output of "-listnetworkserviceorder"; empty when none.
std::string serviceForDevice(std::string_view order, std::string_view device);
// "Enabled: Yes / Server: h / Port: n" as printed by the -get...proxy commands.
endpoint parseEndpoint(std::string_view output);

class Manager {
 public:
  std::string StateFile;              // the backup file
  std::vector<std::string> Services;  // empty: the service of the default route's device
  // Where the tools are; tests point these at stand-ins.
  std::string NetworkSetupPath = kNetworkSetupPath;
  std::string RoutePath = kRoutePath;

  // Saves the previous state once (unless a backup exists already), then applies.
  Err Set(const Proxy& proxy);
  // Puts the saved state back and deletes the backup; keeps it when any step fails.
  Err Restore();
  // Whether a backup file exists (a restore is outstanding).
  bool Pending() const;
  // The current state of the target services in the backup file's format.
  Result<std::string> Snapshot();

 private:
  Err run(const std::vector<std::string>& args, std::string* output);
  Result<std::vector<std::string>> services();
  std::string defaultDevice();
  Result<std::vector<serviceState>> snapshot();
  Err apply(const std::string& host, int httpPort, int socksPort, const std::vector<std::string>& bypass);
  Err restore(std::string_view bytes);
  Err setEndpoint(std::string_view kind, const std::string& service, bool enabled,
                  const std::string& server, int port);
};

}  // namespace velkin::sysproxy
