/*
 * Manages the GNOME desktop proxy by running the gsettings tool, one process per setting read or
 * written. Set first saves the current values to the StateFile as JSON, then writes the new ones
 * and reads them back; Restore replays the saved values and deletes the file. The existence of
 * that file is the only state carried between calls, so another process can undo what an earlier
 * one set. Values travel as the text gsettings prints and accepts, which is why the same strings
 * serve for backup, writing and comparison.
 */
#include <chrono>

#include "base/format.h"
#include "base/process.h"
#include "engine/netbind/route.h"
#include "engine/sysproxy/backup.h"
#include "engine/sysproxy/sysproxy.h"

namespace velkin::sysproxy {
namespace {

using base::Errorf;
using base::Json;

// gsettings answers at once; the limit only keeps a hung tool from holding the engine.
constexpr std::chrono::seconds kToolTimeout{20};

constexpr const char* kProxy = "org.gnome.system.proxy";
constexpr const char* kHTTP = "org.gnome.system.proxy.http";
constexpr const char* kHTTPS = "org.gnome.system.proxy.https";
constexpr const char* kSocks = "org.gnome.system.proxy.socks";

// Every setting Set may change, in the order Restore writes them back: the
// addresses first, the mode that switches them on last.
struct Key {
  const char* schema;
  const char* key;
};
// Snapshot reads exactly these keys and Restore refuses others, so a key newly written by Set must
// be added here too or the user's value is lost. The autoconfig-url key is absent because Set
// leaves it as it is.
constexpr Key kKeys[] = {
    {kHTTP, "host"},  {kHTTP, "port"},  {kHTTP, "enabled"}, {kHTTPS, "host"},          {kHTTPS, "port"},
    {kSocks, "host"}, {kSocks, "port"}, {kProxy, "ignore-hosts"}, {kProxy, "use-same-proxy"}, {kProxy, "mode"},
};

// The bypass list without the entries only macOS understands.
std::vector<std::string> desktopBypass(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) {
    if (e != "<local>") out.push_back(e);
  }
  return out;
}

Json encode(const GSettings::entry& e) { return Json{{"schema", e.Schema}, {"key", e.Key}, {"value", e.Value}}; }

}  // namespace

// The field names must match those written by encode. A value that is not an object is reported as
// such before any error of a single field.
Err decodeJson(const Json& j, GSettings::entry& e) {
  base::ObjectDecoder d(j, "entry");
  d.field("schema", e.Schema).field("key", e.Key).field("value", e.Value);
  if (!d.isObject()) return base::TypeError(j, "object", "entry");
  return d.error();
}

// Quotes a string as GVariant text, with a backslash before each quote or backslash: it's becomes
// 'it\'s'.
std::string gvariantString(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

std::string gvariantStrings(const std::vector<std::string>& list) {
  // A bare [] carries no element type, so the empty list is written with its type, an array of
  // strings.
  if (list.empty()) return "@as []";
  std::string out = "[";
  for (size_t i = 0; i < list.size(); i++) {
    if (i) out += ", ";
    out += gvariantString(list[i]);
  }
  return out + "]";
}

Result<std::string> GSettings::get(const std::string& schema, const std::string& key) {
  base::ProcessOptions opts{.argv = {GSettingsPath, "get", schema, key}, .timeout = kToolTimeout};
  auto r = base::RunProcess(opts);
  if (!r) return Errorf("gsettings get %s %s: %v", schema, key, r.error());
  // The tool ran but failed; its own message is on stderr, which is kept apart from the value on
  // stdout.
  if (!r->success()) return Errorf("gsettings get %s %s: %s: %s", schema, key, r->failure(), netbind::Trim(r->err));
  return std::string(netbind::Trim(r->out));
}

Err GSettings::set(const std::string& schema, const std::string& key, const std::string& value) {
  base::ProcessOptions opts{.argv = {GSettingsPath, "set", schema, key, value}, .timeout = kToolTimeout};
  // On failure the tool's complaint ends up in out and is quoted in the error.
  opts.mergeStderr = true;
  std::string out;
  if (Err e = base::RunTool(opts, &out)) {
    return Errorf("gsettings set %s %s: %v: %s", schema, key, e, netbind::Trim(out));
  }
  return nullptr;
}

Result<std::vector<GSettings::entry>> GSettings::snapshot() {
  std::vector<entry> out;
  for (const auto& k : kKeys) {
    auto v = get(k.schema, k.key);
    // One unreadable key ends the snapshot, so a partial backup is never written.
    if (!v) return v.error();
    out.push_back({k.schema, k.key, *v});
  }
  return out;
}

Result<std::string> GSettings::Snapshot() {
  auto entries = snapshot();
  if (!entries) return entries.error();
  Json arr = Json::array();
  for (const auto& e : *entries) arr.push_back(encode(e));
  return base::Dump(arr);
}

Err GSettings::Set(const Proxy& proxy) {
  std::vector<std::string> bypass = desktopBypass(proxy.Bypass.empty() ? DefaultBypass() : proxy.Bypass);
  auto unsupported = [](const Err& e) { return Errorf("%s: %w", kNoDesktopProxy, e); };
  // With a backup already in place the desktop holds our own values; saving again would overwrite
  // the user's settings with them. The backup is written before the first change, so a failure
  // further down can still be undone by Restore.
  if (!Pending()) {
    auto json = Snapshot();
    if (!json) return unsupported(json.error());
    if (Err e = writeBackup(StateFile, *json)) return e;
  }
  // A port of 0 leaves that proxy's keys alone: SOCKS only gives 2 + 3 = 5 changes, both ports
  // give all 10. The mode stays last, so the desktop is not switched to manual before the
  // addresses are in place.
  std::vector<entry> changes;
  if (proxy.HTTPPort > 0) {
    std::string port = std::to_string(proxy.HTTPPort);
    changes.insert(changes.end(), {{kHTTP, "host", gvariantString(proxy.Host)},
                                   {kHTTP, "port", port},
                                   {kHTTP, "enabled", "true"},
                                   {kHTTPS, "host", gvariantString(proxy.Host)},
                                   {kHTTPS, "port", port}});
  }
  if (proxy.SocksPort > 0) {
    changes.insert(changes.end(), {{kSocks, "host", gvariantString(proxy.Host)},
                                   {kSocks, "port", std::to_string(proxy.SocksPort)}});
  }
  changes.insert(changes.end(), {{kProxy, "ignore-hosts", gvariantStrings(bypass)},
                                 {kProxy, "use-same-proxy", "false"},
                                 {kProxy, "mode", "'manual'"}});
  for (const auto& c : changes) {
    if (Err e = set(c.Schema, c.Key, c.Value)) return unsupported(e);
  }
  // A settings store that cannot write (dconf without a session bus, the
  // in-memory store) lets every set succeed and keeps nothing: read back.
  for (const auto& c : changes) {
    auto now = get(c.Schema, c.Key);
    if (!now) return unsupported(now.error());
    // Compares exact text, so the values above must have the form the tool prints: 'manual' with
    // its quotes, 8080 without.
    if (*now != c.Value) {
      return unsupported(Errorf("the desktop's settings did not keep %s %s (wrote %s, read %s)", c.Schema, c.Key,
                                c.Value, *now));
    }
  }
  return nullptr;
}

Err GSettings::Restore() {
  bool missing = false;
  auto data = readBackup(StateFile, missing);
  if (!data) return data.error();
  if (missing) return nullptr;
  std::vector<entry> saved;
  if (Err e = base::DecodeText(*data, saved)) return Errorf("sysproxy: backup file: %w", e);
  // A failed entry does not stop the others; the first error is kept and returned after the loop.
  Err first;
  for (const auto& e : saved) {
    // Only the settings this manager writes are put back, whatever the file says.
    bool known = false;
    for (const auto& k : kKeys) known |= e.Schema == k.schema && e.Key == k.key;
    if (!known) {
      if (!first) first = Errorf("sysproxy: backup file: unexpected setting %s %s", e.Schema, e.Key);
      continue;
    }
    if (Err err = set(e.Schema, e.Key, e.Value); err && !first) first = err;
  }
  // After any error the backup stays, so Pending remains true and Restore can be tried again.
  if (first) return first;
  return removeBackup(StateFile);
}

bool GSettings::Pending() const { return backupExists(StateFile); }

}  // namespace velkin::sysproxy
