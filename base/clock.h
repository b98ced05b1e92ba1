// Time helpers. Times on the wire are milliseconds since the Unix epoch.
#pragma once

#include <chrono>
#include <cstdint>

namespace velkin::base {

// Wall-clock time, milliseconds since the Unix epoch.
inline int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace velkin::base
