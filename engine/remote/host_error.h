// A failed reply of the helper daemon, or the client's own "helper_unavailable".
// Text "code: message".
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace velkin::remote {

class HostError : public base::CodedError {
 public:
  HostError(std::string code, std::string msg) : base::CodedError(std::move(code), std::move(msg)) {}
  const std::string& Code() const { return code(); }
  const std::string& Msg() const { return message(); }
};

inline base::Err NewHostError(std::string code, std::string msg) {
  return std::make_shared<const HostError>(std::move(code), std::move(msg));
}

}  // namespace velkin::remote
