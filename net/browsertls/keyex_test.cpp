#include "net/browsertls/keyex.h"

#include <gtest/gtest.h>

#include "net/browsertls/hello.h"
#include "testing/testkit/bytes.h"

namespace velkin::net::browsertls {
namespace {

using testkit::ToHex;

// Two parties of each finite-field and elliptic-curve group agree on one secret;
// shares of the wrong size or outside the group are refused.
TEST(KeyExchange, PartiesAgreeAndBadSharesFail) {
  struct Case {
    uint16_t group;
    size_t shareLen, secretLen;
    Bytes outside;  // a share of the right size that is not a valid element
  };
  auto padded = [](size_t n, uint8_t last) {
    Bytes b(n, 0);
    b.back() = last;
    return b;
  };
  Bytes offCurve(65, 0);
  offCurve[0] = 0x04;
  const Case cases[] = {
      {wire::kGroupSecp256r1, 65, 32, offCurve},
      {wire::kGroupSecp384r1, 97, 48, [] { Bytes b(97, 0); b[0] = 0x04; return b; }()},
      {wire::kGroupSecp521r1, 133, 66, [] { Bytes b(133, 0); b[0] = 0x04; return b; }()},
      {wire::kGroupFfdhe2048, 256, 256, padded(256, 1)},         // y = 1
      {wire::kGroupFfdhe3072, 384, 384, Bytes(384, 0xff)},       // y > p
      {wire::kGroupX25519, 32, 32, Bytes(32, 0)},                // a small-order point
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group);
    ASSERT_TRUE(KeyExchange::Supported(c.group));
    auto a = KeyExchange::Generate(c.group), b = KeyExchange::Generate(c.group);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ((*a)->share().size(), c.shareLen);
    auto ab = (*a)->finish((*b)->share()), ba = (*b)->finish((*a)->share());
    ASSERT_TRUE(ab.ok() && ba.ok());
    EXPECT_EQ(ab->size(), c.secretLen);
    EXPECT_EQ(ToHex(*ab), ToHex(*ba));
    Bytes shortShare((*b)->share().begin(), (*b)->share().end() - 1);
    EXPECT_FALSE((*a)->finish(shortShare).ok());
    EXPECT_FALSE((*a)->finish(c.outside).ok());
  }
  EXPECT_FALSE(KeyExchange::Supported(0x001e));  // x448
}

}  // namespace
}  // namespace velkin::net::browsertls
