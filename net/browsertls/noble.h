// The @noble/post-quantum package for the live cross-checks of the lattice schemes.
#pragma once

#include <string>

namespace velkin::net::browsertls::testutil {

// The node_modules folder that holds @noble/post-quantum with `module` (e.g.
// "ml-dsa.js"): $VELKIN_NOBLE_DIR, then .cache/npm/node_modules of the checkout
// (./dev setup puts the pinned package there), then the global folders. Empty
// when the package or node is missing.
std::string NobleModulesDir(const std::string& module);

// Fresh cases from one of the vectors scripts in testdata, run as
// `node <script> <modules dir> <count> <seed>` with a random seed.
struct NobleRun {
  bool available = false;  // node and the package were found
  int status = -1;
  std::string out, seed;
};
NobleRun RunNobleVectors(const std::string& module, const std::string& script, int count);
inline constexpr const char* kNobleMissing =
    "node or @noble/post-quantum not available (./dev setup installs them; or set VELKIN_NOBLE_DIR)";

}  // namespace velkin::net::browsertls::testutil
