/*
 * Writes Status and its server rows as JSON and reads them back. The encoder for Status calls the
 * one for ServerStatus on each row, and the decoders name the same keys, so a key changed on one
 * side must change on the other.
 */
#include "engine/core/status.h"

namespace velkin::core {

using base::Json;
using base::PutIfNotEmpty;

// A row writes its members even when empty, and a delay of 0 or -1 has a meaning of its own.
Json toJson(const ServerStatus& s) {
  Json j = Json::object();
  j["id"] = s.ID;
  j["name"] = s.Name;
  j["location"] = s.Location;
  j["protocol"] = s.Protocol;
  j["delayMs"] = s.DelayMs;
  return j;
}

Json toJson(const Status& s) {
  Json j = Json::object();
  j["state"] = s.State;
  PutIfNotEmpty(j, "error", s.Error);
  PutIfNotEmpty(j, "errorText", s.ErrorText);
  PutIfNotEmpty(j, "serverId", s.ServerID);
  PutIfNotEmpty(j, "serverName", s.ServerName);
  PutIfNotEmpty(j, "location", s.Location);
  PutIfNotEmpty(j, "protocol", s.Protocol);
  j["fallback"] = s.Fallback;
  j["delayMs"] = s.DelayMs;
  // Zero counts as empty for numbers: a status that was never connected has no "since".
  PutIfNotEmpty(j, "since", s.Since);
  PutIfNotEmpty(j, "socksPort", s.SocksPort);
  PutIfNotEmpty(j, "httpPort", s.HTTPPort);
  j["upBps"] = s.UpBps;
  j["downBps"] = s.DownBps;
  j["upTotal"] = s.UpTotal;
  j["downTotal"] = s.DownTotal;
  // Starts as an array, so a status without servers gives [] and not null.
  Json rows = Json::array();
  for (const auto& r : s.Servers) rows.push_back(toJson(r));
  j["servers"] = std::move(rows);
  j["testing"] = s.Testing;
  return j;
}

base::Err decodeJson(const Json& j, ServerStatus& s) {
  base::ObjectDecoder d(j, "ServerStatus");
  d.field("id", s.ID)
      .field("name", s.Name)
      .field("location", s.Location)
      .field("protocol", s.Protocol)
      .field("delayMs", s.DelayMs);
  return d.error();
}

// A missing key is no error, which the members left out by toJson rely on.
base::Err decodeJson(const Json& j, Status& s) {
  base::ObjectDecoder d(j, "Status");
  d.field("state", s.State)
      .field("error", s.Error)
      .field("errorText", s.ErrorText)
      .field("serverId", s.ServerID)
      .field("serverName", s.ServerName)
      .field("location", s.Location)
      .field("protocol", s.Protocol)
      .field("fallback", s.Fallback)
      .field("delayMs", s.DelayMs)
      .field("since", s.Since)
      .field("socksPort", s.SocksPort)
      .field("httpPort", s.HTTPPort)
      .field("upBps", s.UpBps)
      .field("downBps", s.DownBps)
      .field("upTotal", s.UpTotal)
      .field("downTotal", s.DownTotal)
      .field("servers", s.Servers)
      .field("testing", s.Testing);
  // Returned after the fields were read, so on failure `s` may already be partly changed.
  return d.error();
}

}  // namespace velkin::core
