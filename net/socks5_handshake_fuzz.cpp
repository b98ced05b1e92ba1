// Feeds the handshake parser arbitrary client bytes in arbitrary chunks, the way a
// server would: whatever it leaves unconsumed is offered again with more behind it.
// The same bytes go through the address and datagram parsers too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "net/socks5.h"

using namespace velkin::net::socks5;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the credentials and the chunk size.
  bool auth = data[0] & 1;
  size_t chunk = 1 + (data[0] >> 1);
  Handshake hs(auth ? Handshake::Check([](std::string_view u, std::string_view p) {
    return SecretEqual(u, "user") & SecretEqual(p, "secret");
  })
                    : Handshake::Check());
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
    // The target survives encoding and parsing unchanged.
    std::string encoded;
    AppendAddress(encoded, hs.target());
    AddressParse again = ParseAddress(AsBytes(encoded));
    if (again.status != Parse::Ok || AddressText(again.addr) != AddressText(hs.target())) std::abort();
  }
  Bytes in(data, size);
  AddressParse udp = ParseUdpHeader(in);
  if (udp.status == Parse::Ok && udp.size > size) std::abort();
  AddressParse addr = ParseAddress(in);
  if (addr.status == Parse::Ok && addr.size > size) std::abort();
  return 0;
}
