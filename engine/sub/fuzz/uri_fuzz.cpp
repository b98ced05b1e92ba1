// libFuzzer entry point for ParseURI: one share link per input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "engine/sub/invariants.h"
#include "engine/sub/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velkin::sub;
  const std::string_view link(reinterpret_cast<const char*>(data), size);
  const std::string why = checkURIResult(ParseURI(link));
  if (!why.empty()) {
    std::fprintf(stderr, "broken rule: %s\n", why.c_str());
    std::abort();
  }
  // The port-set reader sees the same bytes too.
  auto set = ParsePortSet(link);
  if (set && (set->First < 1 || set->First > 65535 || set->Count < 1)) std::abort();
  return 0;
}
