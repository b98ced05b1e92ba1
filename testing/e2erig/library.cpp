/*
 * Loads a shared library with dlopen and exchanges JSON text with it through two C functions
 * looked up by name. Open has to succeed first, since the calls go through the pointers it stores.
 * A reply stays the library's memory: it is parsed or copied, then handed back to the library's
 * own free function.
 */
#include "testing/e2erig/library.h"

#include <dlfcn.h>

namespace velkin::e2e {

std::unique_ptr<Library> Library::Open(const std::string& path, std::string* why) {
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    if (why) *why = ::dlerror();
    return nullptr;
  }
  std::unique_ptr<Library> lib(new Library());
  lib->call_ = reinterpret_cast<CallFn>(::dlsym(h, "VelkinCall"));
  lib->free_ = reinterpret_cast<FreeFn>(::dlsym(h, "VelkinFree"));
  if (!lib->call_ || !lib->free_) {
    if (why) *why = path + ": VelkinCall or VelkinFree missing";
    return nullptr;
  }
  return lib;
}

base::Json Library::Call(const std::string& method, const base::Json& args) const {
  char* reply = call_(method.c_str(), base::Dump(args).c_str());
  auto j = base::ParseJson(reply);
  free_(reply);
  return j.ok() ? *j : base::Json{{"ok", false}, {"error", {{"code", "unparsable reply"}}}};
}

std::string Library::CallText(const std::string& method, const std::string& args) const {
  char* reply = call_(method.c_str(), args.c_str());
  std::string out = reply ? reply : "";
  free_(reply);
  return out;
}

base::Json Library::Result(const std::string& method, const base::Json& args) const {
  base::Json r = Call(method, args);
  // A success without a "result" becomes true, and a failure without an "error" shows the whole
  // envelope.
  if (r.value("ok", false)) return r.contains("result") ? r["result"] : base::Json(true);
  return base::Json{{"failed", r.contains("error") ? r["error"] : r}};
}

}  // namespace velkin::e2e
