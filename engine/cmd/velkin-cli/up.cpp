#include "engine/cmd/velkin-cli/up.h"

#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/json.h"
#include "engine/cmd/velkin-cli/library.h"

namespace velkin::cli {

namespace {

using base::Json;

#ifdef __APPLE__
constexpr const char* kPlatform = "macos";
constexpr const char* kHelperAddr = "/var/run/com.velkinvpn.helper.sock";
#else
constexpr const char* kPlatform = "linux";
constexpr const char* kHelperAddr = "/run/com.velkinvpn.helper.sock";
#endif

constexpr const char* kUsage =
    "usage: velkin-cli up [--link URL] [--mode proxy|tun] [--port N] [--no-system-proxy]\n"
    "                     [--probe-url URL] [--geo-dir DIR]\n"
    "\n"
    "Connects with the stored subscription (or the one at URL, which is added first), prints the\n"
    "local proxies and one status line a second, and disconnects on Ctrl-C or SIGTERM, restoring\n"
    "the system proxy.\n"
    "\n"
    "  --link URL         add this subscription link first (links of any provider: this turns on\n"
    "                     \"allowOtherSubs\")\n"
    "  --mode proxy|tun   proxy: local SOCKS5 and HTTP proxies; tun: the whole device, through the\n"
    "                     Velkin helper daemon\n"
    "  --port N           SOCKS5 on port N and HTTP on N+1 (default: a free pair from 17890)\n"
    "  --no-system-proxy  do not set the system proxy to the local proxies\n"
    "  --probe-url URL    the URL probed through each server (default: the build's probe URL)\n"
    "  --geo-dir DIR      the geo data files (default: found beside this program)\n"
    "\n"
    "The options are stored in the settings. The state folder is the desktop app's, so both share\n"
    "one account: on Linux $XDG_DATA_HOME/velkin, or ~/.local/share/velkin when XDG_DATA_HOME is\n"
    "unset; on macOS ~/Library/Application Support/com.velkinvpn.velkin.\n";

struct Options {
  std::string link;
  std::string mode;  // empty: as stored
  int port = 0;      // 0: as stored
  bool noSystemProxy = false;
  std::string probeURL;
  std::string geoDir;
};

int usageError(const std::string& why) {
  std::fprintf(stderr, "velkin-cli up: %s\n\n%s", why.c_str(), kUsage);
  return 2;
}

// Parses the arguments; an exit status when the program should end at once.
std::optional<int> parse(int argc, char** argv, Options& o) {
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string& into) {
      if (i + 1 >= argc) return false;
      into = argv[++i];
      return true;
    };
    std::string v;
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--link") {
      if (!value(o.link) || o.link.empty()) return usageError("--link needs a URL");
    } else if (arg == "--mode") {
      if (!value(o.mode) || (o.mode != "proxy" && o.mode != "tun")) return usageError("--mode is proxy or tun");
    } else if (arg == "--port") {
      char* end = nullptr;
      long p = value(v) ? std::strtol(v.c_str(), &end, 10) : 0;
      if (v.empty() || *end != '\0' || p < 1 || p > 65534) return usageError("--port needs a port from 1 to 65534");
      o.port = static_cast<int>(p);
    } else if (arg == "--no-system-proxy") {
      o.noSystemProxy = true;
    } else if (arg == "--probe-url") {
      if (!value(o.probeURL) || o.probeURL.empty()) return usageError("--probe-url needs a URL");
    } else if (arg == "--geo-dir") {
      if (!value(o.geoDir) || o.geoDir.empty()) return usageError("--geo-dir needs a folder");
    } else {
      return usageError("unknown argument " + arg);
    }
  }
  return std::nullopt;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The state folder of this user (the desktop app's), or "" when neither variable
// names one.
std::string stateDir() {
  const std::string home = env("HOME");
#ifdef __APPLE__
  return home.empty() ? "" : home + "/Library/Application Support/com.velkinvpn.velkin";
#else
  // A relative XDG_DATA_HOME is invalid and ignored.
  const std::string xdg = env("XDG_DATA_HOME");
  if (!xdg.empty() && xdg.front() == '/') return xdg + "/velkin";
  return home.empty() ? "" : home + "/.local/share/velkin";
#endif
}

// The geo data beside this program: the build tree's "geo" folder, or an
// installed share/velkin/geo. Empty when neither exists.
std::string findGeoDir() {
  const std::string self = SelfDir();
  for (const std::string& dir : {self + "/../../../geo", self + "/../share/velkin/geo"}) {
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec)) return std::filesystem::weakly_canonical(dir, ec).string();
  }
  return "";
}

std::string osVersion() {
  utsname u{};
  if (::uname(&u) != 0) return "";
  static const std::regex pattern(R"(\d+(\.\d+)+)");
  std::cmatch m;
  return std::regex_search(u.release, m, pattern) ? m.str(0) : std::string();
}

// One call; the parsed envelope (an "ok": false envelope when it does not parse).
Json call(const Library& lib, const std::string& method, const Json& args) {
  auto j = base::ParseJson(CallOnce(lib, method, base::Dump(args)));
  if (!j.ok()) return Json{{"ok", false}, {"error", {{"code", "internal"}, {"message", "unreadable reply"}}}};
  return *j;
}

bool ok(const Json& reply) { return reply.value("ok", false); }

// "code: message" (a message that starts with its code already is shown as it is).
std::string errorText(const Json& reply) {
  const Json& e = reply.contains("error") ? reply["error"] : Json::object();
  const std::string code = e.value("code", std::string("internal")), message = e.value("message", std::string());
  if (message.rfind(code + ": ", 0) == 0) return message;
  return code + ": " + message;
}

int failed(const char* what, const Json& reply) {
  std::fprintf(stderr, "velkin-cli up: %s failed: %s\n", what, errorText(reply).c_str());
  return 1;
}

std::string rate(uint64_t bytesPerSecond) {
  char buf[32];
  if (bytesPerSecond < 1000) {
    std::snprintf(buf, sizeof buf, "%llu B/s", static_cast<unsigned long long>(bytesPerSecond));
  } else if (bytesPerSecond < 1000 * 1000) {
    std::snprintf(buf, sizeof buf, "%.1f kB/s", bytesPerSecond / 1e3);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f MB/s", bytesPerSecond / 1e6);
  }
  return buf;
}

// "12:00:01 connected  DE 1 · Germany (Germany)  delay 23 ms  down 1.2 MB/s  up 4.0 kB/s".
std::string statusLine(const Json& st) {
  char clock[16];
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
  std::string line = std::string(clock) + " " + st.value("state", std::string("?"));
  if (const std::string name = st.value("serverName", std::string()); !name.empty()) {
    line += "  " + name;
    if (const std::string loc = st.value("location", std::string()); !loc.empty()) line += " (" + loc + ")";
  }
  if (const int delay = st.value("delayMs", 0); delay > 0) line += "  delay " + std::to_string(delay) + " ms";
  line += "  down " + rate(st.value("downBps", uint64_t{0})) + "  up " + rate(st.value("upBps", uint64_t{0}));
  if (const std::string code = st.value("error", std::string()); !code.empty()) {
    line += "  [" + code;
    if (const std::string text = st.value("errorText", std::string()); !text.empty()) line += ": " + text;
    line += "]";
  }
  return line;
}

// The settings record with the command line's changes.
Json applyOptions(Json settings, const Options& o) {
  if (!o.mode.empty()) settings["net"]["mode"] = o.mode;
  if (o.port > 0) settings["net"]["localPort"] = o.port;
  if (o.noSystemProxy) settings["systemProxy"] = false;
  if (!o.link.empty()) settings["allowOtherSubs"] = true;
  return settings;
}

// Shows the status once a second until a stop signal arrives (true) or the
// tunnel has ended by itself (false).
bool watch(const Library& lib, const sigset_t& stopSignals) {
  int shownSocks = -1, shownHTTP = -1;
  for (;;) {
    Json snap = call(lib, "snapshot", Json::object());
    const Json st = ok(snap) ? snap["result"]["status"] : Json::object();
    const int socks = st.value("socksPort", 0), http = st.value("httpPort", 0);
    if (socks != shownSocks || http != shownHTTP) {
      if (socks > 0 || http > 0) {
        std::printf("local proxies: socks5://127.0.0.1:%d http://127.0.0.1:%d\n", socks, http);
      } else {
        std::printf("no local proxies\n");
      }
      shownSocks = socks;
      shownHTTP = http;
    }
    std::printf("%s\n", statusLine(st).c_str());
    // Output that nobody reads any more (a closed pipe) is a request to stop.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) return true;
    if (st.value("state", std::string()) == "disconnected") return false;

    timespec second{1, 0};
    if (::sigtimedwait(&stopSignals, nullptr, &second) > 0) return true;
  }
}

}  // namespace

int Up(int argc, char** argv) {
  Options o;
  if (auto status = parse(argc, argv, o)) return *status;

  // Blocked in every thread the library starts, so that they wait for the loop below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stopSignals, sig);
  ::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A closed standard output must not end the program before it disconnects.
  ::signal(SIGPIPE, SIG_IGN);

  const std::string dir = stateDir();
  if (dir.empty()) return usageError("no state folder: set HOME or XDG_DATA_HOME");
  Library lib;
  if (!Load(lib)) return 2;

  Json init = {{"dir", dir},
               {"geoDir", o.geoDir.empty() ? findGeoDir() : o.geoDir},
               {"version", VELKIN_VERSION},
               {"platform", kPlatform},
               {"osVersion", osVersion()},
               {"defaultMode", "proxy"},
               {"helperAddr", kHelperAddr},
               {"probeUrl", o.probeURL}};
  if (Json r = call(lib, "init", init); !ok(r)) return failed("init", r);
  std::printf("state folder: %s\n", dir.c_str());

  Json snap = call(lib, "snapshot", Json::object());
  if (!ok(snap)) return failed("snapshot", snap);
  const Json& settings = snap["result"]["settings"];
  if (Json changed = applyOptions(settings, o); changed != settings) {
    if (Json r = call(lib, "setSettings", changed); !ok(r)) return failed("settings", r);
  }
  if (!o.link.empty()) {
    std::printf("adding the subscription...\n");
    std::fflush(stdout);
    if (Json r = call(lib, "setLink", Json{{"link", o.link}}); !ok(r)) return failed("adding the link", r);
  }

  std::printf("connecting...\n");
  std::fflush(stdout);
  if (Json r = call(lib, "connect", Json::object()); !ok(r)) return failed("connect", r);
  const bool asked = watch(lib, stopSignals);

  std::printf("disconnecting...\n");
  std::fflush(stdout);
  Json r = call(lib, "disconnect", Json::object());
  (void)call(lib, "shutdown", Json::object());
  if (!ok(r)) return failed("disconnect", r);
  std::printf("disconnected\n");
  return asked ? 0 : 1;
}

}  // namespace velkin::cli
