/*
 * Wraps a tunnel so that a full-device start first blocks traffic outside it, and a stop lifts the
 * block again. Start engages the switch before the inner engine starts and undoes that if the
 * engine fails; Stop ends the engine first and releases after it. The flag engaged_, guarded by
 * mu_, makes a release happen only after an engage.
 */
#include "engine/cmd/velkin-helper/kill_switch.h"

#include "base/format.h"
#include "engine/core/start_error.h"
#include "engine/core/status.h"
#include "engine/netbind/netbind.h"
#include "engine/xcfg/settings.h"
#include "proxy/tun/routing.h"

namespace velkin::helper {

Switch SystemSwitch() {
  return Switch{
      .engage = [](const std::string& physical) { return proxy::tun::EngageKillSwitch(physical); },
      .release = [] { return proxy::tun::ReleaseKillSwitch(); },
      .physicalInterface = [] { return netbind::PhysicalInterface(); },
  };
}

KillSwitchTunnel::KillSwitchTunnel(std::shared_ptr<core::Tunnel> inner, Switch sw)
    : inner_(std::move(inner)), sw_(std::move(sw)) {}

base::Err KillSwitchTunnel::Start(sub::ProfilePtr profile, core::Config cfg) {
  std::lock_guard lock(mu_);
  // A start while the engine runs is not "wanted", so when the engine refuses it, the release
  // below is skipped and the running tunnel keeps its block.
  const bool wanted = cfg.KillSwitch && cfg.Net.Mode == xcfg::kModeTun && !inner_->Running();
  if (wanted) {
    std::string physical = cfg.Net.BindInterface;
    if (physical.empty() || physical == "auto") physical = sw_.physicalInterface();
    if (physical.empty())
      return core::NewStartError(core::kCodeStart, base::New("kill switch: no physical network interface"));
    if (base::Err e = sw_.engage(physical)) return core::NewStartError(core::kCodeStart, base::Errorf("kill switch: %w", e));
    engaged_ = true;
  }
  base::Err e = inner_->Start(std::move(profile), std::move(cfg));
  if (e && wanted) (void)releaseLocked();
  return e;
}

base::Err KillSwitchTunnel::Stop() {
  // Called without the lock, which Start holds during the whole bring-up, so a stop reaches the
  // engine at once.
  base::Err e = inner_->Stop();
  std::lock_guard lock(mu_);
  base::Err released = releaseLocked();
  return e ? e : released;
}

base::Err KillSwitchTunnel::releaseLocked() {
  if (!engaged_) return nullptr;
  engaged_ = false;
  if (base::Err e = sw_.release()) return base::Errorf("kill switch: %w", e);
  return nullptr;
}

}  // namespace velkin::helper
