// A bridge's health: what the engine's monitor reads, moved by handshakes, opened
// streams and the errors the SOCKS server reports. Safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/error.h"

namespace velkin::hy2bridge {

inline constexpr const char* kUnknown = "unknown";
inline constexpr const char* kOK = "ok";
inline constexpr const char* kAuthRejected = "auth_rejected";
inline constexpr const char* kUDPTimeout = "udp_timeout";
inline constexpr const char* kError = "error";

// "auth_rejected" for the client's authentication error; "udp_timeout" for a
// network time-out or a message containing "timeout" in any letter case; else
// "error".
std::string classifyErr(const base::Err& err);

struct HealthInfo {
  std::string State;
  std::string LastError;
  uint64_t SendRate = 0;  // bytes per second agreed at the last handshake
};

class HealthState {
 public:
  // After a successful handshake.
  void connected(uint64_t send_rate);
  // After a TCP stream was opened through the client.
  void streamOpened();
  // An error of the backend; a failed dial of a destination through a working
  // connection leaves the state alone.
  void noteErr(const base::Err& err);
  HealthInfo get() const;
  std::chrono::system_clock::time_point connectedAt() const;

 private:
  mutable std::mutex mu_;
  std::string state_ = kUnknown;
  std::string last_error_;
  std::chrono::system_clock::time_point connected_{};
  uint64_t send_rate_ = 0;
};

}  // namespace velkin::hy2bridge
