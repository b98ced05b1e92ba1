// The core's own log lines. They go to one process-wide sink that the embedding
// program installs (the engine points it at its log ring); without a sink they
// are dropped. Each instance filters by its configured "loglevel" first.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/format.h"
#include "proxy/config.h"

namespace velkin::proxy {

using LogSink = std::function<void(LogLevel level, std::string_view message)>;

// Replaces the sink; an empty function removes it. Safe from any thread.
void SetLogSink(LogSink sink);

// Sends one line to the sink, if any.
void EmitLog(LogLevel level, std::string_view message);

// An instance's view of the log: lines below its level are not even formatted.
class Logger {
 public:
  explicit Logger(LogConfig cfg = {}) : cfg_(cfg) {}
  bool enabled(LogLevel l) const { return cfg_.level != LogLevel::None && l >= cfg_.level; }
  bool accessEnabled() const { return cfg_.access; }

  template <class... Args>
  void log(LogLevel l, std::string_view fmt, const Args&... args) const {
    if (enabled(l)) EmitLog(l, base::Sprintf(fmt, args...));
  }
  template <class... Args> void debug(std::string_view f, const Args&... a) const { log(LogLevel::Debug, f, a...); }
  template <class... Args> void info(std::string_view f, const Args&... a) const { log(LogLevel::Info, f, a...); }
  template <class... Args> void warning(std::string_view f, const Args&... a) const { log(LogLevel::Warning, f, a...); }
  template <class... Args> void error(std::string_view f, const Args&... a) const { log(LogLevel::Error, f, a...); }
  // An access line ("from A accepted B [in -> out]"), sent at "info" when access lines are on.
  template <class... Args>
  void access(std::string_view fmt, const Args&... args) const {
    if (cfg_.access) EmitLog(LogLevel::Info, base::Sprintf(fmt, args...));
  }

 private:
  LogConfig cfg_;
};

}  // namespace velkin::proxy
