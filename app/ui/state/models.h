// Models of the engine's "snapshot": immutable values read from its JSON object.
// Every member has a fallback, so a malformed snapshot never fails: the reading
// rules below say what a missing or wrongly typed member becomes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ui/engine/engine_api.h"

namespace velkin::app {

// Reading rules shared by every model.
namespace read {
// object: the member when it is an object, else an empty object
const Json& _m(const Json& obj, std::string_view key);
// truth: only the JSON value true
bool _b(const Json& obj, std::string_view key);
// integer: a number's integer part (towards zero, clamped to 64 bits), else 0
int64_t _i(const Json& obj, std::string_view key);
// text: the member when it is a text, else ""
std::string _t(const Json& obj, std::string_view key);
// The member itself, or null when absent or when obj is not an object.
const Json& member(const Json& obj, std::string_view key);
}  // namespace read

struct ServerInfo {
  std::string id;
  std::string name;
  std::string location;
  std::string protocol;
  int64_t delayMs = 0;  // 0 not tested, negative: the last probe timed out

  static ServerInfo from(const Json& obj);
};

struct AccountMeta {
  int64_t upload = 0;
  int64_t download = 0;
  int64_t expire = 0;  // seconds since the epoch; below 1 means none
  std::string webPageUrl;
  std::string supportUrl;
  std::string announce;
  int64_t updateIntervalHours = 12;

  static AccountMeta from(const Json& obj);
};

struct AccountInfo {
  bool has = false;
  bool placeholder = false;
  std::string placeholderKind;
  std::string resumesOn;
  std::string lastError;
  int64_t lastSuccess = 0;
  std::vector<std::string> locations;
  std::vector<ServerInfo> servers;
  AccountMeta meta;

  static AccountInfo from(const Json& obj);
};

struct EngineStatus {
  std::string state = "disconnected";
  std::string error;
  std::string serverId;
  std::string serverName;
  std::string location;
  std::string protocol;
  bool fallback = false;
  bool testing = false;
  int64_t delayMs = 0;
  int64_t since = 0;
  int64_t socksPort = 0;
  int64_t httpPort = 0;
  int64_t upBps = 0;
  int64_t downBps = 0;

  static EngineStatus from(const Json& obj);
};

struct UpdateView {
  bool available = false;
  bool required = false;
  std::string version;
  std::string notes;
  std::string state = "idle";
  int64_t done = 0;
  int64_t total = 0;

  // "downloading", "ready" or "installing"
  bool busy() const;
  // done/total clamped to [0, 1]; none when total is below 1
  std::optional<double> progress() const;

  static UpdateView from(const Json& obj);
};

// The whole snapshot. Copies share the received object; nothing in it changes.
class Snapshot {
 public:
  // Built from any JSON value; a value that is not an object reads as {}.
  explicit Snapshot(Json raw = Json::object());

  const Json& raw() const { return *raw_; }
  const EngineStatus& status() const { return status_; }
  const AccountInfo& account() const { return account_; }
  // The stored settings object, as received (object rule).
  const Json& settings() const { return read::_m(*raw_, "settings"); }
  const std::string& hwid() const { return hwid_; }
  const UpdateView& update() const { return update_; }

  // settings "ui" and "net" (object rule), and ui "advanced" (truth)
  const Json& ui() const { return read::_m(settings(), "ui"); }
  const Json& net() const { return read::_m(settings(), "net"); }
  bool advanced() const { return read::_b(ui(), "advanced"); }

  // A snapshot whose status state is `state` ("connecting" by default); this one is unchanged.
  Snapshot withState(std::string_view state = "connecting") const;

 private:
  std::shared_ptr<const Json> raw_;
  EngineStatus status_;
  AccountInfo account_;
  std::string hwid_;
  UpdateView update_;
};

}  // namespace velkin::app
