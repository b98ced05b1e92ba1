/*
 * Routes the proxy core's log messages into whichever buffer was installed last. Installing stores
 * the buffer behind a mutex and registers a callback; for each message the callback maps the
 * severity, and the handler fetches the buffer, picks the level word and appends the text.
 */
#include "engine/core/corelog.h"

#include <mutex>

#include "proxy/log.h"

namespace velkin::core {
namespace {

// Function-local statics are built on first use, so the mutex and the buffer slot exist however
// early a message comes.
std::mutex& hookMu() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<logbuf::Buffer>& hookBuffer() {
  static std::shared_ptr<logbuf::Buffer> buf;
  return buf;
}

}  // namespace

std::string_view coreLogLevel(const CoreLogMessage& m) {
  if (!m.General) return logbuf::kInfo;
  switch (m.Severity) {
    case CoreLogSeverity::Error: return logbuf::kError;
    case CoreLogSeverity::Warning: return logbuf::kWarning;
    case CoreLogSeverity::Debug: return logbuf::kDebug;
    case CoreLogSeverity::Info:
    case CoreLogSeverity::Unknown: break;
  }
  return logbuf::kInfo;
}

namespace {

CoreLogSeverity severityOf(proxy::LogLevel l) {
  switch (l) {
    case proxy::LogLevel::Debug: return CoreLogSeverity::Debug;
    case proxy::LogLevel::Info: return CoreLogSeverity::Info;
    case proxy::LogLevel::Warning: return CoreLogSeverity::Warning;
    case proxy::LogLevel::Error: return CoreLogSeverity::Error;
    case proxy::LogLevel::None: break;
  }
  return CoreLogSeverity::Unknown;
}

}  // namespace

void installCoreLog(std::shared_ptr<logbuf::Buffer> buf) {
  {
    std::lock_guard lock(hookMu());
    hookBuffer() = std::move(buf);
  }
  // The proxy core's sink is stateless: every message looks the buffer up again.
  proxy::SetLogSink([](proxy::LogLevel level, std::string_view message) {
    bufHandler{}.Handle({true, severityOf(level), std::string(message)});
  });
}

void bufHandler::Handle(const CoreLogMessage& m) const {
  std::shared_ptr<logbuf::Buffer> buf;
  {
    std::lock_guard lock(hookMu());
    // The copied shared_ptr keeps the buffer alive through Add even if another is installed
    // meanwhile, and Add runs without the hook lock.
    buf = hookBuffer();
  }
  if (!buf) return;
  buf->Add(coreLogLevel(m), kCoreLogSource, m.Text);  // Add trims and redacts
}

}  // namespace velkin::core
