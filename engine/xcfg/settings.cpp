/*
 * Supplies the default settings and converts settings and rules to and from JSON. Encoding and
 * decoding each spell out the key names, so a new field has to be added to both under the same key
 * or it is lost on a round trip. Rules are converted by their own pair of functions, which the
 * settings functions use for each list element. Decoding writes into an existing object and
 * changes only what the JSON mentions.
 */
#include "engine/xcfg/settings.h"

namespace velkin::xcfg {

using base::Json;

// Fields not assigned here keep their zero values: no local port, no credentials, fake DNS and ad
// blocking off. The mode is taken as given, without a check that it is a known one.
Settings DefaultSettings(const std::string& mode) {
  Settings s;
  s.Mode = mode.empty() ? kModeProxy : mode;
  s.ChinaDirect = true;
  s.BypassLAN = true;
  s.BlockQUIC = "auto";
  s.RemoteDNS = kDefaultRemoteDNS;
  s.DirectDNS = kDefaultDirectDNS;
  s.MTU = 1500;
  s.BindInterface = kBindInterfaceAuto;
  s.LogLevel = kDefaultLogLevel;
  return s;
}

Json toJson(const Rule& r) {
  Json j = Json::object();
  j["type"] = r.Type;
  j["value"] = r.Value;
  j["action"] = r.Action;
  return j;
}

namespace {
// An empty list becomes null rather than [].
Json stringsOrNull(const std::vector<std::string>& v) {
  return base::ListOrNull(v, [](const std::string& s) { return Json(s); });
}
}  // namespace

Json toJson(const Settings& s) {
  Json j = Json::object();
  j["mode"] = s.Mode;
  j["localPort"] = s.LocalPort;
  j["shareLan"] = s.ShareLAN;
  j["proxyUser"] = s.ProxyUser;
  j["proxyPass"] = s.ProxyPass;
  j["chinaDirect"] = s.ChinaDirect;
  j["bypassLan"] = s.BypassLAN;
  j["blockAds"] = s.BlockAds;
  j["blockQuic"] = s.BlockQUIC;
  j["ipv6"] = s.IPv6;
  j["remoteDns"] = s.RemoteDNS;
  j["directDns"] = s.DirectDNS;
  j["fakeDns"] = s.FakeDNS;
  j["rules"] = base::ListOrNull(s.Rules, [](const Rule& r) { return toJson(r); });
  j["mtu"] = s.MTU;
  j["tunName"] = s.TunName;
  j["tunAutoRoute"] = s.TunAutoRoute;
  // These four lists are left out when empty, while empty rules and excluded routes are written as
  // null. Decoding such text over settings that already hold a TUN list therefore keeps the old
  // list.
  base::PutIfNotEmpty(j, "tunExtraRoutes", s.TunExtraRoutes);
  base::PutIfNotEmpty(j, "tunGateway", s.TunGateway);
  base::PutIfNotEmpty(j, "tunDns", s.TunDNS);
  base::PutIfNotEmpty(j, "tunWfpBlock", s.TunWfpBlock);
  j["excludedRoutes"] = stringsOrNull(s.ExcludedRoutes);
  j["bindInterface"] = s.BindInterface;
  j["logLevel"] = s.LogLevel;
  return j;
}

base::Err decodeJson(const Json& j, Rule& r) {
  base::ObjectDecoder d(j, "Rule");
  d.field("type", r.Type).field("value", r.Value).field("action", r.Action);
  return d.error();
}

// An absent key leaves its member as it was, and a null list empties it. Start from a
// value-initialised Settings when the JSON should be the only source.
base::Err decodeJson(const Json& j, Settings& s) {
  base::ObjectDecoder d(j, "Settings");
  d.field("mode", s.Mode)
      .field("localPort", s.LocalPort)
      .field("shareLan", s.ShareLAN)
      .field("proxyUser", s.ProxyUser)
      .field("proxyPass", s.ProxyPass)
      .field("chinaDirect", s.ChinaDirect)
      .field("bypassLan", s.BypassLAN)
      .field("blockAds", s.BlockAds)
      .field("blockQuic", s.BlockQUIC)
      .field("ipv6", s.IPv6)
      .field("remoteDns", s.RemoteDNS)
      .field("directDns", s.DirectDNS)
      .field("fakeDns", s.FakeDNS)
      .field("rules", s.Rules)
      .field("mtu", s.MTU)
      .field("tunName", s.TunName)
      .field("tunAutoRoute", s.TunAutoRoute)
      .field("tunExtraRoutes", s.TunExtraRoutes)
      .field("tunGateway", s.TunGateway)
      .field("tunDns", s.TunDNS)
      .field("tunWfpBlock", s.TunWfpBlock)
      .field("excludedRoutes", s.ExcludedRoutes)
      .field("bindInterface", s.BindInterface)
      .field("logLevel", s.LogLevel);
  // A member of the wrong type does not stop the others from being read, so on error the settings
  // may already be partly changed.
  return d.error();
}

}  // namespace velkin::xcfg
