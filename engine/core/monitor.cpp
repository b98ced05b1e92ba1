// The two tasks of a run: the monitor, which probes the servers in rounds, lets
// the policy choose and moves the state, and the statistics loop, which turns
// the core's byte counters into rates and totals.
#include <unordered_set>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "base/format.h"
#include "engine/core/engine.h"
#include "engine/core/selector.h"
#include "engine/hy2bridge/bridge.h"

namespace velkin::core {

namespace {

using namespace std::chrono_literals;

constexpr auto kHealthyWait = 300s;
constexpr auto kFullRoundEvery = 600s;
constexpr auto kMinWait = 1s;
constexpr auto kTick = 1s;

// The wait after an unhealthy round, by the number of unhealthy rounds in a row.
Clock::Duration unhealthyWait(int n) {
  // Rounds 1 and 2 give 1 s, rounds 3 to 5 give 5 s, and 30 s holds from the sixth on.
  if (n >= 6) return 30s;
  if (n >= 3) return 5s;
  return 1s;
}

// One round's results, written by its probe tasks.
struct RoundResults {
  // Guards both pending and results, as probes may finish on different threads.
  std::mutex mu;
  std::condition_variable done;
  size_t pending = 0;
  selector::ResultMap results;
};

net::Task<void> probeOne(std::shared_ptr<RoundResults> round, ProbeFunc probe, net::Ctx ctx,
                         std::shared_ptr<proxy::Instance> inst, std::string id, std::string url,
                         std::shared_ptr<logbuf::Buffer> log) {
  auto r = co_await probe(ctx, *inst, id, url);
  // Zero stands for a failed probe; refreshServerListLocked shows it as -1, unlike a server with
  // no entry, which it shows as 0.
  std::chrono::nanoseconds delay{0};
  if (r) {
    delay = *r;
  } else {
    log->Addf(logbuf::kDebug, logbuf::kSrcEngine, "probe %s failed: %v", id, r.error());
  }
  std::lock_guard lock(round->mu);
  round->results[id] = selector::Result{delay};
}

}  // namespace

void Engine::monitor(std::shared_ptr<Run> run) {
  Clock& clock = *hooks_.clock;
  // Counting from the start puts the first full round 600 s later, so the opening round asks the
  // policy for a partial one.
  Clock::TimePoint lastFull = clock.Now();
  int unhealthy = 0;
  for (;;) {
    std::vector<selector::Server> targets;
    std::shared_ptr<proxy::Instance> inst;
    std::string url;
    {
      std::lock_guard lock(mu_);
      if (!inst_ || run->ctx->done()) return;
      Clock::TimePoint now = clock.Now();
      bool full = now - lastFull >= kFullRoundEvery;
      targets = policy_->ProbeTargets(full);
      // The copied pointer keeps the instance alive through the round, which runs without mu_.
      inst = inst_;
      url = cfg_.ProbeURL;
      updateStatus([](core::Status& s) { s.Testing = true; });
      // Taken from the round's start, so the time spent probing does not push back the next full
      // round.
      if (full) lastFull = now;
    }

    selector::ResultMap results = probeRound(run, inst, targets, url);
    if (run->ctx->done()) return;

    Clock::Duration wait;
    {
      std::lock_guard lock(mu_);
      // The run may have ended while mu_ was free; checking again under the lock keeps late
      // results from overwriting the state of a stopped engine.
      if (!inst_ || run->ctx->done()) return;
      updateStatus([](core::Status& s) { s.Testing = false; });
      // Read before Round, which may change it; comparing the two values logs a switch once
      // instead of after each round.
      bool fallbackBefore = policy_->Fallback();
      auto [current, changed] = policy_->Round(results);
      // The selection goes first because refreshServerListLocked takes DelayMs from the ServerID
      // set here.
      applySelectionLocked(current);
      refreshServerListLocked();
      bool fallback = policy_->Fallback();
      if (fallback && !fallbackBefore) {
        logf(logbuf::kWarning, "fast mode (UDP) unreachable for %d rounds: using compatibility mode (TCP)", 2);
      } else if (!fallback && fallbackBefore) {
        logf(logbuf::kInfo, "fast mode (UDP) is back");
      }

      if (policy_->Healthy()) {
        setStateLocked(kStateConnected, "", "");
        unhealthy = 0;
        // Cut short while fallen back: if the last full round began 301 s ago, 600 - 301 leaves
        // 299 s.
        wait = kHealthyWait;
        // While fallen back, the next full round (which probes the UDP servers
        // again) must come on time.
        if (fallback) wait = std::min<Clock::Duration>(wait, kFullRoundEvery - (clock.Now() - lastFull));
      } else {
        auto [code, text] = failureReasonLocked();
        unhealthy++;
        std::string state = status_.State;
        // A refused account skips the grace rounds below and shows no_route at once. Other
        // failures need three unhealthy rounds in a row, with a tunnel that was connected showing
        // reconnecting until then.
        if (code == kCodeAuthRejected) {
          setStateLocked(kStateNoRoute, code, text);
        } else if (state == kStateConnected || state == kStateReconnecting) {
          setStateLocked(kStateReconnecting, "", "");
          if (unhealthy >= 3) setStateLocked(kStateNoRoute, code, text);
        } else if (unhealthy >= 3) {
          setStateLocked(kStateNoRoute, code, text);
        }
        wait = unhealthyWait(unhealthy);
      }
    }
    // A slow round can run past the time the next full one is due: 605 s after the last, the
    // fallback wait is -5 s and becomes 1 s here.
    wait = std::max<Clock::Duration>(wait, kMinWait);
    // Elapsed and Kicked both lead to another round. A kick only brings it forward; whether it is
    // a full one still depends on the time since lastFull.
    if (clock.WaitUntil(run->kick, clock.Now() + wait) == WaitEnd::Stopped) return;
  }
}

// Runs the probes side by side as coroutines and blocks the calling thread until the last
// completion. There is no timeout here, so even a stopped run leaves only after each probe has
// returned.
selector::ResultMap Engine::probeRound(const std::shared_ptr<Run>& run, const std::shared_ptr<proxy::Instance>& inst,
                                       const std::vector<selector::Server>& targets, const std::string& url) {
  // A server listed twice is one server: it is probed once.
  std::vector<std::string> ids;
  std::unordered_set<std::string> seen;
  for (const auto& t : targets) {
    if (seen.insert(t.ID).second) ids.push_back(t.ID);
  }
  // Shared with the probes and their completions, since the last completion may still be releasing
  // the mutex when this function returns.
  auto round = std::make_shared<RoundResults>();
  // Set in full before the first spawn; counting up along the way would let a quick probe bring
  // the count to zero while others are yet to start.
  round->pending = ids.size();
  for (const auto& id : ids) {
    // The completion runs whatever became of the probe, so the count always drops.
    asio::co_spawn(net::NewStrand(), probeOne(round, hooks_.probe, run->ctx, inst, id, url, log_),
                   [round](std::exception_ptr) {
                     std::lock_guard lock(round->mu);
                     if (--round->pending == 0) round->done.notify_all();
                   });
  }
  if (ids.empty()) return {};
  std::unique_lock lock(round->mu);
  round->done.wait(lock, [&] { return round->pending == 0; });
  return std::move(round->results);
}

void Engine::statsLoop(std::shared_ptr<Run> run) {
  Clock& clock = *hooks_.clock;
  Clock::TimePoint next = clock.Now() + kTick;
  for (;;) {
    if (clock.WaitUntil(run->tick, next) == WaitEnd::Stopped) return;
    Clock::TimePoint now = clock.Now();
    // A ticker: ticks missed while the clock jumped are dropped.
    next += kTick;
    // If a tick was due at 10 s and the clock jumped to 250 s, next would be 11 s; it becomes 251
    // s, giving one tick rather than a burst.
    if (next <= now) next = now + kTick;

    std::lock_guard lock(mu_);
    if (!inst_ || run->ctx->done()) return;
    uint64_t up = 0, down = 0;
    for (const auto& s : servers_) {
      auto t = inst_->traffic(s.ID);
      if (!t) {  // the core does not count: no statistics
        // One missing counter discards the whole sum, so a partial total is not shown as the
        // traffic of all servers.
        up = down = 0;
        break;
      }
      up += t->uplink;
      down += t->downlink;
    }
    updateStatus([&](core::Status& s) {
      // A rate needs an earlier sample and counters that did not fall, as the unsigned subtraction
      // would wrap; otherwise the previous rates stay. For example, 3000 more bytes over 2 s give
      // 1500.
      if (lastTick_ && up >= lastUp_ && down >= lastDown_) {
        double secs = std::chrono::duration<double>(now - *lastTick_).count();
        if (secs > 0) {
          s.UpBps = static_cast<uint64_t>(static_cast<double>(up - lastUp_) / secs);
          s.DownBps = static_cast<uint64_t>(static_cast<double>(down - lastDown_) / secs);
        }
      }
      s.UpTotal = up;
      s.DownTotal = down;
    });
    lastUp_ = up;
    lastDown_ = down;
    lastTick_ = now;
  }
}

// Blames the account only if every bridge reports a rejection and no server of another protocol
// has a positive result. An empty pair means no particular reason is known.
std::pair<std::string, std::string> Engine::failureReasonLocked() {
  if (bridges_.empty()) return {};
  for (const auto& [id, bridge] : bridges_) {
    if (bridge->Health().State != hy2bridge::kAuthRejected) return {};
  }
  const auto& results = policy_->Results();
  for (const auto& s : servers_) {
    if (s.Protocol == sub::kProtocolHysteria2) continue;
    auto it = results.find(s.ID);
    if (it != results.end() && it->second.positive()) return {};
  }
  return {kCodeAuthRejected, "server refused this account"};
}

void Engine::applySelectionLocked(const std::string& id) {
  const sub::Server* server = nullptr;
  for (const auto& s : servers_) {
    if (s.ID == id) {
      server = &s;
      break;
    }
  }
  // An empty or unknown id leaves both the selector and the status as they were.
  if (!server || id.empty()) return;
  // Compared before the set below, so only a real change of server is logged.
  if (sel_->current() != id) logf(logbuf::kInfo, "using server %s (%s, %s)", id, server->Location, server->Protocol);
  sel_->set(id, server->Protocol == sub::kProtocolVLESS);
  bool fallback = policy_->Fallback();
  updateStatus([&](core::Status& s) {
    s.ServerID = server->ID;
    s.ServerName = server->Name;
    s.Location = server->Location;
    s.Protocol = server->Protocol;
    s.Fallback = fallback;
  });
}

void Engine::refreshServerListLocked() {
  const auto& results = policy_->Results();
  auto rowDelay = [&](const std::string& id) {
    auto it = results.find(id);
    if (it == results.end()) return 0;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(it->second.Delay).count();
    if (it->second.Delay.count() <= 0) return -1;
    // Rounded up to at least 1: a delay of 0.4 ms truncates to 0, which would read as not probed.
    return static_cast<int>(std::max<int64_t>(ms, 1));
  };
  std::vector<ServerStatus> rows;
  rows.reserve(servers_.size());
  for (const auto& s : servers_) rows.push_back({s.ID, s.Name, s.Location, s.Protocol, rowDelay(s.ID)});
  updateStatus([&](core::Status& st) {
    st.Servers = std::move(rows);
    // DelayMs has no failure value: both a failed and an absent result of the current server give
    // 0.
    int d = st.ServerID.empty() ? 0 : rowDelay(st.ServerID);
    st.DelayMs = d > 0 ? d : 0;
  });
}

}  // namespace velkin::core
