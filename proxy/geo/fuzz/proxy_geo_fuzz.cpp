// Any bytes as geosite.dat and as geoip.dat.
#include <cstddef>
#include <cstdint>
#include <span>

#include "proxy/geo/geo_file.h"

using namespace velkin::proxy::geo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  // Text conversion runs on whatever decoded; damaged input merely ends this half.
  if (auto s = DecodeGeoSite(in); s.ok())
    for (const auto& l : *s)
      for (const auto& d : l.domains) (void)RoutingEntry(d);
  // The same bytes are then tried in the other layout, whatever the first decode said.
  if (auto i = DecodeGeoIp(in); i.ok())
    for (const auto& l : *i)
      for (const auto& r : l.ranges) (void)CidrText(r);
  return 0;
}
