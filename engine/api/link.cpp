// Adding a subscription link, signing out, and the user agent of every request.
#include "base/format.h"
#include "engine/api/error.h"
#include "engine/api/service.h"
#include "engine/sub/link.h"

namespace velkin::api {

std::string Service::UserAgent() const {
  // An empty version is sent as 0.0.0, so "macos" with "14.1" gives VelkinVPN/0.0.0 (macos; 14.1).
  const std::string& version = opts_.Version.empty() ? std::string("0.0.0") : opts_.Version;
  return base::Sprintf("VelkinVPN/%s (%s; %s)", version, opts_.Platform, opts_.OSVersion);
}

// Checks and downloads the link first, then stops the tunnel and replaces account, profile and
// pins under one lock. The download and Stop run without mu_, which is held only to copy a setting
// or pointer and for the final swap.
base::Err Service::SetLink(const net::Ctx& ctx, const std::string& link) {
  bool allowOther = false;
  {
    std::lock_guard lock(mu_);
    allowOther = settings_.AllowOtherSubs;
  }
  auto normalized = sub::NormalizeLink(link, allowOther);
  if (!normalized.ok()) return NewError(kCodeBadLink, base::Text(normalized.error()), normalized.error());

  // A failed download stores nothing and leaves the tunnel alone.
  auto got = download(ctx, *normalized, {});
  if (!got.ok()) return got.error();

  std::shared_ptr<core::Tunnel> eng;
  {
    std::lock_guard lock(mu_);
    eng = eng_;
  }
  (void)eng->Stop();

  // Counted here because the profile is moved away below while the log line still needs the
  // number.
  size_t servers = got->profile.Servers.size();
  {
    std::lock_guard lock(mu_);
    const int64_t now = clock_->NowMs();
    // Starting from a blank account also drops the old LastError and Failures.
    acct_ = account{};
    acct_.URL = *normalized;
    acct_.Header = std::move(got->fetch.Header);
    acct_.Body = std::move(got->fetch.Body);
    acct_.LastSuccess = now;
    acct_.LastAttempt = now;
    setProfileLocked(std::move(got->profile));
    settings_.PinnedServer.clear();
    settings_.PinnedLocation.clear();
    saveLocked();
  }
  log_->SetStandingSecrets({*normalized});
  log_->Addf(logbuf::kInfo, logbuf::kSrcEngine, "account added (%d servers)", servers);
  return nullptr;
}

// Stops the tunnel through a copied pointer, without holding mu_, before clearing the account,
// profile and pins together.
base::Err Service::SignOut() {
  std::shared_ptr<core::Tunnel> eng;
  {
    std::lock_guard lock(mu_);
    eng = eng_;
  }
  (void)eng->Stop();
  std::lock_guard lock(mu_);
  acct_ = account{};
  profile_.reset();
  settings_.PinnedServer.clear();
  settings_.PinnedLocation.clear();
  saveLocked();
  return nullptr;
}

}  // namespace velkin::api
