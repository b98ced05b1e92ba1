#include "engine/api/refresher.h"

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

}  // namespace velkin::api
