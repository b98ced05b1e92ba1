/*
 * Turns the engine's snapshot JSON into typed values that the UI can read without checking kinds.
 * Lookups go through member(), and the typed readers above it turn a missing or wrong kind into an
 * empty, false or zero value. The from() functions build on those readers, and a few swap in a
 * default of their own. The Snapshot constructor runs them once over a shared document, while
 * withState() edits a copy and builds a new Snapshot from it, so typed values and raw JSON stay in
 * step.
 */
#include "app/ui/state/models.h"

#include <cmath>
#include <limits>

namespace velkin::app {

namespace read {

namespace {
// Static because the readers return references: a temporary would be destroyed before the caller
// could use it.
const Json& emptyObject() {
  static const Json empty = Json::object();
  return empty;
}
const Json& nullValue() {
  static const Json null;
  return null;
}
}  // namespace

// The result points into obj or to the static null, so it must not outlive obj.
const Json& member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullValue();
  auto it = obj.find(key);
  return it == obj.end() ? nullValue() : *it;
}

const Json& _m(const Json& obj, std::string_view key) {
  const Json& v = member(obj, key);
  return v.is_object() ? v : emptyObject();
}

bool _b(const Json& obj, std::string_view key) {
  const Json& v = member(obj, key);
  return v.is_boolean() && v.get<bool>();
}

int64_t _i(const Json& obj, std::string_view key) {
  const Json& v = member(obj, key);
  // Tested before is_number_integer(), which is also true for unsigned values: there
  // 18446744073709551615 would wrap to -1 instead of being clamped.
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                           : static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    double d = std::trunc(v.get<double>());
    if (std::isnan(d)) return 0;
    // The literal is 2^63, since the int64 maximum has no exact double. Casting a double outside
    // the range is undefined, so 1e300 has to stop here.
    if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  return 0;
}

std::string _t(const Json& obj, std::string_view key) {
  const Json& v = member(obj, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

}  // namespace read

using namespace read;

ServerInfo ServerInfo::from(const Json& o) {
  return ServerInfo{_t(o, "id"), _t(o, "name"), _t(o, "location"), _t(o, "protocol"), _i(o, "delayMs")};
}

AccountMeta AccountMeta::from(const Json& o) {
  AccountMeta m;
  m.upload = _i(o, "upload");
  m.download = _i(o, "download");
  m.expire = _i(o, "expire");
  m.webPageUrl = _t(o, "webPageUrl");
  m.supportUrl = _t(o, "supportUrl");
  m.announce = _t(o, "announce");
  int64_t hours = _i(o, "updateIntervalHours");
  // A missing, zero or negative interval becomes 12; 1 is the smallest value kept.
  m.updateIntervalHours = hours < 1 ? 12 : hours;
  return m;
}

AccountInfo AccountInfo::from(const Json& o) {
  AccountInfo a;
  a.has = _b(o, "has");
  a.placeholder = _b(o, "placeholder");
  a.placeholderKind = _t(o, "placeholderKind");
  a.resumesOn = _t(o, "resumesOn");
  a.lastError = _t(o, "lastError");
  a.lastSuccess = _i(o, "lastSuccess");
  if (const Json& locs = member(o, "locations"); locs.is_array())
    for (const auto& l : locs) a.locations.push_back(textForm(l));
  // An element that is not an object still yields a blank entry, so list positions match the JSON.
  if (const Json& servers = member(o, "servers"); servers.is_array())
    for (const auto& s : servers) a.servers.push_back(ServerInfo::from(s.is_object() ? s : Json::object()));
  a.meta = AccountMeta::from(_m(o, "meta"));
  return a;
}

EngineStatus EngineStatus::from(const Json& o) {
  EngineStatus s;
  std::string state = _t(o, "state");
  s.state = state.empty() ? "disconnected" : state;
  s.error = _t(o, "error");
  s.serverId = _t(o, "serverId");
  s.serverName = _t(o, "serverName");
  s.location = _t(o, "location");
  s.protocol = _t(o, "protocol");
  s.fallback = _b(o, "fallback");
  s.testing = _b(o, "testing");
  s.delayMs = _i(o, "delayMs");
  s.since = _i(o, "since");
  s.socksPort = _i(o, "socksPort");
  s.httpPort = _i(o, "httpPort");
  s.upBps = _i(o, "upBps");
  s.downBps = _i(o, "downBps");
  return s;
}

bool UpdateView::busy() const { return state == "downloading" || state == "ready" || state == "installing"; }

std::optional<double> UpdateView::progress() const {
  // Also keeps the division below from dividing by zero.
  if (total < 1) return std::nullopt;
  double p = static_cast<double>(done) / static_cast<double>(total);
  return p < 0 ? 0.0 : (p > 1 ? 1.0 : p);
}

UpdateView UpdateView::from(const Json& o) {
  UpdateView u;
  const Json& check = _m(o, "check");
  const Json& st = _m(o, "state");
  u.available = _b(check, "available");
  u.required = _b(check, "required");
  u.version = _t(_m(check, "latest"), "version");
  u.notes = _t(_m(check, "latest"), "notes");
  std::string state = _t(st, "state");
  u.state = state.empty() ? "idle" : state;
  u.done = _i(st, "done");
  u.total = _i(st, "total");
  return u;
}

// Members are initialised in the order the class declares them, so raw_ must stay declared first:
// the others read *raw_.
Snapshot::Snapshot(Json raw)
    : raw_(std::make_shared<const Json>(raw.is_object() ? std::move(raw) : Json::object())),
      status_(EngineStatus::from(_m(*raw_, "status"))),
      account_(AccountInfo::from(_m(*raw_, "account"))),
      hwid_(_t(*raw_, "hwid")),
      update_(UpdateView::from(_m(*raw_, "update"))) {}

Snapshot Snapshot::withState(std::string_view state) const {
  Json copy = *raw_;
  // Taken through _m so that a status such as "connected" becomes {} first; assigning a key on a
  // text value would throw.
  Json status = _m(*raw_, "status");
  status["state"] = std::string(state);
  copy["status"] = std::move(status);
  return Snapshot(std::move(copy));
}

}  // namespace velkin::app
