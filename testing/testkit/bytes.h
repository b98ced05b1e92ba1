// Hex text for test data and messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velkin::testkit {

// Throws std::invalid_argument on an odd length or a character that is no hex digit.
std::vector<uint8_t> FromHex(std::string_view hex);
// Lower-case hex.
std::string ToHex(const uint8_t* p, size_t n);
inline std::string ToHex(std::string_view s) { return ToHex(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
template <class C>
  requires(sizeof(typename C::value_type) == 1)
std::string ToHex(const C& c) {
  return ToHex(reinterpret_cast<const uint8_t*>(c.data()), c.size());
}

}  // namespace velkin::testkit
