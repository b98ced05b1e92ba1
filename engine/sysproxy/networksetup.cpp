/*
 * Manages the macOS system proxy through the networksetup tool, per network service. Set picks the
 * services, either the configured ones or the one behind the default route, saves their state as
 * JSON in the StateFile, then applies the new proxy. Restore decodes that file and writes each
 * service back by its saved name, so it still reaches the right one when the default route has
 * moved meanwhile. The parsers turn the tool's plain text into endpoint and serviceState, which
 * the JSON functions carry to the backup and back.
 */
#include <charconv>
#include <chrono>
#include <sstream>

#include "base/format.h"
#include "base/process.h"
#include "engine/netbind/route.h"
#include "engine/sysproxy/backup.h"
#include "engine/sysproxy/sysproxy.h"

namespace velkin::sysproxy {
namespace {

using base::Errorf;
using base::Json;
using netbind::Trim;

// networksetup normally answers at once; the limit only keeps a hung tool from
// holding the engine forever.
constexpr std::chrono::seconds kToolTimeout{60};

// For one kind of proxy, set is the option that takes server and port, and swtch the one that
// takes on or off.
struct KindFlags {
  std::string_view kind, set, swtch;
};
constexpr KindFlags kKinds[] = {
    {"web", "-setwebproxy", "-setwebproxystate"},
    {"secure", "-setsecurewebproxy", "-setsecurewebproxystate"},
    {"socks", "-setsocksfirewallproxy", "-setsocksfirewallproxystate"},
};

// Calls f with each line, without its newline; the views point into text and are valid only as
// long as it is. "a\nb\n" gives a and b with no empty line at the end, while a blank line in the
// middle is passed on. There is no way to stop early.
template <class F>
void forEachLine(std::string_view text, F&& f) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    f(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Splits "Key: value" at the first colon; both sides trimmed.
bool splitKey(std::string_view line, std::string_view& key, std::string_view& value) {
  size_t c = line.find(':');
  if (c == std::string_view::npos) return false;
  key = Trim(line.substr(0, c));
  value = Trim(line.substr(c + 1));
  return true;
}

}  // namespace

// The list is built once and lives until the program ends, so callers may hold the reference.
const std::vector<std::string>& DefaultBypass() {
  static const std::vector<std::string> list = {
      "127.0.0.1",   "localhost",     "*.local",        "169.254.0.0/16",
      "10.0.0.0/8",  "172.16.0.0/12", "192.168.0.0/16", "<local>"};
  return list;
}

// The key names here and in the serviceState version are the backup's format; they must match
// decodeJson, or a saved backup can no longer be restored.
Json encodeJson(const endpoint& e) {
  Json j = Json::object();
  j["enabled"] = e.Enabled;
  j["server"] = e.Server;
  j["port"] = e.Port;
  return j;
}

Json encodeJson(const serviceState& s) {
  Json j = Json::object();
  j["service"] = s.Service;
  j["web"] = encodeJson(s.Web);
  j["secure"] = encodeJson(s.Secure);
  j["socks"] = encodeJson(s.Socks);
  j["bypass"] = s.Bypass.empty() ? Json(nullptr) : Json(s.Bypass);
  j["autoUrl"] = s.AutoURL;
  j["autoOn"] = s.AutoOn;
  return j;
}

Err decodeJson(const Json& j, endpoint& e) {
  base::ObjectDecoder d(j, "endpoint");
  d.field("enabled", e.Enabled).field("server", e.Server).field("port", e.Port);
  if (!d.isObject()) return base::TypeError(j, "object", "endpoint");
  return d.error();
}

Err decodeJson(const Json& j, serviceState& s) {
  base::ObjectDecoder d(j, "serviceState");
  d.field("service", s.Service)
      .field("web", s.Web)
      .field("secure", s.Secure)
      .field("socks", s.Socks)
      .field("bypass", s.Bypass)
      .field("autoUrl", s.AutoURL)
      .field("autoOn", s.AutoOn);
  if (!d.isObject()) return base::TypeError(j, "object", "serviceState");
  return d.error();
}

// Finds the enabled service that uses a device. The tool prints two lines per service, such as
// "(1) Wi-Fi" and then "(Hardware Port: Wi-Fi, Device: en0)", so the name is remembered until the
// second line shows its device. The result is empty when nothing matches.
std::string serviceForDevice(std::string_view order, std::string_view device) {
  std::string current;
  bool have = false;
  // The closing parenthesis ends the name: without it, en1 would also match en10.
  std::string want = "Device: " + std::string(device) + ")";
  std::string result;
  bool done = false;
  forEachLine(order, [&](std::string_view raw) {
    if (done) return;
    std::string_view line = Trim(raw);
    // Tested before the name line, because both begin with a parenthesis.
    if (startsWith(line, "(Hardware Port:")) {
      if (have && line.find(want) != std::string_view::npos) {
        result = current;
        done = true;
      }
      return;
    }
    if (!startsWith(line, "(")) return;
    // For "(1) Wi-Fi" close is 2 and the name starts at 4.
    size_t close = line.find(") ", 1);
    if (close == std::string_view::npos) return;
    std::string_view rest = line.substr(close + 2);
    // networksetup marks a disabled service with "(*)" in place of its number;
    // a name that itself starts with "*" is treated the same way.
    if (startsWith(rest, "*") || line.substr(0, close + 1) == "(*)") {
      // Forgets the name, so the hardware line that follows cannot select a disabled service.
      have = false;
      current.clear();
    } else {
      have = true;
      current = std::string(rest);
    }
  });
  return result;
}

endpoint parseEndpoint(std::string_view output) {
  endpoint ep;
  forEachLine(output, [&](std::string_view line) {
    std::string_view key, value;
    if (!splitKey(line, key, value)) return;
    if (key == "Enabled") {
      ep.Enabled = value == "Yes";
    } else if (key == "Server") {
      ep.Server = std::string(value);
    } else if (key == "Port") {
      int port = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
      // The whole value must be a number: "80x" gives 0, which setEndpoint takes as no address.
      ep.Port = (ec == std::errc() && p == value.data() + value.size()) ? port : 0;
    }
  });
  return ep;
}

// Runs the tool with the given arguments. The output is handed over even on failure, and the error
// names only the first argument, followed by what the tool printed.
Err NetworkSetup::run(const std::vector<std::string>& args, std::string* output) {
  base::ProcessOptions opts;
  opts.argv.reserve(args.size() + 1);
  opts.argv.push_back(NetworkSetupPath);
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.mergeStderr = true;
  opts.timeout = kToolTimeout;
  std::string out;
  Err err = base::RunTool(opts, &out);
  if (output) *output = out;
  if (err) {
    return Errorf("networksetup %s: %v: %s", args.empty() ? std::string() : args[0], err, Trim(out));
  }
  return nullptr;
}

std::string NetworkSetup::defaultDevice() {
  std::string out;
  base::ProcessOptions opts{.argv = {RoutePath, "-n", "get", "default"}, .timeout = kToolTimeout};
  // Any failure reads as no device, which services reports as no active network.
  if (base::RunTool(opts, &out)) return "";
  return netbind::ParseRouteInterface(out);
}

Result<std::vector<std::string>> NetworkSetup::services() {
  // Configured services win; the default route is then not looked up at all.
  if (!Services.empty()) return Services;
  std::string device = defaultDevice();
  if (device.empty()) return base::New("no active network");
  std::string order;
  if (Err e = run({"-listnetworkserviceorder"}, &order)) return e;
  std::string name = serviceForDevice(order, device);
  if (name.empty()) return Errorf("no network service for %s", device);
  return std::vector<std::string>{name};
}

// Reads the state of each service in turn. The buffer out is shared by the reads, but run replaces
// its content each time, so no line of an earlier answer is parsed twice.
Result<std::vector<serviceState>> NetworkSetup::snapshot() {
  auto list = services();
  if (!list) return list.error();
  std::vector<serviceState> states;
  for (const auto& svc : *list) {
    serviceState st;
    st.Service = svc;
    std::string out;
    if (Err e = run({"-getwebproxy", svc}, &out)) return e;
    st.Web = parseEndpoint(out);
    run({"-getsecurewebproxy", svc}, &out);
    st.Secure = parseEndpoint(out);
    run({"-getsocksfirewallproxy", svc}, &out);
    st.Socks = parseEndpoint(out);
    // A failed read of the bypass list or the automatic configuration ends the
    // snapshot: saving the tool's error text as the user's settings would put
    // wrong values back on restore.
    if (Err e = run({"-getproxybypassdomains", svc}, &out)) return e;
    forEachLine(out, [&](std::string_view raw) {
      std::string_view line = Trim(raw);
      // For an empty list the tool prints a sentence instead, which must not be saved as a domain.
      if (line.empty() || startsWith(line, "There aren't any")) return;
      st.Bypass.emplace_back(line);
    });
    if (Err e = run({"-getautoproxyurl", svc}, &out)) return e;
    forEachLine(out, [&](std::string_view line) {
      std::string_view key, value;
      if (!splitKey(line, key, value)) return;
      if (key == "URL") st.AutoURL = std::string(value);
      if (key == "Enabled") st.AutoOn = value == "Yes";
    });
    // The tool prints this where no URL is set; cleared, it makes restore skip writing a URL.
    if (st.AutoURL == "(null)") st.AutoURL.clear();
    states.push_back(std::move(st));
  }
  return states;
}

Result<std::string> NetworkSetup::Snapshot() {
  auto states = snapshot();
  if (!states) return states.error();
  Json arr = Json::array();
  for (const auto& s : *states) arr.push_back(encodeJson(s));
  return base::Dump(arr);
}

// Writes the address first and the switch second. The order matters because setting an address
// also turns the proxy on, so a disabled proxy has to be switched off afterwards. Without a server
// or with port 0 only the switch is written.
Err NetworkSetup::setEndpoint(std::string_view kind, const std::string& service, bool enabled,
                         const std::string& server, int port) {
  const KindFlags* k = nullptr;
  for (const auto& kf : kKinds) {
    if (kf.kind == kind) k = &kf;
  }
  if (!k) return Errorf("sysproxy: unknown proxy kind %q", kind);
  if (!server.empty() && port > 0) {
    if (Err e = run({std::string(k->set), service, server, std::to_string(port)}, nullptr)) return e;
  }
  return run({std::string(k->swtch), service, enabled ? "on" : "off"}, nullptr);
}

// Stops at the first failure, leaving earlier changes in place; the backup that Set has made by
// then is what undoes them.
Err NetworkSetup::apply(const std::string& host, int httpPort, int socksPort,
                   const std::vector<std::string>& bypass) {
  auto list = services();
  if (!list) return list.error();
  for (const auto& svc : *list) {
    if (httpPort > 0) {
      if (Err e = setEndpoint("web", svc, true, host, httpPort)) return e;
      if (Err e = setEndpoint("secure", svc, true, host, httpPort)) return e;
    }
    if (socksPort > 0) {
      if (Err e = setEndpoint("socks", svc, true, host, socksPort)) return e;
    }
    // The option replaces the service's whole bypass list.
    std::vector<std::string> args = {"-setproxybypassdomains", svc};
    args.insert(args.end(), bypass.begin(), bypass.end());
    if (Err e = run(args, nullptr)) return e;
    // Only the switch is changed here; the URL of the automatic configuration stays stored.
    if (Err e = run({"-setautoproxystate", svc, "off"}, nullptr)) return e;
  }
  return nullptr;
}

Err NetworkSetup::Set(const Proxy& proxy) {
  const std::vector<std::string>& bypass = proxy.Bypass.empty() ? DefaultBypass() : proxy.Bypass;
  // Only the first Set saves the state; later ones would record our own proxy as the user's.
  if (!Pending()) {
    auto json = Snapshot();
    if (!json) return json.error();
    if (Err e = writeBackup(StateFile, *json)) return e;
  }
  return apply(proxy.Host, proxy.HTTPPort, proxy.SocksPort, bypass);
}

Err NetworkSetup::restore(std::string_view bytes) {
  std::vector<serviceState> saved;
  if (Err e = base::DecodeText(bytes, saved)) return Errorf("sysproxy: backup file: %w", e);
  Err first;
  // Keeps the first error and lets the remaining steps run, so one failing service does not keep
  // the others from being restored.
  auto keep = [&first](Err e) {
    if (e && !first) first = std::move(e);
  };
  for (const auto& st : saved) {
    keep(setEndpoint("web", st.Service, st.Web.Enabled, st.Web.Server, st.Web.Port));
    keep(setEndpoint("secure", st.Service, st.Secure.Enabled, st.Secure.Server, st.Secure.Port));
    keep(setEndpoint("socks", st.Service, st.Socks.Enabled, st.Socks.Server, st.Socks.Port));
    std::vector<std::string> args = {"-setproxybypassdomains", st.Service};
    if (st.Bypass.empty()) {
      // The word the tool takes to clear the list, since the option needs at least one argument
      // after the service.
      args.push_back("Empty");
    } else {
      args.insert(args.end(), st.Bypass.begin(), st.Bypass.end());
    }
    keep(run(args, nullptr));
    // The URL goes before the switch because setting it also enables the automatic configuration;
    // the next call then puts back the saved on or off.
    if (!st.AutoURL.empty()) keep(run({"-setautoproxyurl", st.Service, st.AutoURL}, nullptr));
    keep(run({"-setautoproxystate", st.Service, st.AutoOn ? "on" : "off"}, nullptr));
  }
  return first;
}

Err NetworkSetup::Restore() {
  bool missing = false;
  auto data = readBackup(StateFile, missing);
  if (!data) return data.error();
  if (missing) return nullptr;
  // On an error the file is kept, so a later Restore can start over from the same state.
  if (Err e = restore(*data)) return e;
  return removeBackup(StateFile);
}

bool NetworkSetup::Pending() const { return backupExists(StateFile); }

}  // namespace velkin::sysproxy
