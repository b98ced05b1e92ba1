// A failed subscription download: a code ("bad_url", "http_404", "timeout", ...)
// and the underlying error. Text "code: underlying text"; unwrapping gives the
// underlying error.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace velkin::sub {

class FetchError : public base::CodedError {
 public:
  FetchError(std::string code, base::Err err)
      : base::CodedError(std::move(code), base::Text(err), err) {}
  const std::string& Code() const { return code(); }
  base::Err Err() const { return unwrap(); }
};

// A FetchError with `code` over `err`.
inline base::Err NewFetchError(std::string code, base::Err err) {
  return std::make_shared<const FetchError>(std::move(code), std::move(err));
}

// A FetchError with `code` over a plain error whose text is `message`.
inline base::Err NewFetchError(std::string code, std::string message) {
  return NewFetchError(std::move(code), base::New(std::move(message)));
}

}  // namespace velkin::sub
