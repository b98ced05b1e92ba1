#include "net/browsertls/mlkem.h"

#include <gtest/gtest.h>

#include <sstream>

#include "net/browsertls/noble.h"
#include "testing/testkit/bytes.h"
#include "testing/testkit/process.h"
#include "testing/testkit/tempdir.h"

namespace velkin::net::browsertls::mlkem768 {
namespace {

using testkit::FromHex;
using testkit::ToHex;

// One known-answer case: inputs d, z, m; outputs ek, dk, ct, ss; a tampered ct and
// the implicit-rejection key it must decapsulate to.
struct Case {
  std::vector<uint8_t> d, z, m, ek, dk, ct, ss, badCt, badSs;
};

std::vector<Case> ParseCases(const std::string& text) {
  std::vector<Case> cases;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    std::istringstream f(line);
    std::string d, z, m, ek, dk, ct, ss, bct, bss;
    f >> d >> z >> m >> ek >> dk >> ct >> ss >> bct >> bss;
    cases.push_back({FromHex(d), FromHex(z), FromHex(m), FromHex(ek), FromHex(dk), FromHex(ct), FromHex(ss),
                     FromHex(bct), FromHex(bss)});
  }
  return cases;
}

Seed ToSeed(const std::vector<uint8_t>& v) {
  Seed s{};
  EXPECT_EQ(v.size(), s.size());
  std::copy_n(v.begin(), std::min(v.size(), s.size()), s.begin());
  return s;
}

void CheckCase(const Case& c) {
  KeyPair kp;
  ASSERT_TRUE(KeyGenFromSeed(ToSeed(c.d), ToSeed(c.z), kp));
  EXPECT_EQ(ToHex(kp.ek), ToHex(c.ek));
  EXPECT_EQ(ToHex(kp.dk), ToHex(c.dk));
  Ciphertext ct;
  SharedSecret ss;
  ASSERT_TRUE(EncapsWithSeed(kp.ek, ToSeed(c.m), ct, ss));
  EXPECT_EQ(ToHex(ct), ToHex(c.ct));
  EXPECT_EQ(ToHex(ss), ToHex(c.ss));
  SharedSecret back;
  ASSERT_TRUE(Decaps(kp.dk, ct, back));
  EXPECT_EQ(ToHex(back), ToHex(c.ss));
  SharedSecret rejected;
  ASSERT_TRUE(Decaps(kp.dk, c.badCt, rejected));
  EXPECT_EQ(ToHex(rejected), ToHex(c.badSs));
  EXPECT_NE(ToHex(rejected), ToHex(c.ss));
}

// Cases produced once with testdata/mlkem768_vectors.mjs and @noble/post-quantum 0.8.0:
//   node mlkem768_vectors.mjs <node_modules> 3 velkin-mlkem768-fixture
TEST(MlKem768, MatchesCommittedNobleVectors) {
  auto cases = ParseCases(testkit::ReadFile("net/browsertls/testdata/mlkem768_noble.txt"));
  ASSERT_EQ(cases.size(), 3u);
  for (const auto& c : cases) CheckCase(c);
}

// Fresh cases from the package itself, when node and the package are present. Point
// VELKIN_NOBLE_DIR at a node_modules folder that holds @noble/post-quantum.
TEST(MlKem768, MatchesNobleLive) {
  auto run = testutil::RunNobleVectors("ml-kem.js", "mlkem768_vectors.mjs", 16);
  if (!run.available) GTEST_SKIP() << testutil::kNobleMissing;
  ASSERT_EQ(run.status, 0);
  auto cases = ParseCases(run.out);
  ASSERT_EQ(cases.size(), 16u);
  for (const auto& c : cases) {
    SCOPED_TRACE("seed " + run.seed);
    CheckCase(c);
  }
}

TEST(MlKem768, RandomRoundTripsAgree) {
  for (int i = 0; i < 8; ++i) {
    KeyPair kp;
    ASSERT_TRUE(KeyGen(kp));
    Ciphertext ct;
    SharedSecret a, b;
    ASSERT_TRUE(Encaps(kp.ek, ct, a));
    ASSERT_TRUE(Decaps(kp.dk, ct, b));
    EXPECT_EQ(ToHex(a), ToHex(b));
  }
}

TEST(MlKem768, RejectsMalformedInputs) {
  KeyPair kp;
  ASSERT_TRUE(KeyGen(kp));
  Ciphertext ct;
  SharedSecret ss;
  Seed m{};

  // Encapsulation key: wrong sizes, and a coefficient of 4095 (not reduced mod q)
  // in the last polynomial.
  EXPECT_FALSE(EncapsWithSeed(std::span(kp.ek).first(kEncapsKeySize - 1), m, ct, ss));
  auto bad = kp.ek;
  bad[kEncapsKeySize - 32 - 2] = 0xff;
  bad[kEncapsKeySize - 32 - 1] = 0xff;
  EXPECT_FALSE(EncapsWithSeed(bad, m, ct, ss));
  // Exactly q - 1 = 3328 (0xd00) in the first coefficient is still valid.
  auto edge = kp.ek;
  edge[0] = 0x00;
  edge[1] = static_cast<uint8_t>((edge[1] & 0xf0) | 0x0d);
  EXPECT_TRUE(EncapsWithSeed(edge, m, ct, ss));
  edge[0] = 0x01;  // 3329 = q
  EXPECT_FALSE(EncapsWithSeed(edge, m, ct, ss));

  ASSERT_TRUE(Encaps(kp.ek, ct, ss));
  // Decapsulation: sizes, and a key whose embedded hash of ek does not match.
  EXPECT_FALSE(Decaps(std::span(kp.dk).first(kDecapsKeySize - 1), ct, ss));
  EXPECT_FALSE(Decaps(kp.dk, std::span(ct).first(kCiphertextSize - 1), ss));
  auto badDk = kp.dk;
  badDk[1152 + 10] ^= 1;  // inside the embedded ek
  EXPECT_FALSE(Decaps(badDk, ct, ss));
}

}  // namespace
}  // namespace velkin::net::browsertls::mlkem768
