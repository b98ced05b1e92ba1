// Keeping the stored subscription fresh: one download (through the tunnel when it
// runs), the refresh that stores its result, and when a refresh is due.
#include <algorithm>
#include <climits>

#include "engine/api/dispatch.h"
#include "engine/api/error.h"
#include "engine/api/service.h"
#include "net/run.h"

namespace velkin::api {

namespace {

constexpr int kDefaultIntervalHours = 12;
constexpr int64_t kMinuteMs = 60 * 1000;
constexpr int64_t kHourMs = 60 * kMinuteMs;
// From this many failures on, the wait stays at its longest.
constexpr int kMaxBackoffFailures = 7;
constexpr int64_t kMaxBackoffMs = 60 * kMinuteMs;

// The wait after the last attempt: 1 minute doubled per failure, at most an hour.
int64_t backoffMs(int failures) {
  if (failures >= kMaxBackoffFailures) return kMaxBackoffMs;
  return kMinuteMs << (failures - 1);
}

// A damaged file may hold a negative count; it counts as none.
int failuresOf(const account& a) { return std::max(a.Failures, 0); }

// Whether at least `spanMs` has passed from `since` to `now` (any stored `since`,
// however far off, without overflow).
bool passed(int64_t now, int64_t since, int64_t spanMs) { return since <= now - spanMs; }

}  // namespace

bool Service::refreshDue(int64_t nowMs, int intervalHours, const account& a) {
  if (!passed(nowMs, a.LastSuccess, int64_t{intervalHours} * kHourMs)) return false;
  const int failures = failuresOf(a);
  if (failures == 0) return true;
  return passed(nowMs, a.LastAttempt, backoffMs(failures));
}

bool Service::dueLocked(int64_t nowMs) const {
  if (acct_.URL.empty()) return false;
  int interval = kDefaultIntervalHours;
  if (profile_ && profile_->Meta.UpdateIntervalHours > 0) interval = profile_->Meta.UpdateIntervalHours;
  return refreshDue(nowMs, interval, acct_);
}

base::Result<sub::Downloaded> Service::download(const net::Ctx& ctx, const std::string& link,
                                                const std::vector<std::string>& mirrors) {
  std::string hwid;
  std::shared_ptr<core::Tunnel> eng;
  {
    std::lock_guard lock(mu_);
    hwid = hwid_;
    eng = eng_;
  }
  // While a tunnel runs the download leaves through the server in use; when that
  // gives no result it is repeated directly.
  net::DialFunc viaTunnel;
  if (eng->Running()) {
    viaTunnel = [eng](net::Ctx c, std::string network, std::string address) {
      return eng->Dial(std::move(c), std::move(network), std::move(address));
    };
  }
  net::Ctx c = ctx ? ctx : net::Background();
  return net::RunSync(c, sub::Download(c, link, mirrors, UserAgent(), hwid, std::move(viaTunnel)));
}

base::Err Service::Refresh(const net::Ctx& ctx) {
  std::string link;
  std::vector<std::string> mirrors;
  {
    std::lock_guard lock(mu_);
    if (acct_.URL.empty()) return NewError("no_account", "no account");
    if (refreshing_) return nullptr;  // the refresh under way does the work
    refreshing_ = true;
    link = acct_.URL;
    if (profile_) mirrors = profile_->Meta.Mirrors;
  }

  auto got = download(ctx, link, mirrors);

  sub::ProfilePtr profile;
  std::shared_ptr<core::Tunnel> eng;
  {
    std::lock_guard lock(mu_);
    refreshing_ = false;
    acct_.LastAttempt = clock_->NowMs();
    // Another link was added, or the user signed out, meanwhile: drop the result.
    if (acct_.URL != link) return nullptr;
    if (!got.ok()) {
      const int failures = failuresOf(acct_);
      acct_.Failures = failures == INT_MAX ? failures : failures + 1;
      acct_.LastError = Code(got.error());
      saveLocked();
    } else {
      acct_.Header = std::move(got->fetch.Header);
      acct_.Body = std::move(got->fetch.Body);
      acct_.LastSuccess = clock_->NowMs();
      acct_.LastError.clear();
      acct_.Failures = 0;
      setProfileLocked(std::move(got->profile));
      saveLocked();
      profile = profile_;
      eng = eng_;
    }
  }
  if (!got.ok()) {
    log_->Addf(logbuf::kWarning, logbuf::kSrcEngine, "subscription update failed: %s", Code(got.error()));
    return got.error();
  }

  if (!eng->Running()) return nullptr;
  if (profile->Placeholder) {
    log_->Addf(logbuf::kWarning, logbuf::kSrcEngine, "account is %s: disconnecting", profile->PlaceholderKind);
    (void)eng->Stop();
  } else if (base::Err e = eng->Reload(profile)) {
    log_->Addf(logbuf::kError, logbuf::kSrcEngine, "reload: %v", e);
  }
  return nullptr;
}

}  // namespace velkin::api
