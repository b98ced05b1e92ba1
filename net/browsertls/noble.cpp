#include "net/browsertls/noble.h"

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "testing/testkit/process.h"

namespace velkin::net::browsertls::testutil {

std::string NobleModulesDir(const std::string& module) {
  std::vector<std::string> dirs;
  if (const char* env = std::getenv("VELKIN_NOBLE_DIR")) dirs.emplace_back(env);
  dirs.emplace_back("/usr/lib/node_modules");
  dirs.emplace_back("/usr/local/lib/node_modules");
  for (const auto& d : dirs) {
    if (std::filesystem::exists(d + "/@noble/post-quantum/" + module)) {
      return testkit::RunShell("node --version 2>/dev/null").status == 0 ? d : "";
    }
  }
  return "";
}

}  // namespace velkin::net::browsertls::testutil
