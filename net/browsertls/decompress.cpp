#include "net/browsertls/decompress.h"

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include "net/browsertls/hello.h"

namespace velkin::net::browsertls {

bool DecompressCertificate(uint16_t algorithm, ByteView in, Bytes& out) {
  switch (algorithm) {
    case wire::kZlib: {
      uLongf len = static_cast<uLongf>(out.size());
      return uncompress(out.data(), &len, in.data(), static_cast<uLong>(in.size())) == Z_OK && len == out.size();
    }
    case wire::kBrotli: {
      size_t len = out.size();
      return BrotliDecoderDecompress(in.size(), in.data(), &len, out.data()) == BROTLI_DECODER_RESULT_SUCCESS &&
             len == out.size();
    }
    case wire::kZstd: {
      size_t len = ZSTD_decompress(out.data(), out.size(), in.data(), in.size());
      return ZSTD_isError(len) == 0 && len == out.size();
    }
    default:
      return false;
  }
}

}  // namespace velkin::net::browsertls
