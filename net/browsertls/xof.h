// SHA-3 hashing and XOF output for the lattice schemes (ML-KEM, ML-DSA), on libcrypto.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

namespace velkin::net::browsertls {

// One hash over the concatenated parts; `xof` for SHAKE (any `outLen`), otherwise
// `outLen` must be the digest size. False when libcrypto fails.
bool Digest(const EVP_MD* md, std::initializer_list<std::span<const uint8_t>> parts, uint8_t* out, size_t outLen,
            bool xof);

// Reads a SHAKE output stream in order. OpenSSL 3.0 cannot squeeze incrementally, so
// the reader squeezes a prefix and, when a read runs past it, a longer one: the
// output of a longer request begins with the shorter one. Reads fail past 64 KiB
// (rejection samplers that get that far have met a broken XOF) or when libcrypto fails.
class XofReader {
 public:
  XofReader(const EVP_MD* md, std::initializer_list<std::span<const uint8_t>> input, size_t prefix);
  ~XofReader();
  XofReader(const XofReader&) = delete;
  XofReader& operator=(const XofReader&) = delete;

  // The next `n` bytes of output, valid until the next call; null on failure.
  const uint8_t* next(size_t n) {
    if (!ok_ || n > buf_.size() - pos_) return nextAfterSqueeze(n);
    pos_ += n;
    return buf_.data() + pos_ - n;
  }

 private:
  static constexpr size_t kMaxOutput = 64 * 1024;
  bool squeeze(size_t len);
  const uint8_t* nextAfterSqueeze(size_t n);

  EVP_MD_CTX* absorbed_;  // the absorbed input; every squeeze works on a copy
  bool ok_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
};

}  // namespace velkin::net::browsertls
