/*
 * Keeps a connection's latest condition as a state word, an error text and a send rate. Handshakes
 * and opened streams set the state to ok, while reported errors get their word from classifyErr.
 * One mutex guards all fields, so get() returns a matching set.
 */
#include "engine/hy2bridge/health.h"

#include <algorithm>
#include <cctype>

#include "hysteria/errors.h"
#include "net/errors.h"

namespace velkin::hy2bridge {

std::string classifyErr(const base::Err& err) {
  // Tested first, so a rejected login keeps its own state whatever its text says.
  if (base::As<hysteria::AuthError>(err)) return kAuthRejected;
  if (net::Classify(err) == "timeout") return kUDPTimeout;
  std::string text = base::Text(err);
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  if (text.find("timeout") != std::string::npos) return kUDPTimeout;
  return kError;
}

void HealthState::connected(uint64_t send_rate) {
  std::lock_guard lock(mu_);
  state_ = kOK;
  last_error_.clear();
  connected_ = std::chrono::system_clock::now();
  send_rate_ = send_rate;
}

void HealthState::streamOpened() {
  std::lock_guard lock(mu_);
  // When the state is already ok the error text is already empty, since both change together.
  if (state_ != kOK) {
    state_ = kOK;
    last_error_.clear();
  }
}

void HealthState::noteErr(const base::Err& err) {
  if (!err || base::As<hysteria::DialError>(err)) return;
  // Classified before locking, so the text search does not hold up readers.
  std::string cls = classifyErr(err);
  std::lock_guard lock(mu_);
  state_ = cls;
  last_error_ = base::Text(err);
}

HealthInfo HealthState::get() const {
  std::lock_guard lock(mu_);
  return HealthInfo{state_, last_error_, send_rate_};
}

std::chrono::system_clock::time_point HealthState::connectedAt() const {
  std::lock_guard lock(mu_);
  return connected_;
}

}  // namespace velkin::hy2bridge
