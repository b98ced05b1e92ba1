/*
 * Turns a raw machine identifier into a salted digest, normalising it first so that equal
 * identifiers give equal digests.
 */
#include "engine/api/device_id.h"

#include <openssl/sha.h>

#include "base/encoding.h"
#include "engine/sub/text.h"

namespace velkin::api {

std::string HashDeviceID(std::string_view raw) {
  std::string_view id = sub::trimSpace(raw);
  // Tested before salting, because the salt alone would still produce a digest.
  if (id.empty()) return {};
  std::string input = std::string(VELKIN_DEVICE_SALT) + sub::toLower(id);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace velkin::api
