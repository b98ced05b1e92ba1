#include "engine/core/engine.h"

#include "engine/core/corelog.h"
#include "engine/core/start_error.h"

namespace velkin::core {

Engine::Engine() : log_(std::make_shared<logbuf::Buffer>()) { status_.State = kStateDisconnected; }

std::shared_ptr<Engine> Engine::New() {
  std::shared_ptr<Engine> e(new Engine());
  installCoreLog(e->log_);
  return e;
}

core::Status Engine::Status() {
  std::lock_guard lock(mu_);
  return status_;
}

bool Engine::Running() {
  std::lock_guard lock(mu_);
  return coreRunning_;
}

// Bringing a tunnel up is not part of this build yet; nothing calls it.
base::Err Engine::Start(sub::ProfilePtr, Config) {
  return NewStartError(kCodeStart, base::New("starting a tunnel is not available in this build"));
}

base::Err Engine::Stop() { return nullptr; }

base::Err Engine::Reload(sub::ProfilePtr profile) {
  std::lock_guard lock(mu_);
  profile_ = std::move(profile);
  return nullptr;
}

void Engine::Select(const std::string& serverId, const std::string& location) {
  std::lock_guard lock(mu_);
  cfg_.PinnedServer = serverId;
  cfg_.PinnedLocation = location;
}

void Engine::TestNow() {}

net::Task<base::Result<net::StreamPtr>> Engine::Dial(net::Ctx, std::string, std::string) {
  co_return base::Result<net::StreamPtr>(base::New("not connected"));
}

base::Err RecoverSystemProxy(const std::string&) { return nullptr; }

}  // namespace velkin::core
