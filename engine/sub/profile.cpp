/*
 * Turns Meta, Server and Profile into JSON objects and reads them back. The toJson overload for a
 * Profile builds on those for Server and Meta, and each decodeJson hands its fields to an
 * ObjectDecoder and returns the error that it gathered. The two directions share nothing but the
 * key strings, so a key renamed in one must be renamed in the other or the round trip loses that
 * field. The order of the statements in toJson is the key order of the output.
 */
#include "engine/sub/profile.h"

namespace velkin::sub {

using base::Json;
using base::PutIfNotEmpty;

// The four counters are written even at zero, so an empty Meta still gives upload, download, total
// and expire.
Json toJson(const Meta& m) {
  Json j = Json::object();
  PutIfNotEmpty(j, "title", m.Title);
  j["upload"] = m.Upload;
  j["download"] = m.Download;
  j["total"] = m.Total;
  j["expire"] = m.Expire;
  PutIfNotEmpty(j, "updateIntervalHours", m.UpdateIntervalHours);
  PutIfNotEmpty(j, "webPageUrl", m.WebPageURL);
  PutIfNotEmpty(j, "supportUrl", m.SupportURL);
  PutIfNotEmpty(j, "announce", m.Announce);
  PutIfNotEmpty(j, "mirrors", m.Mirrors);
  PutIfNotEmpty(j, "fileName", m.FileName);
  return j;
}

// The first six keys are always present. The others vanish when empty, zero or false, which loses
// nothing because a missing key decodes to the same default.
Json toJson(const Server& s) {
  Json j = Json::object();
  j["id"] = s.ID;
  j["name"] = s.Name;
  j["location"] = s.Location;
  j["protocol"] = s.Protocol;
  j["host"] = s.Host;
  j["port"] = s.Port;
  PutIfNotEmpty(j, "hopPorts", s.HopPorts);
  PutIfNotEmpty(j, "auth", s.Auth);
  PutIfNotEmpty(j, "sni", s.SNI);
  PutIfNotEmpty(j, "insecure", s.Insecure);
  PutIfNotEmpty(j, "pinSHA256", s.PinSHA256);
  PutIfNotEmpty(j, "obfs", s.Obfs);
  PutIfNotEmpty(j, "obfsPassword", s.ObfsPassword);
  PutIfNotEmpty(j, "upMbps", s.UpMbps);
  PutIfNotEmpty(j, "downMbps", s.DownMbps);
  PutIfNotEmpty(j, "uuid", s.UUID);
  PutIfNotEmpty(j, "flow", s.Flow);
  PutIfNotEmpty(j, "encryption", s.Encryption);
  PutIfNotEmpty(j, "security", s.Security);
  PutIfNotEmpty(j, "fp", s.Fingerprint);
  PutIfNotEmpty(j, "pbk", s.PublicKey);
  PutIfNotEmpty(j, "sid", s.ShortID);
  PutIfNotEmpty(j, "spx", s.SpiderX);
  PutIfNotEmpty(j, "pqv", s.PQV);
  PutIfNotEmpty(j, "network", s.Network);
  return j;
}

// DroppedServers is not written, so a profile with a non-zero count compares unequal to its
// decoded copy.
Json toJson(const Profile& p) {
  Json j = Json::object();
  Json servers = Json::array();
  for (const auto& s : p.Servers) servers.push_back(toJson(s));
  // Assigned without an emptiness test: a profile with no servers writes "servers":[] and not a
  // missing key.
  j["servers"] = std::move(servers);
  PutIfNotEmpty(j, "unsupported", p.Unsupported);
  j["placeholder"] = p.Placeholder;
  PutIfNotEmpty(j, "placeholderMessages", p.PlaceholderMessages);
  PutIfNotEmpty(j, "placeholderKind", p.PlaceholderKind);
  PutIfNotEmpty(j, "resumesOn", p.ResumesOn);
  j["meta"] = toJson(p.Meta);
  return j;
}

base::Err decodeJson(const Json& j, Meta& m) {
  base::ObjectDecoder d(j, "Meta");
  d.field("title", m.Title)
      .field("upload", m.Upload)
      .field("download", m.Download)
      .field("total", m.Total)
      .field("expire", m.Expire)
      .field("updateIntervalHours", m.UpdateIntervalHours)
      .field("webPageUrl", m.WebPageURL)
      .field("supportUrl", m.SupportURL)
      .field("announce", m.Announce)
      .field("mirrors", m.Mirrors)
      .field("fileName", m.FileName);
  // Read after the whole chain, so a wrong type in one field is reported while the fields behind
  // it are still filled.
  return d.error();
}

base::Err decodeJson(const Json& j, Server& s) {
  base::ObjectDecoder d(j, "Server");
  // The keys are those of toJson, including short ones such as "fp" for Fingerprint and "sid" for
  // ShortID.
  d.field("id", s.ID)
      .field("name", s.Name)
      .field("location", s.Location)
      .field("protocol", s.Protocol)
      .field("host", s.Host)
      .field("port", s.Port)
      .field("hopPorts", s.HopPorts)
      .field("auth", s.Auth)
      .field("sni", s.SNI)
      .field("insecure", s.Insecure)
      .field("pinSHA256", s.PinSHA256)
      .field("obfs", s.Obfs)
      .field("obfsPassword", s.ObfsPassword)
      .field("upMbps", s.UpMbps)
      .field("downMbps", s.DownMbps)
      .field("uuid", s.UUID)
      .field("flow", s.Flow)
      .field("encryption", s.Encryption)
      .field("security", s.Security)
      .field("fp", s.Fingerprint)
      .field("pbk", s.PublicKey)
      .field("sid", s.ShortID)
      .field("spx", s.SpiderX)
      .field("pqv", s.PQV)
      .field("network", s.Network);
  return d.error();
}

base::Err decodeJson(const Json& j, Profile& p) {
  base::ObjectDecoder d(j, "Profile");
  d.field("servers", p.Servers)
      .field("unsupported", p.Unsupported)
      .field("placeholder", p.Placeholder)
      .field("placeholderMessages", p.PlaceholderMessages)
      .field("placeholderKind", p.PlaceholderKind)
      .field("resumesOn", p.ResumesOn)
      .field("meta", p.Meta);
  return d.error();
}

}  // namespace velkin::sub
