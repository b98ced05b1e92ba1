/*
 * Prepares what a client hands to the engine and reads what comes back. The state folder, the geo
 * folder and the init argument are worked out from the environment, the program's own location and
 * the running system. Call() turns JSON into text for CallOnce() and parses the answer.
 * ErrorCode() and ErrorText() then read that envelope and tolerate missing or mistyped error
 * fields.
 */
#include "engine/cmd/velkin-cli/client.h"

#include <sys/utsname.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "engine/remote/paths.h"

namespace velkin::cli {

namespace {

using base::Json;

#ifdef __APPLE__
constexpr const char* kPlatform = "macos";
#else
constexpr const char* kPlatform = "linux";
#endif

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string osVersion() {
  utsname u{};
  if (::uname(&u) != 0) return "";
  // Takes the first dotted number: the release "6.8.0-45-generic" gives "6.8.0". A release with no
  // such number gives an empty string.
  static const std::regex pattern(R"(\d+(\.\d+)+)");
  std::cmatch m;
  return std::regex_search(u.release, m, pattern) ? m.str(0) : std::string();
}

}  // namespace

std::string StateDir() {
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

std::string FindGeoDir() {
  const std::string self = SelfDir();
  // The first folder wins when both exist. With the error_code overloads, a path that cannot be
  // examined counts as absent instead of throwing.
  for (const std::string& dir : {self + "/../../../geo", self + "/../share/velkin/geo"}) {
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec)) return std::filesystem::weakly_canonical(dir, ec).string();
  }
  return "";
}

Json InitArgs(const std::string& dir) {
  return Json{{"dir", dir},
              {"version", VELKIN_VERSION},
              {"platform", kPlatform},
              {"osVersion", osVersion()},
              {"defaultMode", "proxy"},
              {"helperAddr", remote::kDefaultSocket}};
}

Json Call(const Library& lib, const std::string& method, const Json& args) {
  auto j = base::ParseJson(CallOnce(lib, method, base::Dump(args)));
  // Callers can treat an unreadable reply like any other refusal.
  if (!j.ok()) return Json{{"ok", false}, {"error", {{"code", "internal"}, {"message", "unreadable reply"}}}};
  return *j;
}

bool OK(const Json& reply) { return reply.is_object() && reply.value("ok", false); }

std::string ErrorCode(const Json& reply) {
  if (!reply.is_object() || !reply.contains("error") || !reply["error"].is_object()) return "internal";
  const Json& e = reply["error"];
  return e.contains("code") && e["code"].is_string() ? e["code"].get<std::string>() : "internal";
}

std::string ErrorText(const Json& reply) {
  const std::string code = ErrorCode(reply);
  std::string message;
  if (reply.is_object() && reply.contains("error") && reply["error"].is_object()) {
    const Json& e = reply["error"];
    if (e.contains("message") && e["message"].is_string()) message = e["message"].get<std::string>();
  }
  // With code "network", the message "network: no route" is returned unchanged, while "no route"
  // becomes "network: no route".
  if (message.rfind(code + ": ", 0) == 0) return message;
  return code + ": " + message;
}

}  // namespace velkin::cli
