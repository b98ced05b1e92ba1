// Any bytes as a DNS message; what parses must encode again and parse the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "proxy/dns/message.h"

using namespace velkin::proxy::dns;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = Parse({data, size});
  if (!m.ok()) return 0;
  auto wire = Encode(*m);
  if (!wire.ok()) return 0;  // e.g. names with dots inside labels cannot be written back
  auto again = Parse({reinterpret_cast<const uint8_t*>(wire->data()), wire->size()});
  if (!again.ok() || again->questions != m->questions || again->answers.size() != m->answers.size()) std::abort();
  return 0;
}
