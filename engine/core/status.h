// The engine's published state: one Status with a row per server of the profile.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"

namespace velkin::core {

// States of Status::State.
inline constexpr const char* kStateDisconnected = "disconnected";
inline constexpr const char* kStateConnecting = "connecting";
inline constexpr const char* kStateConnected = "connected";
inline constexpr const char* kStateReconnecting = "reconnecting";
inline constexpr const char* kStateNoRoute = "no_route";
inline constexpr const char* kStateDisconnecting = "disconnecting";

// Error codes of Status::Error and StartError.
inline constexpr const char* kCodeNoServers = "no_servers";
inline constexpr const char* kCodeExpired = "expired";
inline constexpr const char* kCodePaused = "paused";
inline constexpr const char* kCodePortInUse = "port_in_use";
inline constexpr const char* kCodeConfig = "config";
inline constexpr const char* kCodeStart = "start";
inline constexpr const char* kCodeSystemProxy = "system_proxy";
inline constexpr const char* kCodeAuthRejected = "auth_rejected";
inline constexpr const char* kCodeHelperUnavailable = "helper_unavailable";

struct ServerStatus {
  std::string ID;
  std::string Name;
  std::string Location;
  std::string Protocol;
  int DelayMs = 0;  // -1 = last probe failed, 0 = not probed yet, else >= 1

  bool operator==(const ServerStatus&) const = default;
};

struct Status {
  std::string State;  // one of the kState* names
  std::string Error;
  std::string ErrorText;
  std::string ServerID;
  std::string ServerName;
  std::string Location;
  std::string Protocol;
  bool Fallback = false;
  int DelayMs = 0;
  int64_t Since = 0;  // ms since the epoch of the last change to "connected"
  int SocksPort = 0;
  int HTTPPort = 0;
  uint64_t UpBps = 0;
  uint64_t DownBps = 0;
  uint64_t UpTotal = 0;
  uint64_t DownTotal = 0;
  std::vector<ServerStatus> Servers;
  bool Testing = false;

  bool operator==(const Status&) const = default;
};

base::Json toJson(const ServerStatus& s);
base::Json toJson(const Status& s);
base::Err decodeJson(const base::Json& j, ServerStatus& s);
base::Err decodeJson(const base::Json& j, Status& s);

}  // namespace velkin::core
