/*
 * Converts between stored values and the text that screens show or let the user edit, without Qt
 * and without changing any state. rulesText with parseRules, and routesText with parseRoutes, form
 * pairs: one writes the editable text, the other reads it back into JSON. The number readers share
 * trimmed, digitsOf and decimalOr, and return a fallback or a limit instead of throwing on bad
 * input. logsText and diagnostics both read log lines as JSON, but only logsText filters them.
 */
#include "app/ui/app/screen_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <regex>
#include <sstream>

#include "app/ui/state/copy.h"

namespace velkin::app {

namespace {

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// `outside` is the rank for an unknown level, so each caller decides how such a level sorts.
int rank(const std::string& level, int outside) {
  if (level == "debug") return 0;
  if (level == "info") return 1;
  if (level == "warning") return 2;
  if (level == "error") return 3;
  return outside;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::tm localTime(int64_t ms) {
  // Division truncates towards zero, so a negative time with a remainder needs one second less:
  // -1500 gives -1 - 1 = -2, the second that contains it.
  std::time_t t = static_cast<std::time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

// A value's text form, with a missing one reading "null".
std::string shown(const Json& v) { return v.is_null() ? "null" : textForm(v); }

}  // namespace

std::string trimmed(const std::string& text) {
  auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  auto b = std::find_if_not(text.begin(), text.end(), space);
  auto e = std::find_if_not(text.rbegin(), text.rend(), space).base();
  // For blank text `b` reaches the end and `e` the beginning, and the check avoids building a
  // string from a reversed range.
  return b < e ? std::string(b, e) : std::string();
}

std::string rulesText(const Json& rules) {
  if (!rules.is_array() || rules.empty()) return "";
  std::string out;
  for (const Json& r : rules) {
    if (!out.empty()) out += "\n";
    out += shown(read::member(r, "type")) + " " + shown(read::member(r, "value")) + " " +
           shown(read::member(r, "action"));
  }
  return out;
}

Json parseRules(const std::string& text) {
  Json rules = Json::array();
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> w = words(line);
    // Words are split on whitespace, so a line counts only with exactly three of them. Blank and
    // incomplete lines are skipped without an error.
    if (w.size() == 3) rules.push_back(Json{{"type", w[0]}, {"value", w[1]}, {"action", w[2]}});
  }
  return rules;
}

std::string routesText(const Json& routes) {
  if (!routes.is_array()) return "";
  std::string out;
  for (const Json& r : routes) {
    if (!out.empty()) out += ", ";
    out += textForm(r);
  }
  return out;
}

Json parseRoutes(const std::string& text) {
  Json out = Json::array();
  std::string piece;
  // Stores only non-empty pieces, so "a, b" gives two entries although both the comma and the
  // space end a piece.
  auto flush = [&] {
    if (!piece.empty()) out.push_back(piece);
    piece.clear();
  };
  for (char c : text) {
    if (c == ',' || std::isspace(static_cast<unsigned char>(c)) != 0) {
      flush();
    } else {
      piece += c;
    }
  }
  flush();
  return out;
}

// Live ports win. Otherwise the configured port may be a number or text, and HTTP is shown one
// above SOCKS: "1080" gives 1080 and 1081. Text that is not a number becomes 0 and shows the
// placeholder.
std::string portsLine(int64_t socksPort, int64_t httpPort, const Json& configuredPort) {
  if (socksPort > 0)
    return "SOCKS5 127.0.0.1:" + std::to_string(socksPort) + " · HTTP 127.0.0.1:" + std::to_string(httpPort);
  int64_t port = 0;
  if (configuredPort.is_number_integer()) {
    port = configuredPort.get<int64_t>();
  } else if (configuredPort.is_number()) {
    port = static_cast<int64_t>(configuredPort.get<double>());
  } else if (configuredPort.is_string()) {
    port = decimalOr(configuredPort.get<std::string>(), 0);
  }
  if (port < 1) return "Shown when connected";
  return "SOCKS5 127.0.0.1:" + std::to_string(port) + " · HTTP 127.0.0.1:" + std::to_string(port + 1) +
         " (when connected)";
}

int64_t decimalOr(const std::string& text, int64_t otherwise) {
  std::string t = trimmed(text);
  if (t.empty()) return otherwise;
  int64_t v = 0;
  const char* first = t.data();
  // from_chars does not accept a leading plus sign.
  if (*first == '+') ++first;
  auto [end, ec] = std::from_chars(first, t.data() + t.size(), v);
  // The whole text must be used up, so "12px" gives the fallback and not 12.
  if (ec != std::errc() || end != t.data() + t.size()) return otherwise;
  return v;
}

int64_t digitsNumber(const std::string& text) {
  std::string d = digitsOf(text);
  // Leading zeros must not count towards the length limit: "0042" becomes "42". For all zeros the
  // search finds nothing, and min limits the erase to the whole string. With 15 digits at most,
  // stoll cannot overflow.
  d.erase(0, std::min(d.find_first_not_of('0'), d.size()));
  if (d.empty()) return 0;
  if (d.size() > 15) return 999999999999999;  // far beyond any accepted value; the engine refuses it
  return std::stoll(d);
}

// "abc" gives 1500, "100" is raised to 1280 and "20000" is lowered to 9000.
int64_t mtuFrom(const std::string& text) { return std::clamp<int64_t>(decimalOr(text, 1500), 1280, 9000); }

std::string progressText(const UpdateView& u) {
  if (u.state == "downloading") {
    std::optional<double> p = u.progress();
    if (!p) return "Downloading…";
    return "Downloading… " + std::to_string(static_cast<int>(std::round(*p * 100))) + "%";
  }
  if (u.state == "ready" || u.state == "installing") return "Installing… Velkin will reopen in a moment.";
  return "";
}

SignalBars signalBars(int64_t delayMs) {
  if (delayMs <= 0) return {0, "Not tested"};
  if (delayMs < 300) return {3, "Good"};
  if (delayMs < 800) return {2, "Fair"};
  return {1, "Weak"};
}

// Delays of 0 or less count as not measured: 0, 240 and 180 give 180. Without any measured delay
// the result stays 0, which signalBars words as "Not tested".
int64_t bestDelay(const AccountInfo& account, const std::string& location) {
  int64_t best = 0;
  for (const ServerInfo& s : account.servers)
    if (s.location == location && s.delayMs > 0 && (best == 0 || s.delayMs < best)) best = s.delayMs;
  return best;
}

std::string logsText(const std::vector<Json>& lines, const std::string& filter, const std::string& search) {
  std::string needle = lower(search);
  // "all" turns the level test off, and an unknown filter ranks 0 and lets every line pass. A line
  // with an unknown level counts as info below, so "warning" hides it.
  int floor = filter == "all" ? -1 : rank(filter, 0);
  std::string out;
  for (const Json& line : lines) {
    std::string level = read::_t(line, "level");
    if (floor >= 0 && rank(level, 1) < floor) continue;
    std::string msg = shown(read::member(line, "msg"));
    // The search ignores case and looks at the message only, not at the source or level.
    if (!needle.empty() && lower(msg).find(needle) == std::string::npos) continue;
    std::tm tm = localTime(read::_i(line, "t"));
    char when[16];
    std::snprintf(when, sizeof when, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (!out.empty()) out += "\n";
    out += std::string(when) + " " + level + " " + read::_t(line, "src") + ": " + msg;
  }
  return out;
}

std::string diagnostics(const Snapshot& s, const std::string& platform, const std::string& osVersionText,
                        const std::vector<Json>& logs) {
  const EngineStatus& st = s.status();
  const AccountInfo& acct = s.account();
  std::string out = "Velkin " + std::string(VELKIN_VERSION) + " on " + platform + " " + osVersionText + "\n";
  out += "state=" + st.state + " error=" + st.error + " protocol=" + st.protocol +
         " fallback=" + (st.fallback ? "true" : "false") + " delay=" + std::to_string(st.delayMs) +
         "ms mode=" + shown(read::member(s.net(), "mode")) +
         " systemProxy=" + shown(read::member(s.settings(), "systemProxy")) + "\n";
  out += "account: placeholder=" + std::string(acct.placeholder ? "true" : "false") + " " + acct.placeholderKind +
         " servers=" + std::to_string(acct.servers.size()) + " lastError=" + acct.lastError + "\n";
  for (const ServerInfo& srv : acct.servers)
    out += "  " + srv.id + " " + srv.protocol + " " + srv.location + " delay=" + std::to_string(srv.delayMs) + "\n";
  for (const Json& line : logs) {
    std::tm tm = localTime(read::_i(line, "t"));
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &tm);
    out += std::string(when) + " " + shown(read::member(line, "level")) + " " + shown(read::member(line, "src")) +
           " " + shown(read::member(line, "msg")) + "\n";
  }
  return out;
}

std::string deviceName(const std::string& hostName) {
  std::string name = hostName;
  // Removes ".local" until none is left, so "studio.local" gives "studio". A name that ends up
  // empty gets the general wording.
  for (size_t at; (at = name.find(".local")) != std::string::npos;) name.erase(at, 6);
  return name.empty() ? "This device" : name;
}

// A width of 400 gives 176, while 300 is raised to 150 and 500 is lowered to 210.
double connectButtonSize(double width) { return std::clamp(width * 0.44, 150.0, 210.0); }

bool validEmail(const std::string& text) {
  static const std::regex pattern(R"(^[^@\s]+@[^@\s]+\.[^@\s]+$)");
  return std::regex_match(trimmed(text), pattern);
}

std::string digitsOf(const std::string& text) {
  std::string out;
  for (char c : text)
    if (c >= '0' && c <= '9') out += c;
  return out;
}

}  // namespace velkin::app
