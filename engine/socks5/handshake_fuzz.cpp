// Feeds the handshake parser arbitrary client bytes in arbitrary chunks, the way a
// server would: whatever it leaves unconsumed is offered again with more behind it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/socks5/codec.h"

using namespace velkin::socks5;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the credentials and the chunk size.
  bool auth = data[0] & 1;
  size_t chunk = 1 + (data[0] >> 1);
  Handshake hs(auth ? "user" : "", auth ? "secret" : "");
  std::string pending, reply;
  size_t pos = 1;
  while (pos < size && hs.state() == Handshake::State::Reading) {
    size_t n = std::min(chunk, size - pos);
    pending.append(reinterpret_cast<const char*>(data + pos), n);
    pos += n;
    size_t used = hs.Feed(AsBytes(pending), reply);
    if (used > pending.size()) std::abort();
    pending.erase(0, used);
    // A well-behaved parser never needs more than one whole message buffered.
    if (pending.size() > Handshake::kMaxMessage) std::abort();
  }
  if (hs.state() == Handshake::State::Done) {
    std::string target;
    size_t ignored = 0;
    std::string encoded;
    AppendAddress(encoded, hs.target());
    if (ParseAddress(AsBytes(encoded), target, ignored) != Parse::Ok) std::abort();
  }
  std::string target;
  size_t at = 0;
  ParseUDPDatagram(velkin::socks5::Bytes(data, size), target, at);
  if (at > size) std::abort();
  return 0;
}
