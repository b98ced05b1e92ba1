/*
 * Connects through the loaded library, shows the tunnel's status once a second and disconnects
 * when told to stop. Up parses the arguments first, then drives the library with JSON calls in a
 * fixed order: init, snapshot, setSettings if something changed, setLink if a link was given,
 * connect, and after the loop disconnect and shutdown. The stop signals are blocked before the
 * library is loaded and watch collects them by waiting, so no handler runs and the cleanup is
 * ordinary code after the loop.
 */
#include "engine/cmd/velkin-cli/up.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "engine/cmd/velkin-cli/client.h"
#include "engine/cmd/velkin-cli/library.h"
#include "engine/remote/paths.h"

namespace velkin::cli {

namespace {

using base::Json;

// The adjacent literals join first; the std::string around kDefaultSocket is what makes the +
// signs valid.
const std::string kUsage =
    "usage: velkin-cli up [--link URL] [--mode proxy|tun] [--port N] [--no-system-proxy]\n"
    "                     [--probe-url URL] [--geo-dir DIR] [--helper SOCKET]\n"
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
    "  --helper SOCKET    the helper daemon's socket (default: " + std::string(remote::kDefaultSocket) + ")\n"
    "\n"
    "The options are stored in the settings. The state folder is the desktop app's, so both share\n"
    "one account: on Linux $XDG_DATA_HOME/velkin, or ~/.local/share/velkin when XDG_DATA_HOME is\n"
    "unset; on macOS ~/Library/Application Support/com.velkinvpn.velkin.\n";

// A field left at its initial value means that the option was not given, and applyOptions then
// keeps the stored mode, port and system proxy choice. link, probeURL and geoDir count as absent
// when empty, so parse refuses empty values for them.
struct Options {
  std::string link;
  std::string mode;  // empty: as stored
  int port = 0;      // 0: as stored
  bool noSystemProxy = false;
  std::string probeURL;
  std::string geoDir;
  std::string helper = remote::kDefaultSocket;
};

int usageError(const std::string& why) {
  std::fprintf(stderr, "velkin-cli up: %s\n\n%s", why.c_str(), kUsage.c_str());
  return 2;
}

// Parses the arguments; an exit status when the program should end at once.
std::optional<int> parse(int argc, char** argv, Options& o) {
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument as the option's value and moves i past it, so that the loop does not
    // read it as an option. At the end of the list it returns false and leaves the target
    // unchanged.
    auto value = [&](std::string& into) {
      if (i + 1 >= argc) return false;
      into = argv[++i];
      return true;
    };
    std::string v;
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage.c_str(), stdout);
      return 0;
    } else if (arg == "--link") {
      if (!value(o.link) || o.link.empty()) return usageError("--link needs a URL");
    } else if (arg == "--mode") {
      if (!value(o.mode) || (o.mode != "proxy" && o.mode != "tun")) return usageError("--mode is proxy or tun");
    } else if (arg == "--port") {
      char* end = nullptr;
      long p = value(v) ? std::strtol(v.c_str(), &end, 10) : 0;
      // v.empty() must come first: when no value follows, end is still null and must not be read
      // through. "80x" stops at the x and is refused. The limit is 65534 because HTTP takes the
      // port after SOCKS5, and 65535 would need 65536.
      if (v.empty() || *end != '\0' || p < 1 || p > 65534) return usageError("--port needs a port from 1 to 65534");
      o.port = static_cast<int>(p);
    } else if (arg == "--no-system-proxy") {
      o.noSystemProxy = true;
    } else if (arg == "--probe-url") {
      if (!value(o.probeURL) || o.probeURL.empty()) return usageError("--probe-url needs a URL");
    } else if (arg == "--geo-dir") {
      if (!value(o.geoDir) || o.geoDir.empty()) return usageError("--geo-dir needs a folder");
    } else if (arg == "--helper") {
      if (!value(o.helper) || o.helper.empty()) return usageError("--helper needs a socket path");
    } else {
      return usageError("unknown argument " + arg);
    }
  }
  return std::nullopt;
}

int failed(const char* what, const Json& reply) {
  std::fprintf(stderr, "velkin-cli up: %s failed: %s\n", what, ErrorText(reply).c_str());
  return 1;
}

// Units are decimal: 999 gives "999 B/s", 4000 gives "4.0 kB/s" and 1200000 gives "1.2 MB/s".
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
  // The location is tied to the server name, so it is left out when there is no name.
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
  // The command line can only switch systemProxy off and allowOtherSubs on; without those options
  // the stored value stays, so a later run keeps what an earlier one set.
  if (!o.mode.empty()) settings["net"]["mode"] = o.mode;
  if (o.port > 0) settings["net"]["localPort"] = o.port;
  if (o.noSystemProxy) settings["systemProxy"] = false;
  if (!o.link.empty()) settings["allowOtherSubs"] = true;
  return settings;
}

// Shows the status once a second until a stop signal arrives (true) or the
// tunnel has ended by itself (false).
bool watch(const Library& lib, const sigset_t& stopSignals) {
  // -1 differs from the default of 0, so the first pass prints a proxy line even when there are no
  // ports; later passes print it only after a change.
  int shownSocks = -1, shownHTTP = -1;
  for (;;) {
    Json snap = Call(lib, "snapshot", Json::object());
    // A failed snapshot counts as an empty status: the line shows "?" as the state, which is not
    // "disconnected", so the loop goes on.
    const Json st = OK(snap) ? snap["result"]["status"] : Json::object();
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
    // Checked after printing, so that the last line still shows any error the status carries.
    if (st.value("state", std::string()) == "disconnected") return false;

    timespec second{1, 0};
    // Waits up to one second for a stop signal, which works only while the signals are blocked, as
    // Up has arranged. A timeout or an interrupted wait returns -1 and leads to the next snapshot.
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

  const std::string dir = StateDir();
  if (dir.empty()) return usageError("no state folder: set HOME or XDG_DATA_HOME");
  Library lib;
  if (!Load(lib)) return 2;

  Json init = InitArgs(dir);
  init["geoDir"] = o.geoDir.empty() ? FindGeoDir() : o.geoDir;
  init["probeUrl"] = o.probeURL;
  init["helperAddr"] = o.helper;
  if (Json r = Call(lib, "init", init); !OK(r)) return failed("init", r);
  std::printf("state folder: %s\n", dir.c_str());

  Json snap = Call(lib, "snapshot", Json::object());
  if (!OK(snap)) return failed("snapshot", snap);
  const Json& settings = snap["result"]["settings"];
  // applyOptions works on its own copy, so settings still holds the stored record for the
  // comparison, and nothing is written when the options change nothing.
  if (Json changed = applyOptions(settings, o); changed != settings) {
    if (Json r = Call(lib, "setSettings", changed); !OK(r)) return failed("settings", r);
  }
  // The settings are stored before this step, so allowOtherSubs is already on when the link is
  // added. If adding fails, those settings stay stored and no connection is tried.
  if (!o.link.empty()) {
    std::printf("adding the subscription...\n");
    std::fflush(stdout);
    if (Json r = Call(lib, "setLink", Json{{"link", o.link}}); !OK(r)) return failed("adding the link", r);
  }

  std::printf("connecting...\n");
  std::fflush(stdout);
  if (Json r = Call(lib, "connect", Json::object()); !OK(r)) return failed("connect", r);
  const bool asked = watch(lib, stopSignals);

  std::printf("disconnecting...\n");
  std::fflush(stdout);
  // The reply is kept while shutdown runs, so a failed disconnect still shuts the library down
  // before it is reported.
  Json r = Call(lib, "disconnect", Json::object());
  (void)Call(lib, "shutdown", Json::object());
  if (!OK(r)) return failed("disconnect", r);
  std::printf("disconnected\n");
  return asked ? 0 : 1;
}

}  // namespace velkin::cli
