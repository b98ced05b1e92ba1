/*
 * Converts the API's records to JSON trees and back, one toJson and decodeJson overload per
 * record, with Error only written and Options only read. Larger records nest smaller ones: a
 * snapshot's tree is built from the trees of its status, account, settings and update view.
 * Writers fix the key order and choose between null, an empty array and an omitted key for missing
 * values. Readers fill a record the caller supplies and return an error beside it, so a failed
 * decode can still leave some fields changed.
 */
#include "engine/api/records.h"

#include "base/encoding.h"
#include "base/format.h"
#include "engine/api/error.h"
#include "engine/api/options.h"

namespace velkin::api {

using base::Json;
using base::PutIfNotEmpty;

namespace {

// Null keeps "unset" apart from an explicit false, which a plain bool could not do.
Json optionalBool(const std::optional<bool>& b) { return b ? Json(*b) : Json(nullptr); }

// Starts from an array value so that an empty list is written as [] and not as null.
Json stringList(const std::vector<std::string>& v) {
  Json arr = Json::array();
  for (const auto& s : v) arr.push_back(s);
  return arr;
}

}  // namespace

Json toJson(const Error& e) { return Json{{"code", e.Code()}, {"message", e.Msg()}}; }

// Key case does not matter when matching, so "dir" and "VERSION" fill Dir and Version even though
// the names below are spelled differently. Unknown keys are ignored and a missing key leaves its
// field as it was.
base::Err decodeJson(const Json& j, Options& o) {
  base::ObjectDecoder d(j, "Options");
  d.field("Dir", o.Dir)
      .field("GeoDir", o.GeoDir)
      .field("Version", o.Version)
      .field("Platform", o.Platform)
      .field("OSVersion", o.OSVersion)
      .field("DefaultMode", o.DefaultMode)
      .field("APIBase", o.APIBase)
      .field("helperAddr", o.HelperAddr)
      .field("ProbeURL", o.ProbeURL);
  return d.error();
}

Settings DefaultSettings(const std::string& defaultMode) {
  Settings s;
  s.Net = xcfg::DefaultSettings(defaultMode);
  s.Net.BindInterface = xcfg::kBindInterfaceAuto;
  // Reads the mode back from Net and not from the argument, because an empty argument is resolved
  // there: "" ends as proxy mode with the system proxy on, while "tun" leaves it off.
  s.SystemProxy = s.Net.Mode == xcfg::kModeProxy;
  s.Pref = "auto";
  s.Strategy = "fastest";
  return s;
}

// Keys appear in the order they are assigned here. All are present except proxyServices, which is
// left out when the list is empty; a fresh record then reads back with the same empty list. A
// field added here needs its twin in decodeJson, or it is lost on reload.
Json toJson(const Settings& s) {
  Json j = Json::object();
  j["net"] = xcfg::toJson(s.Net);
  j["systemProxy"] = s.SystemProxy;
  j["pref"] = s.Pref;
  j["strategy"] = s.Strategy;
  j["pinnedServer"] = s.PinnedServer;
  j["pinnedLocation"] = s.PinnedLocation;
  j["portHopping"] = optionalBool(s.PortHopping);
  j["hopIntervalSec"] = s.HopIntervalSec;
  j["upMbps"] = s.UpMbps;
  j["downMbps"] = s.DownMbps;
  PutIfNotEmpty(j, "proxyServices", s.ProxyServices);
  j["allowOtherSubs"] = s.AllowOtherSubs;
  j["killSwitch"] = s.KillSwitch;
  j["shareTelemetry"] = s.ShareTelemetry;
  j["allowLanBlocked"] = optionalBool(s.AllowLANBlocked);
  j["ui"] = s.UI;
  return j;
}

// One bad field does not discard the rest: {"ui":[1],"pref":"udp"} returns an error, yet Pref
// becomes "udp" and UI keeps its earlier value.
base::Err decodeJson(const Json& j, Settings& s) {
  base::ObjectDecoder d(j, "Settings");
  d.field("net", s.Net)
      .field("systemProxy", s.SystemProxy)
      .field("pref", s.Pref)
      .field("strategy", s.Strategy)
      .field("pinnedServer", s.PinnedServer)
      .field("pinnedLocation", s.PinnedLocation)
      .field("portHopping", s.PortHopping)
      .field("hopIntervalSec", s.HopIntervalSec)
      .field("upMbps", s.UpMbps)
      .field("downMbps", s.DownMbps)
      .field("proxyServices", s.ProxyServices)
      .field("allowOtherSubs", s.AllowOtherSubs)
      .field("killSwitch", s.KillSwitch)
      .field("shareTelemetry", s.ShareTelemetry)
      .field("allowLanBlocked", s.AllowLANBlocked);
  base::Err err = d.error();
  // "ui" is an object of any values, or null.
  if (const Json* ui = d.find("ui")) {
    if (ui->is_object() || ui->is_null()) {
      s.UI = *ui;
    } else if (!err) {
      // Set only if nothing failed earlier, so the error from the fields above takes precedence.
      err = base::TypeError(*ui, "object", "ui");
    }
  }
  return err;
}

Json toJson(const account& a) {
  Json j = Json::object();
  j["url"] = a.URL;
  // An account without headers writes null, not {}; the decoder must turn that null back into an
  // empty map.
  if (a.Header.empty()) {
    j["header"] = nullptr;
  } else {
    Json h = Json::object();
    for (const auto& [k, v] : a.Header) h[k] = v;
    j["header"] = std::move(h);
  }
  // The body is raw bytes that may include NUL or invalid UTF-8, which JSON text cannot carry
  // directly, hence base64. An empty body becomes null.
  j["body"] = a.Body.empty() ? Json(nullptr) : Json(base::Base64Encode(a.Body));
  j["lastSuccess"] = a.LastSuccess;
  j["lastAttempt"] = a.LastAttempt;
  j["lastError"] = a.LastError;
  j["failures"] = a.Failures;
  return j;
}

// The body is handled by hand because it needs base64 decoding. Null clears it, a missing key
// leaves it alone, and a wrong type or malformed base64 returns an error without changing Body,
// while the other fields are still filled.
base::Err decodeJson(const Json& j, account& a) {
  base::ObjectDecoder d(j, "account");
  d.field("url", a.URL)
      .field("header", a.Header)
      .field("lastSuccess", a.LastSuccess)
      .field("lastAttempt", a.LastAttempt)
      .field("lastError", a.LastError)
      .field("failures", a.Failures);
  base::Err err = d.error();
  if (const Json* body = d.find("body")) {
    if (body->is_null()) {
      a.Body.clear();
    } else if (!body->is_string()) {
      if (!err) err = base::TypeError(*body, "base64 string", "body");
    } else if (auto bytes = base::Base64Decode(body->get_ref<const std::string&>()); bytes.ok()) {
      a.Body = std::move(*bytes);
    } else if (!err) {
      // Adds the field name, since the base64 error alone would not say which field was at fault.
      err = base::Errorf("json: field body: %v", bytes.error());
    }
  }
  return err;
}

// Lists are written even when empty, so a reader can rely on "locations" and "servers" being
// arrays. The placeholder details and lastError are omitted when empty. Kind and Messages go out
// as "placeholderKind" and "placeholderMessages", and the decoder uses those same names.
Json toJson(const Account& a) {
  Json j = Json::object();
  j["has"] = a.Has;
  j["meta"] = sub::toJson(a.Meta);
  j["placeholder"] = a.Placeholder;
  PutIfNotEmpty(j, "placeholderKind", a.Kind);
  PutIfNotEmpty(j, "resumesOn", a.ResumesOn);
  PutIfNotEmpty(j, "placeholderMessages", a.Messages);
  j["locations"] = stringList(a.Locations);
  Json rows = Json::array();
  for (const auto& r : a.Servers) rows.push_back(core::toJson(r));
  j["servers"] = std::move(rows);
  j["lastSuccess"] = a.LastSuccess;
  PutIfNotEmpty(j, "lastError", a.LastError);
  j["refreshing"] = a.Refreshing;
  return j;
}

base::Err decodeJson(const Json& j, Account& a) {
  base::ObjectDecoder d(j, "Account");
  d.field("has", a.Has)
      .field("meta", a.Meta)
      .field("placeholder", a.Placeholder)
      .field("placeholderKind", a.Kind)
      .field("resumesOn", a.ResumesOn)
      .field("placeholderMessages", a.Messages)
      .field("locations", a.Locations)
      .field("servers", a.Servers)
      .field("lastSuccess", a.LastSuccess)
      .field("lastError", a.LastError)
      .field("refreshing", a.Refreshing);
  return d.error();
}

Json toJson(const UpdateInfo& u) {
  return Json{{"version", u.Version}, {"url", u.URL},   {"sha256", u.SHA256},
              {"size", u.Size},       {"sig", u.Sig},   {"notes", u.Notes}};
}

base::Err decodeJson(const Json& j, UpdateInfo& u) {
  base::ObjectDecoder d(j, "UpdateInfo");
  d.field("version", u.Version)
      .field("url", u.URL)
      .field("sha256", u.SHA256)
      .field("size", u.Size)
      .field("sig", u.Sig)
      .field("notes", u.Notes);
  return d.error();
}

Json toJson(const UpdateCheck& u) {
  Json j = Json::object();
  j["current"] = u.Current;
  // No known release means no "latest" key at all, which reads back as an unset optional.
  if (u.Latest) j["latest"] = toJson(*u.Latest);
  PutIfNotEmpty(j, "minVersion", u.MinVersion);
  j["available"] = u.Available;
  j["required"] = u.Required;
  j["checked"] = u.Checked;
  return j;
}

base::Err decodeJson(const Json& j, UpdateCheck& u) {
  base::ObjectDecoder d(j, "UpdateCheck");
  d.field("current", u.Current)
      .field("latest", u.Latest)
      .field("minVersion", u.MinVersion)
      .field("available", u.Available)
      .field("required", u.Required)
      .field("checked", u.Checked);
  return d.error();
}

// Progress numbers are written even at zero, while version and error appear only when set: a
// default state gives {"state":"","done":0,"total":0}.
Json toJson(const UpdateState& u) {
  Json j = Json::object();
  j["state"] = u.State;
  PutIfNotEmpty(j, "version", u.Version);
  j["done"] = u.Done;
  j["total"] = u.Total;
  PutIfNotEmpty(j, "error", u.Error);
  return j;
}

base::Err decodeJson(const Json& j, UpdateState& u) {
  base::ObjectDecoder d(j, "UpdateState");
  d.field("state", u.State).field("version", u.Version).field("done", u.Done).field("total", u.Total).field(
      "error", u.Error);
  return d.error();
}

Json toJson(const UpdateView& u) {
  Json j = Json::object();
  // Left out until there is a check result; "state" is written in either case.
  if (u.Check) j["check"] = toJson(*u.Check);
  j["state"] = toJson(u.State);
  return j;
}

base::Err decodeJson(const Json& j, UpdateView& u) {
  base::ObjectDecoder d(j, "UpdateView");
  d.field("check", u.Check).field("state", u.State);
  return d.error();
}

// The key order here is part of the output. json_text.h describes a directly written snapshot text
// that must equal the dump of this tree, so both have to change together.
Json toJson(const Snapshot& s) {
  Json j = Json::object();
  j["status"] = core::toJson(s.Status);
  j["account"] = toJson(s.Account);
  j["settings"] = toJson(s.Settings);
  j["hwid"] = s.HWID;
  j["update"] = toJson(s.Update);
  return j;
}

base::Err decodeJson(const Json& j, Snapshot& s) {
  base::ObjectDecoder d(j, "Snapshot");
  d.field("status", s.Status)
      .field("account", s.Account)
      .field("settings", s.Settings)
      .field("hwid", s.HWID)
      .field("update", s.Update);
  return d.error();
}

}  // namespace velkin::api
