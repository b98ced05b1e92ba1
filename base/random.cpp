/*
 * Draws bytes from OpenSSL in RandomFill, on which RandomBytes and RandomHex build; these two
 * return either the full length or an error.
 */
#include "base/random.h"

#include <climits>

#include <openssl/err.h>
#include <openssl/rand.h>

#include "base/encoding.h"

namespace velkin::base {

Err RandomFill(void* out, size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    // RAND_bytes takes an int, so larger requests go in chunks of at most INT_MAX. A zero n skips
    // the loop and succeeds.
    int chunk = n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
    if (RAND_bytes(p, chunk) != 1) {
      char buf[256];
      ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
      return New(std::string("secure random: ") + buf);
    }
    p += chunk;
    n -= static_cast<size_t>(chunk);
  }
  return nullptr;
}

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (Err e = RandomFill(out.data(), n)) return e;
  return out;
}

Result<std::string> RandomHex(size_t n) {
  auto bytes = RandomBytes(n);
  if (!bytes) return bytes.error();
  return HexEncode(*bytes);
}

}  // namespace velkin::base
