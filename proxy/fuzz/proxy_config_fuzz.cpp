// Any bytes as a configuration: reading and compiling the routing never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "proxy/config.h"
#include "proxy/router.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto cfg = velkin::proxy::ParseConfig(std::string_view(reinterpret_cast<const char*>(data), size));
  if (cfg.ok()) {
    auto r = velkin::proxy::Router::Build(cfg->routing, nullptr);
    if (r.ok()) {
      auto d = velkin::proxy::Destination::Make("example.com", 443);
      velkin::proxy::RouteQuery q;
      q.dest = &d;
      (void)r->match(q);
    }
  }
  return 0;
}
