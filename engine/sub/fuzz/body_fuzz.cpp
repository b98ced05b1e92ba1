// libFuzzer entry point for ParseBody. Input: the body; when it holds a NUL
// byte, the text before it is read as header lines "name: value" instead.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "engine/sub/invariants.h"
#include "engine/sub/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velkin::sub;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Headers headers;
  if (const size_t nul = in.find('\0'); nul != std::string_view::npos) {
    std::string_view head = in.substr(0, nul);
    in.remove_prefix(nul + 1);
    while (!head.empty()) {
      const size_t nl = head.find('\n');
      const std::string_view line = head.substr(0, nl);
      head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1);
      if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
        headers[std::string(line.substr(0, colon))] = std::string(line.substr(colon + 1));
      }
    }
  }
  const std::string why = checkBodyResult(ParseBody(in, headers));
  if (!why.empty()) {
    std::fprintf(stderr, "broken rule: %s\n", why.c_str());
    std::abort();
  }
  return 0;
}
