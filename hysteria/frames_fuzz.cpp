// Feeds arbitrary peer bytes to every parser of the wire format: the stream
// parsers in growing prefixes (as a reader would), the datagram parser whole, and
// what parses into the reassembler. Memory must stay bounded and results sane.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "hysteria/frames.h"
#include "hysteria/salamander.h"

using namespace velkin::hysteria;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (size_t cut = 0; cut <= size; cut += 1 + cut / 4) {
    auto req = ParseTCPRequest(in.substr(0, cut));
    if (req.value && (req.used > cut || req.value->address.size() > kMaxAddressLen)) std::abort();
    auto resp = ParseTCPResponse(in.substr(0, cut));
    if (resp.value && (resp.used > cut || resp.value->message.size() > kMaxMessageLen)) std::abort();
  }
  static Reassembler r;
  // Datagrams separated by "|" share one reassembler, as one session's would.
  size_t start = 0;
  while (start <= size) {
    size_t end = in.find('|', start);
    if (end == std::string_view::npos) end = size;
    auto m = ParseUDPMessage(in.substr(start, end - start));
    if (m.ok()) {
      auto whole = r.Feed(*m);
      if (whole && whole->payload.size() > kMaxUDPPayload) std::abort();
    }
    if (r.bufferedBytes() > kMaxUDPPayload) std::abort();
    start = end + 1;
  }
  static auto s = *Salamander::New("fuzz");
  uint8_t out[4096];
  size_t n = 0;
  if (size <= sizeof out && s.Deobfuscate(data, size, out, n) && n + Salamander::kSaltLen != size) std::abort();
  return 0;
}
