// libvelkin loaded by path, as the app loads it, and one call through it.
#pragma once

#include <string>

#include "engine/cmd/libvelkin/velkin.h"

namespace velkin::cli {

struct Library {
  VelkinCallFn call = nullptr;
  VelkinFreeFn release = nullptr;
};

// Opens $VELKIN_LIB, else libvelkin.so beside this program (or in the build
// tree's ../libvelkin or an installed ../lib). On failure prints why to standard
// error and returns false.
bool Load(Library& lib);

// Calls the library and returns the reply text.
std::string CallOnce(const Library& lib, const std::string& method, const std::string& args);

// Whether a reply envelope says "ok": true.
bool ReplyOK(const std::string& reply);

// The folder this program lives in.
std::string SelfDir();

}  // namespace velkin::cli
