// The kill switch around the daemon's engine. A full-device start with the
// user's kill switch on engages it first: from then on, traffic that the TUN
// would carry is dropped while the TUN is not there (the engine stopped,
// restarted or crashed) instead of leaving by the physical interface. The
// user's stop, after the engine has stopped, releases it; so does a start that
// failed, which leaves the user disconnected. While the tunnel runs, the engine
// itself blocks the TUN while no server works.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "engine/core/tunnel.h"

namespace velkin::helper {

// What the kill switch acts on; the system's by default.
struct Switch {
  std::function<base::Err(const std::string& physicalInterface)> engage;
  std::function<base::Err()> release;
  std::function<std::string()> physicalInterface;  // for a bind interface of "auto"
};
Switch SystemSwitch();

class KillSwitchTunnel : public core::Tunnel {
 public:
  explicit KillSwitchTunnel(std::shared_ptr<core::Tunnel> inner, Switch sw = SystemSwitch());

  base::Err Start(sub::ProfilePtr profile, core::Config cfg) override;
  base::Err Stop() override;

  net::Task<base::Result<net::StreamPtr>> Dial(net::Ctx ctx, std::string network, std::string address) override {
    return inner_->Dial(std::move(ctx), std::move(network), std::move(address));
  }
  base::Err Reload(sub::ProfilePtr profile) override { return inner_->Reload(std::move(profile)); }
  bool Running() override { return inner_->Running(); }
  void Select(const std::string& id, const std::string& loc) override { inner_->Select(id, loc); }
  core::Status Status() override { return inner_->Status(); }
  void TestNow() override { inner_->TestNow(); }

 private:
  base::Err releaseLocked();

  const std::shared_ptr<core::Tunnel> inner_;
  const Switch sw_;
  std::mutex mu_;
  bool engaged_ = false;
};

}  // namespace velkin::helper
