// The one Service behind the library's exported call: it owns the install's
// persistent state (settings, account, install identifier), the parsed
// subscription and the tunnel in use, and answers the snapshot.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "engine/api/clock.h"
#include "engine/api/options.h"
#include "engine/api/records.h"
#include "engine/api/stop_signal.h"
#include "engine/core/engine.h"
#include "engine/core/tunnel.h"
#include "engine/logbuf/buffer.h"
#include "engine/remote/client.h"
#include "engine/sub/download.h"
#include "engine/sub/profile.h"
#include "net/context.h"

namespace velkin::api {

// File names in the state directory.
inline constexpr const char* kSettingsFile = "settings.json";
inline constexpr const char* kAccountFile = "account.json";
inline constexpr const char* kHWIDFile = "hwid";

class Service {
 public:
  // What the service reads of "account.json": the account and its body
  // parsed. Parsing a body at the download limit takes a while, so "init"
  // does it before it takes the library's slot lock.
  struct StoredAccount {
    account acct;
    std::optional<sub::Profile> profile;
  };
  static StoredAccount ReadStoredAccount(const std::string& dir);

  // Creates the service from the options of "init"; without `stored` it reads
  // the account itself. `clock` stamps the account's times and drives the
  // background loops (tests pass their own).
  static base::Result<std::shared_ptr<Service>> New(Options opts, std::optional<StoredAccount> stored = std::nullopt,
                                                    std::shared_ptr<Clock> clock = SystemClock());

  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  // Ends the refresher if Close has not.
  ~Service();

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

  // Validates and stores the app settings; a running tunnel whose engine
  // configuration changes is stopped and connected again. A rejected record
  // ("invalid_settings") changes nothing.
  base::Err SetSettings(const net::Ctx& ctx, api::Settings next);
  // Pins a server and/or a location (both empty: automatic) and tells the tunnel.
  void Select(const std::string& serverId, const std::string& location);
  // Refreshes the subscription when due, chooses the tunnel and starts it.
  base::Err Connect(const net::Ctx& ctx);
  // Forgets the TUN descriptor and stops the tunnel in use.
  base::Err Disconnect();
  // A TUN descriptor handed over by the app (0 = none).
  void SetTunFD(int fd);
  // Takes up changes another party made to "settings.json" and "account.json".
  base::Err ReloadState(const net::Ctx& ctx);
  // Asks the tunnel in use for a probe round now.
  void TestNow();

  // Account sign-in and links (signin.cpp, api_client.cpp, link.cpp).

  // Downloads the subscription at `link`; on success it becomes the account's
  // one link, body and profile (the pins are cleared) and the tunnel is left
  // stopped. On failure nothing changes.
  base::Err SetLink(const net::Ctx& ctx, const std::string& link);
  // Stops the tunnel and forgets the account and the pins; settings stay.
  base::Err SignOut();
  // "VelkinVPN/<version> (<platform>; <os version>)", sent with every request to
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
  // Exchanges the mailed code for the account's link and adds that link. An
  // empty `deviceID` means the machine's own identifier.
  base::Err VerifyCode(const net::Ctx& ctx, const std::string& email, const std::string& code,
                       const std::string& deviceName, const std::string& deviceID);

  // Subscription refresh (refresh.cpp).

  // Downloads the stored link again; a new body replaces the stored one and is
  // applied to a running tunnel. Failures count for the backoff.
  base::Err Refresh(const net::Ctx& ctx);
  // The rule: whether an account is due for a refresh at `nowMs`, given the
  // refresh interval in hours.
  static bool refreshDue(int64_t nowMs, int intervalHours, const account& a);

  // Telemetry (telemetry.cpp).

  // Self-update (update.cpp).

  // Helper installation (helper_install.cpp).

 private:
  friend struct ServiceTestPeer;

  Service(Options opts, std::shared_ptr<Clock> clock);
  Service(Options opts, std::shared_ptr<Clock> clock, std::shared_ptr<core::Engine> engine);

  void loadLocked(StoredAccount stored);
  void loadHWIDLocked();
  // Sets the state directory to 0700 when it is open to others (logged).
  void tightenStateDir();
  // Makes `p` the profile; a body cut to its first servers is logged.
  void setProfileLocked(sub::Profile p);
  // The state files over the fresh-install defaults (missing or damaged: defaults).
  api::Settings readSettingsFile() const;
  account readAccountFile() const;
  // Writes "settings.json" and "account.json"; a failure is logged, never returned.
  void saveLocked();
  std::string pathOf(const char* name) const;
  // The origin of the service's API: the option, else the built-in one.
  std::string apiOrigin() const;

  // Tunnel control.
  // The engine configuration of `s`, with `tunFD` (0 when only comparing).
  core::Config engineConfig(const api::Settings& s, int tunFD) const;
  // Undoes a system proxy that a crashed run left set (logged, never fatal).
  void recoverSystemProxy();

  // Subscription refresh.
  // Whether a refresh of the stored account is due at `nowMs`.
  bool dueLocked(int64_t nowMs) const;
  // One download and parse of `link` (through the running tunnel first).
  base::Result<sub::Downloaded> download(const net::Ctx& ctx, const std::string& link,
                                         const std::vector<std::string>& mirrors);
  // The refresher (refresher.cpp): a thread from New to Close.
  void startRefresher();
  void stopRefresher();

  const Options opts_;
  const std::shared_ptr<Clock> clock_;
  // The machine's identifier for sign-in (tests replace it).
  std::function<std::string()> platformID_;
  const std::shared_ptr<logbuf::Buffer> log_;
  StopSignal stop_;

  mutable std::mutex mu_;
  std::shared_ptr<core::Tunnel> local_;   // the in-process engine
  std::shared_ptr<remote::Client> remote_;  // the helper daemon's client; null without a helper address
  std::shared_ptr<core::Tunnel> eng_;     // the tunnel in use: local_ or remote_
  int tunFD_ = 0;
  account acct_;
  sub::ProfilePtr profile_;
  api::Settings settings_;
  std::string hwid_;
  bool refreshing_ = false;
  std::optional<UpdateCheck> updCheck_;
  UpdateState updState_;

  // The refresher's thread and the context its refreshes run under; stopping
  // ends both (refresherMu_ guards them).
  std::mutex refresherMu_;
  net::Ctx refresherLife_;
  std::thread refresher_;
};

}  // namespace velkin::api
