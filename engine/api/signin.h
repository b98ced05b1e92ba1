// Sign-in with a mailed code, and the token of a subscription link.
#pragma once

#include <string>
#include <string_view>

namespace velkin::api {

// Paths of the service's sign-in requests.
inline constexpr const char* kPathLogin = "/api/app/v1/login";
inline constexpr const char* kPathVerify = "/api/app/v1/verify";

// The part of the link's path after its first "/s/", without leading and
// trailing "/" (a "/" inside stays); empty when the link does not parse or has
// no "/s/".
std::string subToken(std::string_view link);

}  // namespace velkin::api
