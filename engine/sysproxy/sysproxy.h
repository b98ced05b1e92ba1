// The system proxy settings: pointing the desktop's proxies at local ports while
// the tunnel runs, and putting the user's own settings back afterwards. The
// previous state is saved to a backup file before anything changes, and restores
// come from that file, so settings left behind by a crash are repaired on the
// next start. macOS goes through the networksetup tool (NetworkSetup), Linux
// desktops through gsettings (GSettings); NewManager picks the platform's.
#pragma once

#include <memory>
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
inline constexpr const char* kGSettingsPath = "/usr/bin/gsettings";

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

// What every platform's manager does. A manager does no locking; its owner never
// runs two operations on it at once.
class Manager {
 public:
  virtual ~Manager() = default;
  // Saves the previous state once (unless a backup exists already), then applies.
  virtual Err Set(const Proxy& proxy) = 0;
  // Puts the saved state back and deletes the backup; keeps it when any step fails.
  virtual Err Restore() = 0;
  // Whether a backup file exists (a restore is outstanding).
  virtual bool Pending() const = 0;
  // The current state of the settings in the backup file's format.
  virtual Result<std::string> Snapshot() = 0;
};

// The manager of this platform with its backup file; `services` names the macOS
// network services to change (empty: the default route's) and is unused elsewhere.
std::unique_ptr<Manager> NewManager(std::string stateFile, std::vector<std::string> services);

// macOS: the proxies of network services, through networksetup.
class NetworkSetup : public Manager {
 public:
  std::string StateFile;              // the backup file
  std::vector<std::string> Services;  // empty: the service of the default route's device
  // Where the tools are; tests point these at stand-ins.
  std::string NetworkSetupPath = kNetworkSetupPath;
  std::string RoutePath = kRoutePath;

  Err Set(const Proxy& proxy) override;
  Err Restore() override;
  bool Pending() const override;
  Result<std::string> Snapshot() override;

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

// Linux desktops: GNOME's proxy settings (org.gnome.system.proxy and its http,
// https and socks children), which GNOME and the programs that follow it read,
// through the gsettings tool. Where no such setting exists (no tool, no schema,
// or a settings store that does not keep what is written), Set fails with an
// error that begins with kNoDesktopProxy.
class GSettings : public Manager {
 public:
  std::string StateFile;
  std::string GSettingsPath = kGSettingsPath;  // tests point this elsewhere

  Err Set(const Proxy& proxy) override;
  Err Restore() override;
  bool Pending() const override;
  Result<std::string> Snapshot() override;

  // One setting as the backup file keeps it: the value in the tool's own text.
  struct entry {
    std::string Schema;
    std::string Key;
    std::string Value;
    bool operator==(const entry&) const = default;
  };

 private:
  Result<std::string> get(const std::string& schema, const std::string& key);
  Err set(const std::string& schema, const std::string& key, const std::string& value);
  Result<std::vector<entry>> snapshot();
};

inline constexpr const char* kNoDesktopProxy = "the system proxy cannot be set on this desktop";

// A text as a GVariant string literal: in single quotes, with backslashes and
// single quotes escaped by a backslash.
std::string gvariantString(std::string_view s);
// A list of texts as a GVariant string array ("@as []" when empty).
std::string gvariantStrings(const std::vector<std::string>& list);

}  // namespace velkin::sysproxy
