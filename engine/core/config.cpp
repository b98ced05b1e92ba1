/*
 * Converts the start configuration to a JSON object and back. The two functions share their key
 * names only by convention, so a new field has to be added to both or it is lost on the way.
 */
#include "engine/core/config.h"

namespace velkin::core {

using base::Json;

Json toJson(const Config& c) {
  Json j = Json::object();
  j["net"] = xcfg::toJson(c.Net);
  j["systemProxy"] = c.SystemProxy;
  j["pref"] = c.Pref;
  j["strategy"] = c.Strategy;
  j["pinnedServer"] = c.PinnedServer;
  j["pinnedLocation"] = c.PinnedLocation;
  // Null keeps "unset" apart from an explicit false: unset means on, so writing false here would
  // turn port hopping off.
  j["portHopping"] = c.PortHopping ? Json(*c.PortHopping) : Json(nullptr);
  j["hopIntervalSec"] = c.HopIntervalSec;
  j["upMbps"] = c.UpMbps;
  j["downMbps"] = c.DownMbps;
  j["probeUrl"] = c.ProbeURL;
  j["geoDir"] = c.GeoDir;
  j["stateDir"] = c.StateDir;
  base::PutIfNotEmpty(j, "proxyServices", c.ProxyServices);
  base::PutIfNotEmpty(j, "tunFd", c.TunFD);
  base::PutIfNotEmpty(j, "killSwitch", c.KillSwitch);
  return j;
}

base::Err decodeJson(const Json& j, Config& c) {
  base::ObjectDecoder d(j, "Config");
  d.field("net", c.Net)
      .field("systemProxy", c.SystemProxy)
      .field("pref", c.Pref)
      .field("strategy", c.Strategy)
      .field("pinnedServer", c.PinnedServer)
      .field("pinnedLocation", c.PinnedLocation)
      .field("portHopping", c.PortHopping)
      .field("hopIntervalSec", c.HopIntervalSec)
      .field("upMbps", c.UpMbps)
      .field("downMbps", c.DownMbps)
      .field("probeUrl", c.ProbeURL)
      .field("geoDir", c.GeoDir)
      .field("stateDir", c.StateDir)
      .field("proxyServices", c.ProxyServices)
      .field("tunFd", c.TunFD)
      .field("killSwitch", c.KillSwitch);
  // The chain writes straight into c, so after an error the caller cannot assume that c still
  // holds its old values.
  return d.error();
}

}  // namespace velkin::core
