/*
 * Hashes through libcrypto's EVP contexts, in one shot or as a stream. The stream leaves its
 * absorbed input unfinalized and finalizes a copy for each squeeze, so a longer output can still
 * be made later from the same input.
 */
#include "net/browsertls/xof.h"

#include <algorithm>

namespace velkin::net::browsertls {

bool Digest(const EVP_MD* md, std::initializer_list<std::span<const uint8_t>> parts, uint8_t* out, size_t outLen,
            bool xof) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return false;
  bool ok = EVP_DigestInit_ex(ctx, md, nullptr) == 1;
  for (auto p : parts) ok = ok && EVP_DigestUpdate(ctx, p.data(), p.size()) == 1;
  if (xof) {
    ok = ok && EVP_DigestFinalXOF(ctx, out, outLen) == 1;
  } else {
    unsigned int n = 0;
    ok = ok && EVP_DigestFinal_ex(ctx, out, &n) == 1 && n == outLen;
  }
  EVP_MD_CTX_free(ctx);
  return ok;
}

XofReader::XofReader(const EVP_MD* md, std::initializer_list<std::span<const uint8_t>> input, size_t prefix)
    : absorbed_(EVP_MD_CTX_new()) {
  ok_ = absorbed_ != nullptr && EVP_DigestInit_ex(absorbed_, md, nullptr) == 1;
  for (auto p : input) ok_ = ok_ && EVP_DigestUpdate(absorbed_, p.data(), p.size()) == 1;
  ok_ = ok_ && squeeze(std::min(prefix, kMaxOutput));
}

XofReader::~XofReader() { EVP_MD_CTX_free(absorbed_); }

bool XofReader::squeeze(size_t len) {
  buf_.resize(len);
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  bool ok = copy != nullptr && EVP_MD_CTX_copy_ex(copy, absorbed_) == 1 &&
            EVP_DigestFinalXOF(copy, buf_.data(), buf_.size()) == 1;
  EVP_MD_CTX_free(copy);
  return ok;
}

const uint8_t* XofReader::nextAfterSqueeze(size_t n) {
  if (!ok_ || pos_ + n > kMaxOutput) return nullptr;
  // At least doubling keeps repeated squeezes few: with 840 bytes buffered, 800 read and 100
  // wanted, max(1680, 900) gives 1680. The new buffer starts with the bytes already read, so pos_
  // keeps its meaning.
  ok_ = squeeze(std::min(std::max(2 * buf_.size(), pos_ + n), kMaxOutput));
  if (!ok_) return nullptr;
  pos_ += n;
  return buf_.data() + pos_ - n;
}

}  // namespace velkin::net::browsertls
