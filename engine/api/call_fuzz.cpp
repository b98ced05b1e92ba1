// Any method name and argument text through the dispatcher: the reply is always a
// JSON object with "ok", and nothing crashes. "init" and "shutdown" are left out
// (an "init" with a fuzzed directory could create one anywhere).
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/json.h"
#include "engine/api/dispatch.h"

namespace {

bool start() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "velkin-fuzz-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  std::string reply =
      velkin::api::Call("init", velkin::base::Dump(velkin::base::Json{{"dir", tmpl}, {"defaultMode", "proxy"}}));
  if (reply != R"({"ok":true,"result":true})") std::abort();
  for (int i = 0; i < 20; ++i) {
    auto svc = velkin::api::current();
    (*svc)->Log()->Addf("info", "engine", "line %d", i);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = start();
  (void)ready;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string method(in.substr(0, nl));
  std::string args(nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1));
  if (method == "init" || method == "shutdown") method = "snapshot";
  std::string reply = velkin::api::Call(method, args);
  auto parsed = velkin::base::ParseJson(reply);
  if (!parsed.ok() || !parsed->is_object() || !parsed->contains("ok")) std::abort();
  return 0;
}
