// The built library as the app sees it, for tests: loaded by path (the build
// tree's libvelkin.so, VELKIN_LIB_PATH) and driven through its two exports.
#pragma once

#include <dlfcn.h>

#include <string>

#include "base/json.h"
#include "engine/cmd/libvelkin/velkin.h"

namespace velkin::testlib {

using base::Json;

class Lib {
 public:
  Lib() {
    handle_ = ::dlopen(VELKIN_LIB_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!handle_) return;
    call_ = reinterpret_cast<VelkinCallFn>(::dlsym(handle_, "VelkinCall"));
    free_ = reinterpret_cast<VelkinFreeFn>(::dlsym(handle_, "VelkinFree"));
  }
  // The library stays loaded: the process may still have its threads.
  bool ok() const { return call_ && free_; }
  VelkinCallFn callFn() const { return call_; }

  std::string raw(const char* method, const char* args) const {
    char* r = call_(method, args);
    std::string out = r ? r : "<NULL>";
    free_(r);
    return out;
  }
  Json call(const char* method, const std::string& args = "") const {
    auto j = velkin::base::ParseJson(raw(method, args.c_str()));
    return j.ok() ? *j : Json("unparsable reply");
  }

 private:
  void* handle_ = nullptr;
  VelkinCallFn call_ = nullptr;
  VelkinFreeFn free_ = nullptr;
};

inline const Lib& lib() {
  static Lib l;
  return l;
}

}  // namespace velkin::testlib
