// Typed errors of the Hysteria 2 client, found anywhere in a chain with base::As.
#pragma once

#include <string>

#include "base/error.h"

namespace velkin::hysteria {

// The server answered the authentication request with anything but status 233.
class AuthError : public base::ErrorBase {
 public:
  explicit AuthError(int status) : status_(status) {}
  std::string text() const override { return "authentication failed (status " + std::to_string(status_) + ")"; }
  int status() const { return status_; }

 private:
  int status_;
};

// The connection is fine but the server could not reach the requested
// destination (its TCP response carried an error).
class DialError : public base::ErrorBase {
 public:
  DialError(std::string target, std::string message) : target_(std::move(target)), message_(std::move(message)) {}
  std::string text() const override { return "server failed to reach " + target_ + ": " + message_; }
  const std::string& target() const { return target_; }
  const std::string& message() const { return message_; }

 private:
  std::string target_, message_;
};

}  // namespace velkin::hysteria
