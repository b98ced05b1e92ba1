// The argument of "init".
#pragma once

#include <string>

#include "base/json.h"

namespace velkin::api {

struct Options {
  std::string Dir;          // private state directory; required
  std::string GeoDir;       // the proxy core's geo data files
  std::string Version;      // the app's version
  std::string Platform;     // "macos", ...; empty becomes "unknown"
  std::string OSVersion;
  std::string DefaultMode;  // network mode of a fresh install
  std::string APIBase;      // origin of the service's API; empty = built in
  std::string HelperAddr;   // helper daemon socket; empty = no helper
  std::string ProbeURL;     // URL probed through each server; empty = the build's default

  bool operator==(const Options&) const = default;
};

base::Err decodeJson(const base::Json& j, Options& o);

}  // namespace velkin::api
