// The tunnel engine: runs one tunnel at a time and publishes its Status. This file
// holds what exists before any tunnel has run: creation, the status and the log.
#pragma once

#include <memory>
#include <mutex>

#include "engine/core/status.h"
#include "engine/logbuf/buffer.h"

namespace velkin::core {

class Engine {
 public:
  // A new engine in the state "disconnected", with its 1000-line log buffer, which
  // also receives the proxy core's log from now on.
  static std::shared_ptr<Engine> New();

  // A copy of the published status (with its own copy of the server rows).
  core::Status Status() const;
  // Whether a proxy core instance runs.
  bool Running() const;
  // The engine's log buffer, shared with whoever writes into the same log.
  const std::shared_ptr<logbuf::Buffer>& Log() const { return log_; }

 private:
  Engine();

  const std::shared_ptr<logbuf::Buffer> log_;
  mutable std::mutex mu_;
  core::Status status_;
  bool coreRunning_ = false;  // a proxy core instance exists (set by a start)
};

}  // namespace velkin::core
