// The one Service behind the library's exported call: it owns the install's
// persistent state (settings, account, install identifier), the parsed
// subscription and the tunnel in use, and answers the snapshot.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "engine/api/clock.h"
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
  // Creates the service from the options of "init". `clock` stamps the account's
  // times and drives the background loops (tests pass their own).
  static base::Result<std::shared_ptr<Service>> New(Options opts, std::shared_ptr<Clock> clock = SystemClock());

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

  // Account sign-in and links (signin.cpp, api_client.cpp).

  // "VelkinVPN/<version> (<platform>; <OS version>)", sent with every request to
  // the service and every download.
  std::string UserAgent() const;
  // One request to the service's API, origin followed by `path`: through the
  // tunnel first while one runs, then directly (api_client.h). `request` is the
  // JSON body (none: no body); on success the reply object goes to `reply` when
  // given. Fails with "network", "http_other" or the service's own code.
  base::Err apiDo(const net::Ctx& ctx, const std::string& method, const std::string& path, const std::string& token,
                  const base::Json* request, base::Json* reply) const;
  // Asks the service to mail a sign-in code to `email`.
  base::Err RequestCode(const net::Ctx& ctx, const std::string& email);
  // The stored link; empty when signed out.
  std::string SubscriptionURL() const;
  // The token of the stored link, for requests made for the signed-in user.
  base::Result<std::string> bearer() const;

  // Subscription refresh (refresh.cpp).

  // Telemetry (telemetry.cpp).

  // Self-update (update.cpp).

  // Helper installation (helper_install.cpp).

 private:
  friend struct ServiceTestPeer;

  Service(Options opts, std::shared_ptr<Clock> clock);

  void loadLocked();
  void loadHWIDLocked();
  // Writes "settings.json" and "account.json"; a failure is logged, never returned.
  void saveLocked();
  std::string pathOf(const char* name) const;
  // The origin of the service's API: the option, else the built-in one.
  std::string apiOrigin() const;

  const Options opts_;
  const std::shared_ptr<Clock> clock_;
  // The machine's identifier for sign-in (tests replace it).
  std::function<std::string()> platformID_;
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
