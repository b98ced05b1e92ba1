// The opening of an HTTP/2 connection as `nghttpd -v` reports receiving it, in a
// comparable form, for the tests that hold our HTTP/2 preface and the browser's
// side by side.
#pragma once

#include <string>
#include <vector>

namespace velkin::net::browsertls::testutil {

// For the first connection in `log` that carried a request, in order: each SETTINGS
// frame but ACKs ("SETTINGS 0x01:65536 ..."), each WINDOW_UPDATE ("WINDOW_UPDATE
// stream=0 15663105"), and the first HEADERS with its flags, priority fields and the
// names of its pseudo-header fields in order. Empty when no connection carried one.
std::vector<std::string> H2PrefaceShape(const std::string& log);

}  // namespace velkin::net::browsertls::testutil
