/*
 * Runs the life of one tunnel: start, stop, live profile change, server selection and dialing.
 * Calls that change the tunnel take mu_ and work through the Locked helpers, while the status and
 * the published instance have small locks of their own for readers. Start brings the core up and
 * then launches two threads; Stop ends their waits, joins them without mu_ and tears the rest
 * down. Locks nest in the order stopMu_, mu_, then statusMu_ or instMu_.
 */
#include "engine/core/engine.h"

#include <set>

#include "base/clock.h"
#include "base/format.h"
#include "engine/core/corelog.h"
#include "engine/core/probe.h"
#include "engine/core/selector.h"
#include "engine/core/start_error.h"
#include "engine/hy2bridge/bridge.h"
#include "engine/netbind/netbind.h"
#include "engine/xcfg/config.h"

namespace velkin::core {

using base::Err;

namespace {

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

Engine::Engine(EngineHooks hooks) : hooks_(std::move(hooks)), log_(std::make_shared<logbuf::Buffer>()) {
  status_.State = kStateDisconnected;
}

std::shared_ptr<Engine> Engine::New() { return New(EngineHooks{}); }

std::shared_ptr<Engine> Engine::New(EngineHooks hooks) {
  if (!hooks.clock) hooks.clock = RealClock();
  if (!hooks.probe) {
    hooks.probe = [](net::Ctx ctx, proxy::Instance& inst, std::string tag, std::string url) {
      return probe(std::move(ctx), inst, std::move(tag), std::move(url));
    };
  }
  if (!hooks.sysProxy) hooks.sysProxy = sysproxy::NewManager;
  // The constructor is private, so make_shared could not call it.
  std::shared_ptr<Engine> e(new Engine(std::move(hooks)));
  installCoreLog(e->log_);
  return e;
}

// Destroying a std::thread that is still joinable terminates the process, so the run's threads
// must be joined before the members go.
Engine::~Engine() { Stop(); }

core::Status Engine::Status() {
  std::lock_guard lock(statusMu_);
  return status_;
}

bool Engine::Running() {
  std::lock_guard lock(instMu_);
  return published_ != nullptr;
}

Err Engine::Start(sub::ProfilePtr profile, Config cfg) {
  std::lock_guard lock(mu_);
  return startLocked(std::move(profile), std::move(cfg));
}

Err Engine::startLocked(sub::ProfilePtr profile, Config cfg) {
  if (inst_) return base::New("already running");
  if (!profile) profile = std::make_shared<const sub::Profile>();
  if (profile->Placeholder) {
    // Only "paused" has its own code. A kind such as "disabled" returns kCodeExpired, and the
    // status detail then carries the word "disabled".
    bool paused = profile->PlaceholderKind == "paused";
    std::string code = paused ? kCodePaused : kCodeExpired;
    setStateLocked(kStateDisconnected, code, paused ? profile->ResumesOn : profile->PlaceholderKind);
    return NewStartError(code, base::New("subscription has only placeholder entries: " +
                                         joined(profile->PlaceholderMessages, "; ")));
  }
  if (profile->Servers.empty()) {
    setStateLocked(kStateDisconnected, kCodeNoServers, "");
    return NewStartError(kCodeNoServers, base::New("no servers"));
  }

  if (cfg.ProbeURL.empty()) cfg.ProbeURL = kDefaultProbeURL;
  if (cfg.Net.BindInterface == "auto") cfg.Net.BindInterface = netbind::PhysicalInterface();
  // The refusals above return before this point, so they leave the stored configuration and
  // profile as they were.
  cfg_ = std::move(cfg);
  profile_ = std::move(profile);
  setStateLocked(kStateConnecting, "", "");
  updateStatus([](core::Status& s) {
    s.Fallback = false;
    s.UpBps = s.DownBps = s.UpTotal = s.DownTotal = 0;
  });
  lastUp_ = lastDown_ = 0;
  lastTick_.reset();
  // Set before the bring-up, so that lines logged while the servers start are already redacted.
  setSecretsLocked();

  // A failed bring-up can leave some parts built, and teardown copes with those that are missing.
  // The final state is set last, after the run's fields are cleared; an error that is not a
  // StartError gets the general code kCodeStart.
  if (Err e = bringUpLocked()) {
    teardownLocked();
    clearRunStatusLocked();
    const auto* se = base::As<StartError>(e);
    setStateLocked(kStateDisconnected, se ? se->Code() : kCodeStart, base::Text(e));
    return e;
  }

  auto run = std::make_shared<Run>();
  run->ctx = net::WithCancel(net::Background());
  run_ = run;
  // The threads share ownership of the Run but reach the engine through a plain pointer, which is
  // valid only because Stop joins them.
  run->monitor = std::thread([this, run] { monitor(run); });
  run->stats = std::thread([this, run] { statsLoop(run); });
  return nullptr;
}

// Works in two locked sections with the joins between them, because a task may be waiting for mu_
// and joining it under that lock would deadlock. In the gap inst_ is still set, so a Start gets
// "already running". A second Stop waits on stopMu_, then finds no instance and returns null.
Err Engine::Stop() {
  std::lock_guard serial(stopMu_);
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(mu_);
    if (!inst_) return nullptr;
    setStateLocked(kStateDisconnecting, "", "");
    run = std::move(run_);
    // Ended under the lock, so a task that takes the lock next sees the end.
    if (run) {
      run->ctx->cancel();
      run->kick.Stop();
      run->tick.Stop();
    }
  }
  if (run) {
    run->monitor.join();
    run->stats.join();
  }
  std::lock_guard lock(mu_);
  Err result = teardownLocked();
  clearRunStatusLocked();
  setStateLocked(kStateDisconnected, "", "");
  logf(logbuf::kInfo, "engine stopped");
  return result;
}

// Undoes a full or partial bring-up. The system proxy is restored first, so that applications are
// not left pointing at a closed port; if that fails, the error is kept for the caller and the
// teardown goes on.
Err Engine::teardownLocked() {
  Err result;
  if (sp_) {
    if (Err e = sp_->Restore()) {
      logf(logbuf::kError, "restoring system proxy: %v", e);
      result = e;
    }
    sp_.reset();
  }
  {
    std::lock_guard lock(instMu_);
    // Withdrawn before the close, so a new Dial reports "not connected"; one that already copied
    // the pointer keeps the object alive.
    published_.reset();
  }
  if (inst_) {
    inst_->close();
    inst_.reset();
  }
  dns_.reset();
  for (auto& [id, bridge] : bridges_) bridge->Close();
  bridges_.clear();
  run_.reset();
  return result;
}

// UpTotal and DownTotal are left alone: the totals of the last run stay readable until the next
// start zeroes them.
void Engine::clearRunStatusLocked() {
  updateStatus([](core::Status& s) {
    s.ServerID.clear();
    s.ServerName.clear();
    s.Location.clear();
    s.Protocol.clear();
    s.SocksPort = s.HTTPPort = 0;
    s.UpBps = s.DownBps = 0;
    s.DelayMs = 0;
    s.Fallback = false;
    s.Testing = false;
  });
}

Err Engine::Reload(sub::ProfilePtr profile) {
  std::lock_guard lock(mu_);
  if (!inst_) {
    profile_ = std::move(profile);
    return nullptr;
  }
  if (!profile || profile->Placeholder || profile->Servers.empty()) {
    return NewStartError(kCodeExpired, base::New("new profile has no servers"));
  }
  profile_ = profile;
  setSecretsLocked();

  // Servers are compared by ID, and the sets also absorb duplicates. With A, B, B running and A, C
  // incoming, the first B is removed and the second skipped; A then counts as kept and only C is
  // added.
  std::set<std::string> incoming, running;
  for (const auto& s : profile->Servers) incoming.insert(s.ID);
  for (const auto& s : servers_) {
    if (incoming.count(s.ID) || !running.insert(s.ID).second) continue;
    inst_->removeOutbound(s.ID);
    if (auto it = bridges_.find(s.ID); it != bridges_.end()) {
      it->second->Close();
      bridges_.erase(it);
    }
    logf(logbuf::kInfo, "removed server %s", s.ID);
  }
  running.clear();
  for (const auto& s : servers_) running.insert(s.ID);
  for (const auto& s : profile->Servers) {
    if (!running.insert(s.ID).second) continue;  // kept, or a duplicate of one just added
    // A server that cannot be added is logged and does not fail the reload, so the others still
    // get their turn.
    if (Err e = addServerLocked(s)) {
      logf(logbuf::kError, "add server %s: %v", s.ID, e);
    } else {
      logf(logbuf::kInfo, "added server %s", s.ID);
    }
  }

  servers_ = profile->Servers;
  policy_->SetServers(policyServers(servers_));
  if (policy_->Current().empty()) applySelectionLocked(policy_->Initial());
  refreshServerListLocked();
  kickLocked();
  return nullptr;
}

void Engine::Select(const std::string& serverId, const std::string& location) {
  std::lock_guard lock(mu_);
  cfg_.PinnedServer = serverId;
  cfg_.PinnedLocation = location;
  if (!policy_) return;
  policy_->Pinned = serverId;
  policy_->PinnedLocation = location;
  // A stopped tunnel keeps its policy for the next start but shows no server in use.
  if (inst_ && !serverId.empty()) applySelectionLocked(serverId);
  kickLocked();
}

void Engine::TestNow() {
  std::lock_guard lock(mu_);
  kickLocked();
}

// run_ is null before the threads start and once Stop has taken it; a kick is then dropped.
void Engine::kickLocked() {
  if (run_) run_->kick.Kick();
}

net::Task<base::Result<net::StreamPtr>> Engine::Dial(net::Ctx ctx, std::string, std::string address) {
  std::shared_ptr<proxy::Instance> inst;
  {
    std::lock_guard lock(instMu_);
    // The lock must end before the co_await, since a suspended coroutine would go on holding it
    // and might resume on another thread. The local copy keeps the instance alive until the dial
    // is done.
    inst = published_;
  }
  if (!inst) co_return base::Result<net::StreamPtr>(base::New("not connected"));
  co_return co_await dialVia(std::move(ctx), *inst, xcfg::kTagProxy, std::move(address));
}

// Dereferences profile_ unchecked, so callers must have stored a non-null profile first.
void Engine::setSecretsLocked() {
  std::vector<std::string> secrets;
  for (const auto& s : profile_->Servers) {
    for (const std::string* v : {&s.Host, &s.Auth, &s.UUID, &s.PublicKey, &s.ObfsPassword}) {
      if (!v->empty()) secrets.push_back(*v);
    }
  }
  log_->SetSecrets(secrets);
}

// Old and new state are compared before the fields are overwritten, so repeating the same state
// and code logs nothing, even with a new detail. Since is stamped on entering connected, survives
// a repeated connected and a change to reconnecting, and is zero in other states.
void Engine::setStateLocked(const std::string& state, const std::string& code, const std::string& detail) {
  updateStatus([&](core::Status& s) {
    if (state != s.State || code != s.Error) logf(logbuf::kInfo, "state %s %s", state, code);
    if (state == kStateConnected && s.State != kStateConnected) s.Since = base::NowMs();
    if (state != kStateConnected && state != kStateReconnecting) s.Since = 0;
    s.State = state;
    s.Error = code;
    s.ErrorText = detail;
  });
  // The kill switch's part in a running full-device tunnel: while no server
  // works, nothing that reaches the TUN goes anywhere.
  if (inst_ && cfg_.KillSwitch && cfg_.Net.Mode == xcfg::kModeTun)
    inst_->setTunBlocked(state == kStateReconnecting || state == kStateNoRoute);
}

// Needs no engine, so it can run before one is created.
Err RecoverSystemProxy(const std::string& stateDir, const SysProxyFactory& sysProxy) {
  std::string file = stateDir + "/" + kSysProxyBackup;
  auto manager = sysProxy ? sysProxy(file, {}) : sysproxy::NewManager(file, {});
  if (!manager->Pending()) return nullptr;
  return manager->Restore();
}

}  // namespace velkin::core
