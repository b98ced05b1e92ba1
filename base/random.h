// Bytes from the system's cryptographically secure random source (OpenSSL).
#pragma once

#include <cstddef>
#include <string>

#include "base/result.h"

namespace velkin::base {

// Fills `out` with `n` secure random bytes.
Err RandomFill(void* out, size_t n);
// `n` secure random bytes.
Result<std::string> RandomBytes(size_t n);
// `n` secure random bytes as 2n lower-case hex digits.
Result<std::string> RandomHex(size_t n);

}  // namespace velkin::base
