// Any bytes as the first bytes of a connection or a UDP datagram.
#include <cstddef>
#include <cstdint>

#include "proxy/sniff/sniff.h"

using namespace velkin::proxy::sniff;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes in(data, size);
  (void)Http(in);
  (void)Tls(in);
  (void)ClientHello(in);
  (void)Quic(in);
  return 0;
}
