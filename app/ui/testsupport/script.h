// Test helper: drives the scripted engine library (testing/scriptlib) through the
// same FFI path the app uses. Its path comes from VELKIN_SCRIPTLIB.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "app/ui/engine/engine_api.h"

namespace velkin::app::testsupport {

inline std::string scriptLibPath() {
  const char* p = std::getenv("VELKIN_SCRIPTLIB");
  return p == nullptr ? std::string() : std::string(p);
}

class Script {
 public:
  Script() : engine_(scriptLibPath()) {}
  const FfiEngine& engine() const { return engine_; }

  void reset() const { engine_.callSync("script.reset"); }
  // Replaces the steps of the methods named in `steps` (one step or a list each).
  void set(const Json& steps) const { engine_.callSync("script.set", steps); }
  void result(const std::string& method, const Json& value) const { set(Json{{method, Json{{"result", value}}}}); }
  void fail(const std::string& method, const std::string& code, const std::string& message = "test") const {
    set(Json{{method, Json{{"error", Json{{"code", code}, {"message", message}}}}}});
  }

  // The recorded calls of `method` (all calls when empty), each {"method","args","t"}.
  Json calls(const std::string& method = {}) const {
    Json filter = Json::object();
    if (!method.empty()) filter["method"] = method;
    return engine_.callSync("script.calls", filter);
  }
  // The parsed argument objects of the recorded calls of `method`.
  std::vector<Json> args(const std::string& method) const {
    std::vector<Json> out;
    for (const auto& c : calls(method)) out.push_back(Json::parse(c["args"].get<std::string>(), nullptr, false));
    return out;
  }
  size_t count(const std::string& method) const { return calls(method).size(); }
  Json stats() const { return engine_.callSync("script.stats"); }

 private:
  FfiEngine engine_;
};

}  // namespace velkin::app::testsupport
