// The proxy core's own log goes into one process-wide log buffer: the buffer of
// the engine constructed last. The proxy core's console log is pointed at the
// stateless sink bufHandler, which looks the buffer up for every message.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "engine/logbuf/buffer.h"

namespace velkin::core {

// Source word of the proxy core's lines (a build setting).
inline constexpr const char* kCoreLogSource = VELKIN_CORE_LOG_SOURCE;

enum class CoreLogSeverity { Debug, Info, Warning, Error, Unknown };

// One message of the proxy core's log.
struct CoreLogMessage {
  // A general log message carries a severity; every other kind (an access
  // record, for example) is logged as "info".
  bool General = true;
  CoreLogSeverity Severity = CoreLogSeverity::Unknown;
  std::string Text;
};

// The level word a message is stored with.
std::string_view coreLogLevel(const CoreLogMessage& m);

// Points the proxy core's log at `buf` (null: its messages are dropped) and
// registers the sink with the proxy core.
void installCoreLog(std::shared_ptr<logbuf::Buffer> buf);

// The sink of the proxy core's console log: adds each message to the installed
// buffer, or drops it when none is installed.
class bufHandler {
 public:
  void Handle(const CoreLogMessage& m) const;
};

}  // namespace velkin::core
