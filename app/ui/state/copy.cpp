/*
 * Turns a snapshot or an error code into the words and button states shown to the user. homeView
 * is the centre: it checks the account first and the engine state second, takes its subtitle from
 * locationLabel while connecting or connected, and is itself reused by spokenState. The button
 * label and the connection check match the engine state strings on their own, so a new state has
 * to be added in several functions, and until then it falls to their "not connected" defaults.
 * Error codes go through constant tables with exact keys and a general answer for unknown ones.
 * The remaining functions format sizes, times, dates and location names, and nothing is kept
 * between calls except those constant tables.
 */
#include "app/ui/state/copy.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <map>
#include <utility>

namespace velkin::app {

namespace {

// Returns a reference and not a copy, so the result must not be used after the snapshot is gone.
const std::string& state(const Snapshot& s) { return s.status().state; }

// Either sign is enough: the engine reports a fallback, or the protocol is "vless" even without
// the fallback flag. The home badge and connectionCheck both ask here, so they agree with each
// other.
bool compatibility(const EngineStatus& st) { return st.fallback || st.protocol == "vless"; }

// Takes its argument by value and changes that copy, so the caller's string stays as it was.
std::string lower(std::string s) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF, and bytes of UTF-8 text can be negative as plain char.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

// The order of the checks is the rule here: an account placeholder wins over any engine state, so
// a paused account shows the fair-use text even while the state is "connected". The returned lists
// fill HomeView in member order: status, sub, button, actions, badge.
HomeView homeView(const Snapshot& s) {
  const AccountInfo& acct = s.account();
  const EngineStatus& st = s.status();
  using B = ButtonKind;
  using A = HomeAction;
  // The flag alone decides. A placeholderKind without the flag is ignored and the engine state is
  // shown as usual.
  if (acct.placeholder) {
    const std::string& kind = acct.placeholderKind;
    if (kind == "paused") {
      // resumesOn is inserted as it comes, so "1 June" gives "Service resumes on 1 June."; without
      // a date the sentence names the 1st of next month.
      std::string when = acct.resumesOn.empty() ? "on the 1st of next month" : "on " + acct.resumesOn;
      return {"Fair-use limit reached", "You've used this month's fair-use allowance. Service resumes " + when + ".",
              B::disabled, {A::manage}, ""};
    }
    if (kind == "disabled")
      return {"Your account is disabled", "Visit your account page or contact support.", B::disabled,
              {A::manage, A::help}, ""};
    if (kind == "invalid")
      return {"This link no longer works", "Sign in again to get a new one.", B::disabled, {A::signInAgain}, ""};
    // A placeholder of a kind this app does not know: the account cannot be used either way.
    return {"Your account can't be used right now", "Visit your account page or contact support.", B::disabled,
            {A::manage, A::help}, ""};
  }
  // This local hides the state() helper for the rest of the function.
  const std::string& state = st.state;
  if (state == "connecting") return {"Connecting…", locationLabel(s), B::busy, {}, ""};
  if (state == "connected")
    return {"Connected", locationLabel(s), B::on, {}, compatibility(st) ? "Compatibility mode" : ""};
  if (state == "reconnecting")
    return {"Trying another route…", "Your network is slowing fast mode down", B::busy, {}, ""};
  if (state == "no_route") {
    // Only "auth_rejected" blames the account. Any other error, for example "timeout", gets the
    // text about the network.
    std::string sub = st.error == "auth_rejected" ? "Velkin couldn't verify your account. We're refreshing it."
                                                  : "We can't reach Velkin from this network. We'll keep trying.";
    return {"Can't connect right now", sub, B::warn, {A::retry, A::help}, ""};
  }
  if (state == "disconnecting") return {"Disconnecting…", "", B::busy, {}, ""};
  // Catches "disconnected" and also any state not matched above. The empty status is meaningful:
  // spokenState tests for it to build its own sentence.
  return {"", "Tap to connect", B::idle, {}, ""};
}

// Picks the label by priority: pinned server, then pinned location, then the location the engine
// reports. The " · Auto" suffix or "Auto · Fastest" marks the cases where the user has pinned
// nothing.
std::string locationLabel(const Snapshot& s) {
  std::string pinnedServer = read::_t(s.settings(), "pinnedServer");
  std::string pinnedLocation = read::_t(s.settings(), "pinnedLocation");
  if (!pinnedServer.empty()) {
    // The setting holds a server id, so the account's list is searched for the location to show.
    // If the id is no longer listed, the answer is a neutral "Chosen server" and the pinned
    // location is not tried.
    for (const auto& srv : s.account().servers)
      if (srv.id == pinnedServer) return srv.location;
    return "Chosen server";
  }
  // Shown as stored, without checking that the account has a server there and even if the engine
  // reports another location.
  if (!pinnedLocation.empty()) return pinnedLocation;
  const EngineStatus& st = s.status();
  if (st.location.empty()) return "Auto · Fastest";
  // A reported location counts only in these two states. While "connecting" with location "Tokyo"
  // the label stays "Auto · Fastest"; once connected it becomes "Tokyo · Auto".
  if (st.state == "connected" || st.state == "reconnecting") return st.location + " · Auto";
  return "Auto · Fastest";
}

// Builds on homeView, so the spoken text follows the visible one except when connected with a
// known location, where a full sentence replaces the short status.
std::string spokenState(const Snapshot& s) {
  HomeView v = homeView(s);
  // This looks at the engine state and not at the view, so a placeholder account that is connected
  // to Tokyo is still spoken as "Connected to Tokyo".
  if (state(s) == "connected" && !s.status().location.empty()) {
    std::string out = "Connected to " + s.status().location;
    // The badge is lowered because it now stands mid-sentence: "Connected to Tokyo, compatibility
    // mode".
    if (!v.badge.empty()) out += ", " + lower(v.badge);
    return out;
  }
  if (!v.status.empty()) return v.status;
  // Reached when homeView gave no status line, which is its idle default, so the result is "Not
  // connected. Tap to connect".
  return "Not connected. " + v.sub;
}

// The engine state is looked up before the account, the reverse of homeView: a placeholder account
// reads "unavailable" only when the state has no label in the map.
std::string buttonStateLabel(const Snapshot& s) {
  static const std::map<std::string, std::string> labels = {
      {"connected", "connected"},         {"connecting", "connecting"}, {"reconnecting", "trying another route"},
      {"no_route", "can't connect"},      {"disconnecting", "disconnecting"}};
  if (auto it = labels.find(state(s)); it != labels.end()) return it->second;
  return s.account().placeholder ? "unavailable" : "not connected";
}

// Depends on the engine status alone; account placeholders and pinned choices have no influence.
CheckView connectionCheck(const Snapshot& s) {
  const std::string& st = state(s);
  if (st == "connected") {
    if (!compatibility(s.status()))
      return {CheckKind::ok, "Your connection is working", "Velkin picked the fastest route for you."};
    return {CheckKind::switched, "We switched you to a steadier route",
            "Your network is slowing fast mode down, so Velkin is using compatibility mode. It will move back when "
            "fast mode works again."};
  }
  // Both states share the switched kind with compatibility mode, so a caller that needs to tell
  // them apart has to look at the title or the state.
  if (st == "reconnecting" || st == "connecting")
    return {CheckKind::switched, "Finding the best route",
            "Velkin is testing routes from this network. This usually takes a few seconds."};
  if (st == "no_route")
    return {CheckKind::blocked, "We can't reach Velkin from this network",
            "We'll keep trying. You can also try another Wi-Fi or mobile data."};
  // The default covers "disconnecting" as well as "disconnected" and unknown states.
  return {CheckKind::idle, "Not connected", "Connect to check your connection."};
}

std::string webDomain() {
  std::string site = VELKIN_WEB_SITE;
  for (std::string scheme : {"https://", "http://"})
    if (site.rfind(scheme, 0) == 0) site.erase(0, scheme.size());
  while (!site.empty() && site.back() == '/') site.pop_back();
  return site;
}

// Keys match exactly, including letter case: "TOO_SOON" gets the general text, and "http_5xx" is a
// literal key, so "http_500" does not match it.
std::string errorMessage(const std::string& code) {
  // The shared sentences are declared before the map because its entries copy them when it is
  // built on the first call.
  static const std::string unreachable = "We couldn't reach Velkin. Check your connection and try again.";
  static const std::string linkGone = "This link isn't valid any more. Get a new one from your account page.";
  static const std::string noServers = "This link didn't return your servers. Get a new one from your account page.";
  static const std::map<std::string, std::string> texts = {
      {"bad_link", "This doesn't look like an Velkin link."},
      {"invalid_code", "That code isn't right. Check the email and try again."},
      {"code_expired", "That code has expired. Send a new one."},
      {"too_many_attempts", "Too many tries. Send a new code."},
      {"too_soon", "We just sent you a code. Wait a minute before asking for another."},
      {"rate_limited", "Too many codes asked for. Wait 15 minutes, then try again."},
      {"invalid_email", "Enter a valid email address."},
      {"no_account", "Add your Velkin account first."},
      {"offline", unreachable},
      {"network", unreachable},
      {"dns", unreachable},
      {"timeout", unreachable},
      {"refused", unreachable},
      {"reset", unreachable},
      {"tls", unreachable},
      {"cert", "The connection to Velkin isn't secure on this network. Check your date and time."},
      {"http_403", linkGone},
      {"http_404", linkGone},
      {"http_429", "Too many tries. Wait a minute and try again."},
      {"http_5xx", "Velkin's servers are busy. Try again shortly."},
      {"html", noServers},
      {"empty", noServers},
      {"no_servers", noServers},
      {"port_in_use", "Another app is using the port Velkin needs. Close it or change the port in Advanced."},
      {"system_proxy", "Velkin couldn't change your system proxy settings."},
      {"vpn_permission", "Velkin needs VPN permission to protect your connection. Tap Connect to try again."},
      {"helper_unavailable",
       "Full-device mode needs Velkin's helper, which isn't running. Install it in Advanced > Mode, or use System "
       "proxy."},
      {"service_unavailable",
       "Velkin's background service isn't running. Reinstall Velkin, or use System proxy in Advanced > Mode."},
      {"helper_outdated", "Velkin's helper needs an update. Reinstall it in Advanced > Mode."},
      {"helper_cancelled", "Nothing changed. Full-device mode needs your administrator password once."},
      {"helper_install", "Velkin couldn't install its helper. Try again, or use System proxy."},
      {"paused", "Fair-use limit reached for this month."},
      {"update_verify", "The update didn't pass its safety check, so we didn't install it. Try again later."},
      {"update_manual", "We opened the update for you. Drag Velkin into Applications to finish."},
      {"update_cancelled", "Update cancelled. You can update any time from Home."},
      {"unauthorized", "We couldn't confirm your account. Sign in again."},
  };
  // Handled before the table because this text contains the domain from webDomain.
  if (code == "update_install" || code == "update_none")
    return "We couldn't install the update. Download the latest Velkin from " + webDomain() + ".";
  if (auto it = texts.find(code); it != texts.end()) return it->second;
  return "Something went wrong. Try again, or send diagnostics from Help.";
}

// The table's values are optionals so that two cases stay apart: a listed code with nullopt, such
// as "paused", gives no category, while an unlisted code, such as "cert", gives "other".
std::optional<std::string> telemetryFailCategory(const std::string& code) {
  static const std::map<std::string, std::optional<std::string>> table = {
      {"paused", std::nullopt},
      {"no_account", std::nullopt},
      {"no_servers", std::nullopt},
      {"bad_link", std::nullopt},
      {"vpn_permission", std::nullopt},
      {"helper_cancelled", std::nullopt},
      {"auth_rejected", "auth"},
      {"timeout", "timeout"},
      {"offline", "unreachable"},
      {"network", "unreachable"},
      {"dns", "unreachable"},
      {"refused", "unreachable"},
      {"reset", "unreachable"},
      {"tls", "unreachable"},
      {"config", "local"},
      {"port_in_use", "local"},
      {"system_proxy", "local"},
      {"start", "local"},
      {"helper_unavailable", "local"},
      {"service_unavailable", "local"},
      {"helper_outdated", "local"},
      {"helper_install", "local"},
  };
  if (auto it = table.find(code); it != table.end()) return it->second;
  return "other";
}

std::string formatBytes(int64_t bytes) {
  static const char* units[] = {"B", "KB", "MB", "GB", "TB"};
  double v = static_cast<double>(bytes);
  size_t unit = 0;
  // The second condition stops at TB, the last unit, so larger values just grow: 5e15 bytes gives
  // "5000 TB".
  while (v >= 1000 && unit + 1 < std::size(units)) {
    v /= 1000;
    ++unit;
  }
  char buf[64];
  // One decimal appears only above plain bytes and below 100: 1536 becomes 1.536 and prints "1.5
  // KB", while 123456 prints "123 KB". The unit is chosen before rounding, so 999999 stays in KB
  // and prints "1000 KB".
  std::snprintf(buf, sizeof buf, unit != 0 && v < 100 ? "%.1f %s" : "%.0f %s", v, units[unit]);
  return buf;
}

std::string formatSpeed(int64_t bytesPerSecond) { return formatBytes(bytesPerSecond) + "/s"; }

std::string formatElapsed(int64_t ms) {
  // Negative durations count as zero, and the division drops the part below a second.
  int64_t secs = std::max<int64_t>(ms, 0) / 1000;
  char buf[64];
  // Hours are not wrapped at 24 and may need more than two digits. For 90189 seconds: 90189 / 3600
  // = 25, 1503 % 60 = 3 and 90189 % 60 = 9, so "25:03:09".
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", static_cast<long long>(secs / 3600),
                static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
  return buf;
}

std::string updatedAgo(int64_t thenMs, int64_t nowMs) {
  // Negative when thenMs lies in the future, for example after a clock change; the first test
  // below then answers "just now".
  int64_t d = nowMs - thenMs;
  constexpr int64_t minute = 60'000, hour = 60 * minute, day = 24 * hour;
  if (d < minute) return "Updated just now";
  if (d < hour) return "Updated " + std::to_string(d / minute) + " min ago";
  if (d < day) return "Updated " + std::to_string(d / hour) + " h ago";
  // Each step rounds down, so 36 hours is 1 day and takes the singular.
  int64_t days = d / day;
  return "Updated " + std::to_string(days) + " " + (days == 1 ? "day" : "days") + " ago";
}

std::string usageLine(const AccountInfo& account) {
  return formatBytes(account.meta.upload + account.meta.download) + " used this month";
}

std::string formatDate(int64_t ms) {
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Rounds down to whole seconds also before 1970: -1 / 1000 is 0 in C++, so the correction turns
  // it into second -1 rather than second 0.
  std::time_t t = static_cast<std::time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  // tm_mon counts from 0, which fits the array index, and tm_year counts from 1900.
  std::snprintf(buf, sizeof buf, "%d %s %04d", tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900);
  return buf;
}

// Only an offset of exactly 28800 seconds gives false; even +8:30 counts as abroad.
bool looksAbroad(int64_t offsetSeconds) { return offsetSeconds != 8 * 3600; }

std::string flagFor(const std::string& location) {
  // Keys must be lower case, because they are searched in a lowered name. Entries are tried from
  // first to last and the first hit wins, so order matters when a name contains several keys.
  static const std::pair<const char*, const char*> table[] = {
      {"los angeles", "US"}, {"san jose", "US"},  {"seattle", "US"},   {"new york", "US"},  {"united states", "US"},
      {"usa", "US"},         {"tokyo", "JP"},     {"osaka", "JP"},     {"japan", "JP"},     {"seoul", "KR"},
      {"korea", "KR"},       {"singapore", "SG"}, {"hong kong", "HK"}, {"taipei", "TW"},    {"taiwan", "TW"},
      {"london", "GB"},      {"frankfurt", "DE"}, {"germany", "DE"},   {"amsterdam", "NL"}, {"paris", "FR"},
      {"sydney", "AU"},      {"toronto", "CA"},   {"vancouver", "CA"},
  };
  std::string name = lower(location);
  for (const auto& [key, code] : table) {
    // A key may stand anywhere in the name, so "Tokyo 2" still matches "tokyo".
    if (name.find(key) == std::string::npos) continue;
    std::string flag;
    for (const char* c = code; *c != '\0'; ++c) {
      // Regional indicator symbols U+1F1E6..U+1F1FF, as UTF-8 (F0 9F 87 A6+).
      char32_t cp = static_cast<char32_t>(*c) + 127397;
      // Writes the four UTF-8 bytes, 3 bits and then three groups of 6. For 'U', 85 + 127397 =
      // 0x1F1FA, which gives F0 9F 87 BA.
      flag += static_cast<char>(0xF0 | (cp >> 18));
      flag += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      flag += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      flag += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return flag;
  }
  return "";
}

}  // namespace velkin::app
