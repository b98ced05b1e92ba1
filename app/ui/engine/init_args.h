// The argument object of the engine's "init", built once at start-up from the
// running environment: state and geo data directories, version, platform word,
// OS version, default network mode and the helper daemon's socket path.
#pragma once

#include <string>

#include "app/ui/engine/engine_api.h"

namespace velkin::app {

// The inputs the init object is made of, so it can be built from any environment.
struct InitEnv {
  std::string platform;        // "macos" or "linux"
  std::string home;            // HOME; may be empty
  std::string xdgDataHome;     // XDG_DATA_HOME (Linux); may be empty
  std::string executablePath;  // resolved path of the running program
  std::string osVersionText;   // the operating system's version text
};

// The platform word of this build: "macos" or "linux".
std::string platformWord();

// The environment of this process.
InitEnv currentInitEnv();

// macOS: HOME + "/Library/Application Support/com.velkinvpn.velkin" (a missing HOME
// gives an empty prefix). Linux: XDG_DATA_HOME (when absolute) or HOME +
// "/.local/share", followed by "/velkin".
std::string stateDir(const InitEnv& env);
// macOS: two levels above the executable (the bundle's Contents) + "/Resources/geo".
// Linux: two levels above the executable (the install prefix) + "/share/velkin/geo"; when
// that folder is missing and the program runs from a build tree (<build>/app/ui), <build>/geo.
std::string geoDir(const InitEnv& env);
// The first run of digits with one or more dot-separated groups, or "".
std::string osVersion(const std::string& versionText);
// The helper daemon's socket.
std::string helperAddr(const std::string& platform);

Json initObject(const InitEnv& env);

}  // namespace velkin::app
