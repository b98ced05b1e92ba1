/*
 * Checks the stream reader against the one-shot hash for SHAKE128 and SHAKE256, then at its output
 * limit.
 */
#include "net/browsertls/xof.h"

#include <gtest/gtest.h>

#include "testing/testkit/bytes.h"

namespace velkin::net::browsertls {
namespace {

using testkit::ToHex;

// Reads in pieces, across squeezes of a longer prefix, give the one-shot output.
TEST(XofReader, PiecesAcrossSqueezesMatchTheOneShotOutput) {
  const uint8_t input[] = {'v', 'e', 'l', 'k', 'i', 'n'};
  const std::span<const uint8_t> in(input);
  for (const EVP_MD* md : {EVP_shake128(), EVP_shake256()}) {
    // With prefix 1 the second read already forces a longer squeeze; 840 bytes last until the
    // 1000-byte read.
    for (size_t prefix : {size_t{1}, size_t{136}, size_t{840}}) {
      SCOPED_TRACE(prefix);
      // Splitting the input after two bytes shows that part borders do not change the output.
      XofReader xof(md, {in.first(2), in.subspan(2)}, prefix);
      std::vector<uint8_t> got;
      for (size_t n : {1, 3, 200, 1000, 7, 5000}) {
        const uint8_t* p = xof.next(n);
        ASSERT_NE(p, nullptr);
        got.insert(got.end(), p, p + n);
      }
      std::vector<uint8_t> want(got.size());
      ASSERT_TRUE(Digest(md, {in}, want.data(), want.size(), true));
      EXPECT_EQ(ToHex(got), ToHex(want));
    }
  }
}

TEST(XofReader, StopsAt64KiB) {
  const uint8_t input[] = {1};
  XofReader xof(EVP_shake128(), {std::span<const uint8_t>(input)}, 840);
  // 65535 bytes plus one reach the limit exactly, so the third read has nothing left to take.
  EXPECT_NE(xof.next(64 * 1024 - 1), nullptr);
  EXPECT_NE(xof.next(1), nullptr);
  EXPECT_EQ(xof.next(1), nullptr);
}

}  // namespace
}  // namespace velkin::net::browsertls
