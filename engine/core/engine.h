// The tunnel engine: runs one tunnel at a time and publishes its Status.
#pragma once

#include <memory>
#include <mutex>

#include "engine/core/status.h"
#include "engine/core/tunnel.h"
#include "engine/logbuf/buffer.h"

namespace velkin::core {

class Engine : public Tunnel {
 public:
  // A new engine in the state "disconnected", with its 1000-line log buffer, which
  // also receives the proxy core's log from now on.
  static std::shared_ptr<Engine> New();

  // A copy of the published status (with its own copy of the server rows).
  core::Status Status() override;
  // Whether a proxy core instance runs.
  bool Running() override;
  // The engine's log buffer, shared with whoever writes into the same log.
  const std::shared_ptr<logbuf::Buffer>& Log() const { return log_; }

  base::Err Start(sub::ProfilePtr profile, Config cfg) override;
  base::Err Stop() override;
  base::Err Reload(sub::ProfilePtr profile) override;
  void Select(const std::string& serverId, const std::string& location) override;
  void TestNow() override;
  net::Task<base::Result<net::StreamPtr>> Dial(net::Ctx ctx, std::string network, std::string address) override;

 private:
  Engine();

  const std::shared_ptr<logbuf::Buffer> log_;
  mutable std::mutex mu_;
  core::Status status_;
  Config cfg_;
  sub::ProfilePtr profile_;
  bool coreRunning_ = false;  // a proxy core instance exists (set by a start)
};

// Restores a system proxy that a crashed run left set, from the backup file in
// `stateDir`; nothing to do when there is none.
base::Err RecoverSystemProxy(const std::string& stateDir);

}  // namespace velkin::core
