/*
 * Converts the control protocol's requests and responses to and from JSON objects. Encoding leaves
 * out absent or empty optional values, while decoding passes the fields through one ObjectDecoder
 * and returns its error at the end. The key names must match between each encoder and its decoder.
 */
#include "engine/remote/wire.h"

namespace velkin::remote {

using base::Json;

Json toJson(const request& r) {
  Json j = Json::object();
  j["method"] = r.Method;
  if (r.Profile) j["profile"] = sub::toJson(*r.Profile);
  if (r.Config) j["config"] = core::toJson(*r.Config);
  base::PutIfNotEmpty(j, "id", r.ID);
  base::PutIfNotEmpty(j, "loc", r.Loc);
  base::PutIfNotEmpty(j, "since", r.Since);
  return j;
}

base::Err decodeJson(const Json& j, request& r) {
  // Decoded into a local first, because r.Profile points to a const Profile that cannot be filled
  // in place. Without a decoded profile, r.Profile keeps its earlier value.
  std::optional<sub::Profile> profile;
  base::ObjectDecoder d(j, "request");
  d.field("method", r.Method)
      .field("profile", profile)
      .field("config", r.Config)
      .field("id", r.ID)
      .field("loc", r.Loc)
      .field("since", r.Since);
  if (profile) r.Profile = std::make_shared<const sub::Profile>(std::move(*profile));
  return d.error();
}

Json toJson(const response& r) {
  Json j = Json::object();
  // Written even when false, so a failure states its outcome explicitly.
  j["ok"] = r.OK;
  base::PutIfNotEmpty(j, "code", r.Code);
  base::PutIfNotEmpty(j, "error", r.Error);
  if (r.Status) j["status"] = core::toJson(*r.Status);
  base::PutIfNotEmpty(j, "running", r.Running);
  if (!r.Lines.empty()) j["lines"] = logbuf::toJson(r.Lines);
  base::PutIfNotEmpty(j, "seq", r.Seq);
  base::PutIfNotEmpty(j, "version", r.Version);
  return j;
}

base::Err decodeJson(const Json& j, response& r) {
  base::ObjectDecoder d(j, "response");
  d.field("ok", r.OK)
      .field("code", r.Code)
      .field("error", r.Error)
      .field("status", r.Status)
      .field("running", r.Running)
      .field("lines", r.Lines)
      .field("seq", r.Seq)
      .field("version", r.Version);
  return d.error();
}

// OK keeps its default of false, which is what marks the response as failed.
response failure(std::string code, std::string text) {
  response r;
  r.Code = std::move(code);
  r.Error = std::move(text);
  return r;
}

}  // namespace velkin::remote
