/*
 * Finds a usable @noble/post-quantum install and runs a vector script from it under node. Lookup
 * comes first; without a folder the result keeps available = false, which lets a test skip instead
 * of fail. Paths are relative, so the process must run from the checkout.
 */
#include "net/browsertls/noble.h"

#include <cstdlib>
#include <filesystem>
#include <random>
#include <vector>

#include "testing/testkit/process.h"

namespace velkin::net::browsertls::testutil {

std::string NobleModulesDir(const std::string& module) {
  std::vector<std::string> dirs;
  if (const char* env = std::getenv("VELKIN_NOBLE_DIR")) dirs.emplace_back(env);
  // Where ./dev setup installs the pinned package (deps/npm/packages.txt);
  // tests run in the checkout.
  dirs.emplace_back(std::filesystem::absolute(".cache/npm/node_modules").string());
  dirs.emplace_back("/usr/lib/node_modules");
  dirs.emplace_back("/usr/local/lib/node_modules");
  for (const auto& d : dirs) {
    if (std::filesystem::exists(d + "/@noble/post-quantum/" + module)) {
      // The first folder holding the module decides: without a working node the search ends here
      // with an empty result.
      return testkit::RunShell("node --version 2>/dev/null").status == 0 ? d : "";
    }
  }
  return "";
}

NobleRun RunNobleVectors(const std::string& module, const std::string& script, int count) {
  NobleRun run;
  std::string dir = NobleModulesDir(module);
  if (dir.empty()) return run;
  run.available = true;
  // Returned with the output so that a failing run can be repeated.
  run.seed = std::to_string(std::random_device{}());
  auto r = testkit::RunShell("node net/browsertls/testdata/" + script + " '" + dir + "' " + std::to_string(count) +
                             " " + run.seed);
  run.status = r.status;
  run.out = std::move(r.out);
  return run;
}

}  // namespace velkin::net::browsertls::testutil
