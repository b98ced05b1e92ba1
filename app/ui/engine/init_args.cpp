/*
 * Builds a JSON object with the state and geo folders, the versions, the platform and the helper's
 * socket path. currentInitEnv gathers the process's values into an InitEnv, and initObject derives
 * the members from it. The platform is passed as a word, so the macOS paths can be computed on
 * Linux too; geoDir also looks at the disk.
 */
#include "app/ui/engine/init_args.h"

#include <cstdlib>
#include <filesystem>
#include <regex>

#include <QCoreApplication>
#include <QSysInfo>

namespace velkin::app {

namespace {
// An unset variable and an empty one both give an empty text.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Works on the text alone: "/usr/bin/velkin-app" gives "/usr".
std::string twoUp(const std::string& exe) {
  return std::filesystem::path(exe).parent_path().parent_path().string();
}
}  // namespace

std::string platformWord() {
#ifdef __APPLE__
  return "macos";
#else
  return "linux";
#endif
}

InitEnv currentInitEnv() {
  InitEnv e;
  e.platform = platformWord();
  e.home = env("HOME");
  e.xdgDataHome = env("XDG_DATA_HOME");
  if (QCoreApplication::instance() != nullptr) {
    e.executablePath = QCoreApplication::applicationFilePath().toStdString();
  } else {
    // With the error code, a failed lookup leaves the path empty and does not throw.
    std::error_code ec;
    e.executablePath = std::filesystem::canonical("/proc/self/exe", ec).string();
  }
  e.osVersionText = (e.platform == "macos" ? QSysInfo::productVersion() : QSysInfo::kernelVersion()).toStdString();
  return e;
}

std::string stateDir(const InitEnv& e) {
  if (e.platform == "macos") return e.home + "/Library/Application Support/com.velkinvpn.velkin";
  // XDG: a relative XDG_DATA_HOME is invalid and ignored.
  std::string base = !e.xdgDataHome.empty() && e.xdgDataHome.front() == '/' ? e.xdgDataHome : e.home + "/.local/share";
  return base + "/velkin";
}

std::string geoDir(const InitEnv& e) {
  if (e.platform == "macos") return twoUp(e.executablePath) + "/Resources/geo";
  std::string installed = twoUp(e.executablePath) + "/share/velkin/geo";
  // Started from a build tree (<build>/app/ui/velkin): the geo files the build made, <build>/geo.
  std::error_code ec;
  std::filesystem::path build = std::filesystem::path(e.executablePath).parent_path().parent_path().parent_path();
  // An existing installed folder wins over the build tree. A failed check counts as false.
  if (!std::filesystem::is_directory(installed, ec) && std::filesystem::is_regular_file(build / "CMakeCache.txt", ec))
    return (build / "geo").string();
  return installed;
}

std::string osVersion(const std::string& text) {
  // Needs at least two groups of digits: "6.1.0-18-amd64" gives "6.1.0".
  static const std::regex pattern(R"(\d+(\.\d+)+)");
  std::smatch m;
  return std::regex_search(text, m, pattern) ? m.str(0) : std::string();
}

std::string helperAddr(const std::string& platform) {
  return platform == "macos" ? "/var/run/com.velkinvpn.helper.sock" : "/run/com.velkinvpn.helper.sock";
}

Json initObject(const InitEnv& e) {
  Json o = Json::object();
  o["dir"] = stateDir(e);
  o["geoDir"] = geoDir(e);
  o["version"] = VELKIN_VERSION;
  o["platform"] = e.platform;
  o["osVersion"] = osVersion(e.osVersionText);
  o["defaultMode"] = "proxy";
  o["helperAddr"] = helperAddr(e.platform);
  return o;
}

}  // namespace velkin::app
