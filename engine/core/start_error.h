// A failed engine start: a code of the status table ("no_servers", "port_in_use",
// ...) over the underlying error. Text "code: underlying text"; unwrapping gives
// the underlying error.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace velkin::core {

class StartError : public base::CodedError {
 public:
  StartError(std::string code, base::Err err) : base::CodedError(std::move(code), base::Text(err), err) {}
  const std::string& Code() const { return code(); }
  base::Err Err() const { return unwrap(); }
};

inline base::Err NewStartError(std::string code, base::Err err) {
  return std::make_shared<const StartError>(std::move(code), std::move(err));
}

}  // namespace velkin::core
