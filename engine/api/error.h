// The error of the library's reply envelope: a code and a log-only message.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace velkin::api {

// Codes of the dispatcher itself.
inline constexpr const char* kCodeBadArgs = "bad_args";
inline constexpr const char* kCodeInternal = "internal";
inline constexpr const char* kCodeNotInitialized = "not_initialized";
inline constexpr const char* kCodeUnknownMethod = "unknown_method";
inline constexpr const char* kCodeBadLink = "bad_link";

class Error : public base::CodedError {
 public:
  Error(std::string code, std::string message, base::Err cause = nullptr)
      : base::CodedError(std::move(code), std::move(message), std::move(cause)) {}
  const std::string& Code() const { return code(); }
  const std::string& Msg() const { return message(); }
};

inline base::Err NewError(std::string code, std::string message, base::Err cause = nullptr) {
  return std::make_shared<const Error>(std::move(code), std::move(message), std::move(cause));
}

// {"code": ..., "message": ...}
base::Json toJson(const Error& e);

}  // namespace velkin::api
