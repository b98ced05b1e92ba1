// The local proxy ports: the SOCKS port and the HTTP port right after it.
#pragma once

#include <utility>

#include "base/result.h"

namespace velkin::core {

// Pairs tried in order when no local port is set: (17890, 17891) ... (17988, 17989).
inline constexpr int kAutoPortFirst = 17890;
inline constexpr int kAutoPortPairs = 50;

// Whether a TCP listener can be opened on host:port now (it is closed at once).
bool portFree(const char* host, int port);

// (SOCKS port, HTTP port). A local port of 1 or more takes that port and the next
// ("ports %d/%d are in use" otherwise); 0 or less takes the first free pair of
// the automatic ones ("no free local port"). LAN sharing tests 0.0.0.0, else
// 127.0.0.1.
base::Result<std::pair<int, int>> pickPorts(int localPort, bool shareLan);

}  // namespace velkin::core
