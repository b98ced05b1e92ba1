// The two exports of libvelkin. Everything else in the library is hidden.
#include "engine/cmd/libvelkin/velkin.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "engine/api/dispatch.h"

#define VELKIN_EXPORT __attribute__((visibility("default")))

namespace {

std::once_flag startOnce;

// The library's one-time start-up; callers that arrive meanwhile wait for it.
void waitForStartUp() {
  std::call_once(startOnce, [] { velkin::api::EnsureStarted(); });
}

char* copyOut(const std::string& reply) {
  char* out = static_cast<char*>(std::malloc(reply.size() + 1));
  if (out == nullptr) std::abort();  // no way to report anything without memory
  std::memcpy(out, reply.data(), reply.size());
  out[reply.size()] = '\0';
  return out;
}

}  // namespace

extern "C" VELKIN_EXPORT char* VelkinCall(const char* method, const char* args) {
  try {
    waitForStartUp();
    // Own copies: the caller may release its texts as soon as we return.
    std::string m = method ? method : "";
    std::string a = args ? args : "";
    return copyOut(velkin::api::Call(m, a));
  } catch (...) {
    return copyOut(R"({"ok":false,"error":{"code":"internal","message":"unexpected failure"}})");
  }
}

extern "C" VELKIN_EXPORT void VelkinFree(char* reply) { std::free(reply); }
