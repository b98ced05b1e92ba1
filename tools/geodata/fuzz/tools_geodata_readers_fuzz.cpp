// Any bytes through every source reader of velkin-geodata.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "tools/geodata/readers.h"

using namespace velkin::geodata;

// Copies the fuzz input into a string and runs five readers over it, ignoring their errors because
// bad input is expected.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<SiteDomain> domains;
  std::vector<IpRange> ranges;
  // One stream for each reader, as a reader may leave its stream at the end.
  std::istringstream a(text), b(text), c(text), d(text), e(text);
  (void)ReadDomainList(a, "f", domains);
  (void)ReadAdblock(b, "f", domains);
  (void)ReadPublicSuffixCountry(c, "f", "cn", domains);
  (void)ReadIpList(d, "f", ranges);
  (void)ReadCountryRanges(e, "f", "cn", ranges);
  return 0;
}
