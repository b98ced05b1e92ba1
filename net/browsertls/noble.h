// The @noble/post-quantum package for the live cross-checks of the lattice schemes.
#pragma once

#include <string>

namespace velkin::net::browsertls::testutil {

// The node_modules folder that holds @noble/post-quantum with `module` (e.g.
// "ml-dsa.js"): $VELKIN_NOBLE_DIR, then the global folders. Empty when the package
// or node is missing.
std::string NobleModulesDir(const std::string& module);

}  // namespace velkin::net::browsertls::testutil
