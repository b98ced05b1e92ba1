#include "engine/api/refresher.h"

#include "engine/api/service.h"
#include "engine/core/status.h"

namespace velkin::api {

void runRefresher(Clock& clock, Ticker& ticker, const StopSignal& stop, const net::Ctx& life,
                  const RefresherHooks& hooks) {
  constexpr int64_t kForcedGapMs = std::chrono::milliseconds(kForcedRefreshGap).count();
  bool forcedBefore = false;
  int64_t lastForcedMs = 0;
  while (ticker.Wait(stop)) {
    int64_t now = clock.NowMs();
    bool due = hooks.due(now);
    // A wall clock set back counts as the gap having passed.
    bool gapPassed = !forcedBefore || now - lastForcedMs > kForcedGapMs || now < lastForcedMs;
    if (hooks.tunnelError() == core::kCodeAuthRejected && gapPassed) {
      forcedBefore = true;
      lastForcedMs = now;
    } else if (!due) {
      continue;
    }
    hooks.refresh(net::WithTimeout(life, kRefresherRefreshLimit));  // its result is the account's lastError
  }
}

void Service::startRefresher() {
  RefresherHooks hooks;
  hooks.due = [this](int64_t now) {
    std::lock_guard lock(mu_);
    return dueLocked(now);
  };
  hooks.tunnelError = [this] {
    std::shared_ptr<core::Tunnel> eng;
    {
      std::lock_guard lock(mu_);
      eng = eng_;
    }
    return eng->Status().Error;  // outside mu_: the helper's client asks its daemon
  };
  hooks.refresh = [this](const net::Ctx& ctx) { (void)Refresh(ctx); };
  std::shared_ptr<Ticker> ticker = clock_->NewTicker(kRefresherTick);  // the first tick a minute from now
  std::lock_guard lock(refresherMu_);
  refresherLife_ = net::WithCancel(net::Background());
  refresher_ = std::thread([this, hooks = std::move(hooks), ticker, life = refresherLife_] {
    runRefresher(*clock_, *ticker, stop_, life, hooks);
  });
}

void Service::stopRefresher() {
  std::lock_guard lock(refresherMu_);
  if (!refresher_.joinable()) return;
  stop_.Raise();
  refresherLife_->cancel();  // a refresh under way ends too
  refresher_.join();
}

}  // namespace velkin::api
