#include "engine/core/engine.h"

#include "engine/core/corelog.h"

namespace velkin::core {

Engine::Engine() : log_(std::make_shared<logbuf::Buffer>()) { status_.State = kStateDisconnected; }

std::shared_ptr<Engine> Engine::New() {
  std::shared_ptr<Engine> e(new Engine());
  installCoreLog(e->log_);
  return e;
}

core::Status Engine::Status() const {
  std::lock_guard lock(mu_);
  return status_;
}

bool Engine::Running() const {
  std::lock_guard lock(mu_);
  return coreRunning_;
}

}  // namespace velkin::core
