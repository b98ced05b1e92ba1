// The one Service behind the library's exported call: it owns the install's
// persistent state (settings, account, install identifier), the parsed
// subscription and the tunnel in use, and answers the snapshot.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"
#include "engine/api/options.h"
#include "engine/api/records.h"
#include "engine/api/stop_signal.h"
#include "engine/core/engine.h"
#include "engine/core/tunnel.h"
#include "engine/logbuf/buffer.h"
#include "engine/sub/profile.h"
#include "net/context.h"

namespace velkin::api {

// File names in the state directory.
inline constexpr const char* kSettingsFile = "settings.json";
inline constexpr const char* kAccountFile = "account.json";
inline constexpr const char* kHWIDFile = "hwid";

class Service {
 public:
  // Creates the service from the options of "init".
  static base::Result<std::shared_ptr<Service>> New(Options opts);

  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Ends the service ("shutdown"). Later calls still answer from its last state.
  void Close();

  api::Snapshot Snapshot() const;

  // The log buffer shared with the local engine (it has its own lock).
  const std::shared_ptr<logbuf::Buffer>& Log() const { return log_; }
  // The options of "init" (never changed afterwards).
  const Options& Opts() const { return opts_; }

  // Each group below is built in a file of its own; methods that talk to the
  // network take the call's context (its 90-second limit).

  // Tunnel control (tunnel_control.cpp).

  // Account sign-in and links (account.cpp).

  // Subscription refresh (refresh.cpp).

  // Telemetry (telemetry.cpp).

  // Self-update (update.cpp).

  // Helper installation (helper_install.cpp).

 private:
  friend struct ServiceTestPeer;

  explicit Service(Options opts);

  void loadLocked();
  void loadHWIDLocked();
  // Writes "settings.json" and "account.json"; a failure is logged, never returned.
  void saveLocked();
  std::string pathOf(const char* name) const;

  const Options opts_;
  const std::shared_ptr<core::Engine> local_;
  const std::shared_ptr<logbuf::Buffer> log_;
  StopSignal stop_;

  mutable std::mutex mu_;
  std::shared_ptr<core::Tunnel> eng_;  // the tunnel in use
  int tunFD_ = 0;
  account acct_;
  sub::ProfilePtr profile_;
  api::Settings settings_;
  std::string hwid_;
  bool refreshing_ = false;
  std::optional<UpdateCheck> updCheck_;
  UpdateState updState_;
};

}  // namespace velkin::api
