// libvelkin as the app uses it in end-to-end runs: opened by path and driven
// through its two exports, with JSON in and out.
#pragma once

#include <memory>
#include <string>

#include "base/json.h"

namespace velkin::e2e {

class Library {
 public:
  // Opens the library at `path`; null (and why) when it cannot be loaded. The
  // library stays loaded for the rest of the process (its threads may outlive a
  // test's objects).
  static std::unique_ptr<Library> Open(const std::string& path, std::string* why);

  // The reply envelope of one call ("ok", "result", "error").
  base::Json Call(const std::string& method, const base::Json& args = base::Json::object()) const;
  // The reply as the library wrote it (for timing a call without its parsing).
  std::string CallText(const std::string& method, const std::string& args = "{}") const;
  // The "result" of a call that must succeed; a failed call gives the envelope's
  // "error" under the key "failed" instead, so assertions show it.
  base::Json Result(const std::string& method, const base::Json& args = base::Json::object()) const;

 private:
  using CallFn = char* (*)(const char*, const char*);
  using FreeFn = void (*)(char*);
  CallFn call_ = nullptr;
  FreeFn free_ = nullptr;
};

}  // namespace velkin::e2e
