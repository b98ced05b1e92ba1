// Where the helper daemon listens by default, per platform.
#pragma once

namespace velkin::remote {

#ifdef __APPLE__
inline constexpr const char* kDefaultSocket = "/var/run/com.velkinvpn.helper.sock";
#else
inline constexpr const char* kDefaultSocket = "/run/com.velkinvpn.helper.sock";
#endif

}  // namespace velkin::remote
