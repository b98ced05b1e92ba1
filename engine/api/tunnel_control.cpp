// Tunnel control: the settings that shape a tunnel, the choice of tunnel, and
// starting, stopping and re-reading what it runs on. The service mutex is held
// only to read or change fields; every tunnel operation runs after releasing it.
#include "base/format.h"
#include "base/json.h"
#include "engine/api/error.h"
#include "engine/api/service.h"
#include "engine/core/engine.h"
#include "engine/sub/parse.h"
#include "engine/xcfg/config.h"

namespace velkin::api {

namespace {

constexpr const char* kCodeNoAccount = "no_account";
constexpr const char* kCodeInvalidSettings = "invalid_settings";
constexpr const char* kCodeHelperOutdated = "helper_outdated";
// Both bounds are inclusive, and the message in validate repeats them as text, so a change here
// needs one there too.
constexpr int kMinHopIntervalSec = 5;
constexpr int kMaxHopIntervalSec = 120;

// Why `s` cannot be stored, or null.
base::Err validate(const Settings& s) {
  // Zero is the one value accepted outside the range: 0, 5 and 120 pass, while -5, 4 and 121 are
  // refused.
  if (s.HopIntervalSec != 0 && (s.HopIntervalSec < kMinHopIntervalSec || s.HopIntervalSec > kMaxHopIntervalSec))
    return NewError(kCodeInvalidSettings, "hop interval must be 5-120 s");
  for (const xcfg::Rule& r : s.Net.Rules) {
    if (!xcfg::userRule(r.Type, r.Value, r.Action))
      return NewError(kCodeInvalidSettings, "invalid rule " + r.Type + " " + r.Value);
  }
  return nullptr;
}

bool isPlaceholder(const sub::ProfilePtr& p) { return p && p->Placeholder; }

// Whether the daemon answers and speaks our protocol version.
base::Err checkHelper(remote::Client& helper) {
  auto version = helper.Hello();
  if (!version.ok())
    return NewError(core::kCodeHelperUnavailable, "the Velkin helper is not installed or not running", version.error());
  // Any difference is refused, not just a lower number: with the app at 1, a helper that answers 2
  // gets this code too.
  if (*version != remote::kProtocolVersion)
    return NewError(kCodeHelperOutdated,
                    base::Sprintf("helper speaks version %d, app %d", *version, remote::kProtocolVersion));
  return nullptr;
}

}  // namespace

// SetSettings and ReloadState compare dumps of this result to decide whether a running tunnel must
// reconnect. Only a setting copied here can cause that; one left out is merely stored.
core::Config Service::engineConfig(const Settings& s, int tunFD) const {
  core::Config c;
  c.Net = s.Net;
  c.SystemProxy = s.SystemProxy;
  c.Pref = s.Pref;
  c.Strategy = s.Strategy;
  c.PinnedServer = s.PinnedServer;
  c.PinnedLocation = s.PinnedLocation;
  c.PortHopping = s.PortHopping;
  c.HopIntervalSec = s.HopIntervalSec;
  c.UpMbps = s.UpMbps;
  c.DownMbps = s.DownMbps;
  c.ProxyServices = s.ProxyServices;
  c.KillSwitch = s.KillSwitch;
  c.ProbeURL = opts_.ProbeURL;
  c.GeoDir = opts_.GeoDir;
  c.StateDir = opts_.Dir;
  c.TunFD = tunFD;
  return c;
}

base::Err Service::SetSettings(const net::Ctx& ctx, Settings next) {
  if (base::Err e = validate(next)) return e;
  std::string before, after;
  std::shared_ptr<core::Tunnel> eng;
  {
    std::lock_guard lock(mu_);
    // The descriptor is 0 on both sides of the comparison, so one handed over by SetTunFD never
    // counts as a settings change.
    before = base::Dump(core::toJson(engineConfig(settings_, 0)));
    settings_ = std::move(next);
    saveLocked();
    after = base::Dump(core::toJson(engineConfig(settings_, 0)));
    // The copied pointer keeps this tunnel alive for the calls below, even if Connect on another
    // thread replaces eng_ once the mutex is free.
    eng = eng_;
  }
  if (before == after || !eng->Running()) return nullptr;
  log_->Add(logbuf::kInfo, logbuf::kSrcEngine, "settings changed: reconnecting");
  (void)eng->Stop();
  // Connect rather than Start on eng, because the new settings may name another mode and Connect
  // chooses the tunnel again. An error from here concerns the reconnect; the settings are already
  // stored.
  return Connect(ctx);
}

void Service::Select(const std::string& serverId, const std::string& location) {
  std::shared_ptr<core::Tunnel> eng;
  {
    std::lock_guard lock(mu_);
    settings_.PinnedServer = serverId;
    settings_.PinnedLocation = location;
    saveLocked();
    eng = eng_;
  }
  eng->Select(serverId, location);
}

base::Err Service::Connect(const net::Ctx& ctx) {
  bool due = false, hasLink = false, hasProfile = false;
  {
    std::lock_guard lock(mu_);
    due = dueLocked(clock_->NowMs());
    hasLink = !acct_.URL.empty();
    hasProfile = profile_ != nullptr;
  }
  if (!hasLink) return NewError(kCodeNoAccount, "no account");
  // A failed refresh leaves the stored profile in use.
  if (due || !hasProfile) (void)Refresh(ctx);

  sub::ProfilePtr profile;
  core::Config cfg;
  std::shared_ptr<core::Tunnel> chosen, previous;
  std::shared_ptr<remote::Client> helper;
  {
    // The state is read anew because Refresh, called with the mutex free, may have replaced the
    // profile. Taking profile, settings and descriptor under one lock keeps them from different
    // moments.
    std::lock_guard lock(mu_);
    profile = profile_;
    cfg = engineConfig(settings_, tunFD_);
    // Full-device mode runs in the helper daemon when the app names one; without
    // a helper address the local engine runs the TUN inbound on the handed-over
    // descriptor.
    if (settings_.Net.Mode == xcfg::kModeTun) helper = remote_;
    chosen = helper ? std::shared_ptr<core::Tunnel>(helper) : local_;
    previous = eng_;
    eng_ = chosen;
  }
  if (!profile) return NewError(kCodeNoAccount, "subscription not downloaded yet");
  // The tunnel being left is stopped before the other one starts, so that a mode switch does not
  // run both at once.
  if (chosen != previous) (void)previous->Stop();
  if (helper) {
    if (base::Err e = checkHelper(*helper)) return e;
  }
  return chosen->Start(std::move(profile), std::move(cfg));
}

base::Err Service::Disconnect() {
  std::shared_ptr<core::Tunnel> eng;
  {
    std::lock_guard lock(mu_);
    tunFD_ = 0;
    eng = eng_;
  }
  return eng->Stop();
}

void Service::SetTunFD(int fd) {
  std::lock_guard lock(mu_);
  tunFD_ = fd;
}

void Service::TestNow() {
  std::shared_ptr<core::Tunnel> eng;
  {
    std::lock_guard lock(mu_);
    eng = eng_;
  }
  eng->TestNow();
}

// With the tunnel stopped, only the fields are updated. A running one is stopped when no usable
// profile remains, restarted through Connect when its configuration changed, and otherwise given a
// changed profile by Reload.
base::Err Service::ReloadState(const net::Ctx& ctx) {
  Settings settings = readSettingsFile();
  account acct = readAccountFile();

  bool configChanged = false, profileChanged = false;
  sub::ProfilePtr profile;
  std::shared_ptr<core::Tunnel> eng;
  {
    std::lock_guard lock(mu_);
    const std::string before = base::Dump(core::toJson(engineConfig(settings_, 0)));
    settings_ = std::move(settings);
    configChanged = before != base::Dump(core::toJson(engineConfig(settings_, 0)));

    // Both comparisons must come before acct is moved into acct_, after which the old values are
    // gone.
    const bool bodyChanged = acct.Body != acct_.Body;
    const bool linkChanged = acct.URL != acct_.URL;
    acct_ = std::move(acct);
    sub::ProfilePtr old = profile_;
    if (!acct_.Body.empty() && bodyChanged) {
      auto parsed = sub::ParseBody(acct_.Body, acct_.Header);
      // A body that does not parse leaves the old profile in place, so while a link remains the
      // tunnel keeps its servers.
      if (parsed.ok()) setProfileLocked(std::move(*parsed));
    }
    if (acct_.URL.empty()) profile_.reset();
    if (linkChanged && !acct_.URL.empty()) log_->SetStandingSecrets({acct_.URL});
    // Compares pointers, not server lists, which is why old is taken before the parse and the
    // sign-out above.
    profileChanged = profile_ != old;
    profile = profile_;
    eng = eng_;
  }

  if (!eng->Running()) return nullptr;
  if (!profile || isPlaceholder(profile)) return eng->Stop();
  if (configChanged) {
    (void)eng->Stop();
    return Connect(ctx);
  }
  if (profileChanged) return eng->Reload(std::move(profile));
  return nullptr;
}

void Service::recoverSystemProxy() {
  if (base::Err e = core::RecoverSystemProxy(opts_.Dir))
    log_->Addf(logbuf::kError, logbuf::kSrcEngine, "restoring system proxy after a crash: %v", e);
}

}  // namespace velkin::api
