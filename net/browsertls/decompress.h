// Certificate decompression (RFC 8879) for the algorithms the browsers offer.
#pragma once

#include <cstdint>

#include "net/browsertls/bytes.h"

namespace velkin::net::browsertls {

// Decompresses `in` with zlib (1), brotli (2) or zstd (3) into `out`, whose size is
// the uncompressed length the peer announced: false unless the data decompresses
// to exactly that many bytes (never more are written).
bool DecompressCertificate(uint16_t algorithm, ByteView in, Bytes& out);

}  // namespace velkin::net::browsertls
