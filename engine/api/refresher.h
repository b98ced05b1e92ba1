// The subscription refresher: a loop on a thread of the service that wakes once
// a minute and refreshes the subscription when it is due, or when the servers
// refuse the account (at most once per five minutes for that reason).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "engine/api/clock.h"
#include "engine/api/stop_signal.h"
#include "net/context.h"

namespace velkin::api {

inline constexpr std::chrono::minutes kRefresherTick{1};
// Least time between two refreshes forced by "auth_rejected".
inline constexpr std::chrono::minutes kForcedRefreshGap{5};
// Limit of one refresh the refresher starts.
inline constexpr std::chrono::seconds kRefresherRefreshLimit{60};

// What the loop asks of the service.
struct RefresherHooks {
  std::function<bool(int64_t nowMs)> due;      // a refresh is due by the schedule
  std::function<std::string()> tunnelError;    // the error code of the tunnel in use
  std::function<void(const net::Ctx&)> refresh;
};

// Runs until `stop` is raised: at every tick of `ticker`, refreshes within a
// fresh context of kRefresherRefreshLimit under `life` (which the service ends
// when it closes, so a refresh under way ends too).
void runRefresher(Clock& clock, Ticker& ticker, const StopSignal& stop, const net::Ctx& life,
                  const RefresherHooks& hooks);

}  // namespace velkin::api
