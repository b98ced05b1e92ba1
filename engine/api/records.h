// The service's own records: the app settings, the stored account, the snapshot
// and the update records, with their JSON forms.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "engine/core/status.h"
#include "engine/sub/profile.h"
#include "engine/xcfg/settings.h"

namespace velkin::api {

// The app settings ("settings.json", and "settings" of the snapshot).
struct Settings {
  xcfg::Settings Net;
  bool SystemProxy = false;
  std::string Pref;
  std::string Strategy;
  std::string PinnedServer;
  std::string PinnedLocation;
  std::optional<bool> PortHopping;  // unset = the engine's default
  int HopIntervalSec = 0;           // 0 = default, otherwise 5 to 120
  int UpMbps = 0;
  int DownMbps = 0;
  std::vector<std::string> ProxyServices;
  bool AllowOtherSubs = false;
  bool KillSwitch = false;
  bool ShareTelemetry = false;
  std::optional<bool> AllowLANBlocked;  // kept for the app; no effect here
  base::Json UI;                        // free-form app preferences; null when unset

  bool operator==(const Settings&) const = default;
};

// The settings of a fresh install whose default network mode is `defaultMode`.
Settings DefaultSettings(const std::string& defaultMode);

// The stored account ("account.json").
struct account {
  std::string URL;  // normalised subscription link; empty = signed out
  std::map<std::string, std::string> Header;  // last download's headers, lower-cased names
  std::string Body;                           // last downloaded body (bytes)
  int64_t LastSuccess = 0;
  int64_t LastAttempt = 0;
  std::string LastError;
  int Failures = 0;

  bool operator==(const account&) const = default;
};

// The account as the snapshot shows it.
struct Account {
  bool Has = false;
  sub::Meta Meta;
  bool Placeholder = false;
  std::string Kind;
  std::string ResumesOn;
  std::vector<std::string> Messages;
  std::vector<std::string> Locations;
  std::vector<core::ServerStatus> Servers;
  int64_t LastSuccess = 0;
  std::string LastError;
  bool Refreshing = false;

  bool operator==(const Account&) const = default;
};

struct UpdateInfo {
  std::string Version;
  std::string URL;
  std::string SHA256;
  int64_t Size = 0;
  std::string Sig;
  std::string Notes;

  bool operator==(const UpdateInfo&) const = default;
};

struct UpdateCheck {
  std::string Current;
  std::optional<UpdateInfo> Latest;
  std::string MinVersion;
  bool Available = false;
  bool Required = false;
  int64_t Checked = 0;

  bool operator==(const UpdateCheck&) const = default;
};

struct UpdateState {
  std::string State;  // "", "downloading", "ready", "error" or "installing"
  std::string Version;
  int64_t Done = 0;
  int64_t Total = 0;
  std::string Error;

  bool operator==(const UpdateState&) const = default;
};

struct UpdateView {
  std::optional<UpdateCheck> Check;
  UpdateState State;

  bool operator==(const UpdateView&) const = default;
};

struct Snapshot {
  core::Status Status;
  api::Account Account;
  api::Settings Settings;
  std::string HWID;
  UpdateView Update;

  bool operator==(const Snapshot&) const = default;
};

base::Json toJson(const Settings& s);
base::Json toJson(const account& a);
base::Json toJson(const Account& a);
base::Json toJson(const UpdateInfo& u);
base::Json toJson(const UpdateCheck& u);
base::Json toJson(const UpdateState& u);
base::Json toJson(const UpdateView& u);
base::Json toJson(const Snapshot& s);

base::Err decodeJson(const base::Json& j, Settings& s);
base::Err decodeJson(const base::Json& j, account& a);
base::Err decodeJson(const base::Json& j, Account& a);
base::Err decodeJson(const base::Json& j, UpdateInfo& u);
base::Err decodeJson(const base::Json& j, UpdateCheck& u);
base::Err decodeJson(const base::Json& j, UpdateState& u);
base::Err decodeJson(const base::Json& j, UpdateView& u);
base::Err decodeJson(const base::Json& j, Snapshot& s);

}  // namespace velkin::api
