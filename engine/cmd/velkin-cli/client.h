// The library started as this user's own client, as the desktop app starts it:
// the state folder, the "init" argument, and JSON calls through the library.
#pragma once

#include <string>

#include "base/json.h"
#include "engine/cmd/velkin-cli/library.h"

namespace velkin::cli {

// The state folder of this user (the desktop app's), or "" when neither variable
// names one: on Linux $XDG_DATA_HOME/velkin, else ~/.local/share/velkin; on macOS
// ~/Library/Application Support/com.velkinvpn.velkin.
std::string StateDir();

// The geo data beside this program: the build tree's "geo" folder, or an
// installed share/velkin/geo. Empty when neither exists.
std::string FindGeoDir();

// The "init" argument for the state folder `dir`: the build's version, this
// platform and its OS version, default mode "proxy", the helper's socket.
base::Json InitArgs(const std::string& dir);

// One call; the parsed envelope (an "ok": false envelope when it does not parse).
base::Json Call(const Library& lib, const std::string& method, const base::Json& args);
bool OK(const base::Json& reply);
// The envelope's error code ("internal" when it has none).
std::string ErrorCode(const base::Json& reply);
// "code: message" (a message that starts with its code already is shown as it is).
std::string ErrorText(const base::Json& reply);

}  // namespace velkin::cli
