#include "net/browsertls/mldsa.h"

#include <gtest/gtest.h>

#include <sstream>

#include "net/browsertls/noble.h"
#include "testing/testkit/bytes.h"
#include "testing/testkit/process.h"
#include "testing/testkit/tempdir.h"

namespace velkin::net::browsertls {
namespace {

using testkit::FromHex;

// A signature made by @noble/post-quantum.
struct Case {
  std::vector<uint8_t> pk, msg, sig;
};

std::vector<Case> ParseCases(const std::string& text) {
  std::vector<Case> cases;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    std::istringstream f(line);
    std::string pk, msg, sig;
    f >> pk >> msg >> sig;
    cases.push_back({FromHex(pk), msg == "-" ? std::vector<uint8_t>{} : FromHex(msg), FromHex(sig)});
  }
  return cases;
}

std::vector<Case> Committed() {
  return ParseCases(testkit::ReadFile("net/browsertls/testdata/mldsa65_noble.txt"));
}

// The signature's layout: c~ (48 bytes), z (5 x 640), hints (55 positions, 6 counts).
constexpr size_t kZOffset = 48, kHintOffset = 48 + 5 * 640, kOmega = 55, kK = 6;

// Every case verifies, and a single flipped bit anywhere in the signature, the
// message or the key makes it fail.
void CheckCase(const Case& c) {
  ASSERT_EQ(c.pk.size(), kMlDsa65PublicKeySize);
  ASSERT_EQ(c.sig.size(), kMlDsa65SignatureSize);
  ASSERT_TRUE(VerifyMlDsa65(c.pk, c.msg, c.sig));
  struct Flip {
    const char* what;
    size_t at;
  };
  const Flip sigFlips[] = {{"c~", 0}, {"c~ end", kZOffset - 1}, {"z first", kZOffset}, {"z middle", 1700},
                           {"z last", kHintOffset - 1}, {"hint count", kHintOffset + kOmega + kK - 1}};
  for (const auto& f : sigFlips) {
    SCOPED_TRACE(f.what);
    auto sig = c.sig;
    sig[f.at] ^= 0x01;
    EXPECT_FALSE(VerifyMlDsa65(c.pk, c.msg, sig));
  }
  const Flip keyFlips[] = {{"rho", 5}, {"t1 first", 32}, {"t1 last", kMlDsa65PublicKeySize - 1}};
  for (const auto& f : keyFlips) {
    SCOPED_TRACE(f.what);
    auto pk = c.pk;
    pk[f.at] ^= 0x80;
    EXPECT_FALSE(VerifyMlDsa65(pk, c.msg, c.sig));
  }
  auto msg = c.msg;
  if (msg.empty()) {
    msg.push_back(0);  // the empty message and a zero byte differ
  } else {
    msg[msg.size() / 2] ^= 0x04;
  }
  EXPECT_FALSE(VerifyMlDsa65(c.pk, msg, c.sig));
}

// Cases produced once with testdata/mldsa65_vectors.mjs and @noble/post-quantum 0.8.0:
//   node mldsa65_vectors.mjs <node_modules> 5 velkin-mldsa65-fixture
TEST(MlDsa65, MatchesCommittedNobleVectors) {
  auto cases = Committed();
  ASSERT_EQ(cases.size(), 5u);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    CheckCase(cases[i]);
  }
}

// Fresh signatures from the package itself, when node and the package are present.
TEST(MlDsa65, MatchesNobleLive) {
  auto run = testutil::RunNobleVectors("ml-dsa.js", "mldsa65_vectors.mjs", 10);
  if (!run.available) GTEST_SKIP() << testutil::kNobleMissing;
  ASSERT_EQ(run.status, 0);
  auto cases = ParseCases(run.out);
  ASSERT_EQ(cases.size(), 10u);
  for (const auto& c : cases) {
    SCOPED_TRACE("seed " + run.seed);
    CheckCase(c);
  }
}

TEST(MlDsa65, WrongSizesFail) {
  Case c = Committed().at(2);
  for (size_t pkSize : {size_t{0}, kMlDsa65PublicKeySize - 1, kMlDsa65PublicKeySize + 1}) {
    auto pk = c.pk;
    pk.resize(pkSize);
    EXPECT_FALSE(VerifyMlDsa65(pk, c.msg, c.sig)) << pkSize;
  }
  for (size_t sigSize : {size_t{0}, kMlDsa65SignatureSize - 1, kMlDsa65SignatureSize + 1}) {
    auto sig = c.sig;
    sig.resize(sigSize);
    EXPECT_FALSE(VerifyMlDsa65(c.pk, c.msg, sig)) << sigSize;
  }
}

// The hint encoding has one canonical form. Two of its variants leave the hint set,
// and so the verification equation, unchanged: only the decoder's checks reject them.
TEST(MlDsa65, NonCanonicalHintEncodingsFail) {
  bool sawPadding = false, sawSwap = false;
  for (const auto& c : Committed()) {
    ASSERT_TRUE(VerifyMlDsa65(c.pk, c.msg, c.sig));
    const uint8_t* y = c.sig.data() + kHintOffset;
    size_t used = y[kOmega + kK - 1];
    if (used < kOmega) {
      auto sig = c.sig;
      sig[kHintOffset + kOmega - 1] = 1;  // a non-zero unused position
      EXPECT_FALSE(VerifyMlDsa65(c.pk, c.msg, sig)) << "non-zero padding";
      sawPadding = true;
    }
    for (size_t i = 0, start = 0; i < kK; start = y[kOmega + i], ++i) {
      if (y[kOmega + i] - start < 2) continue;
      auto sig = c.sig;
      std::swap(sig[kHintOffset + start], sig[kHintOffset + start + 1]);  // same set, out of order
      EXPECT_FALSE(VerifyMlDsa65(c.pk, c.msg, sig)) << "unordered positions";
      sig = c.sig;
      sig[kHintOffset + start + 1] = sig[kHintOffset + start];  // a repeated position
      EXPECT_FALSE(VerifyMlDsa65(c.pk, c.msg, sig)) << "repeated position";
      sawSwap = true;
      break;
    }
  }
  EXPECT_TRUE(sawPadding && sawSwap) << "the vectors lack a case to tamper with";

  Case c = Committed().at(0);
  struct Bad {
    const char* what;
    std::function<void(uint8_t* y)> edit;
  };
  const Bad bad[] = {
      {"count past omega", [](uint8_t* y) { y[kOmega + kK - 1] = kOmega + 1; }},
      {"counts going down", [](uint8_t* y) { y[kOmega] = static_cast<uint8_t>(y[kOmega + 1] + 1); }},
  };
  for (const auto& b : bad) {
    auto sig = c.sig;
    b.edit(sig.data() + kHintOffset);
    EXPECT_FALSE(VerifyMlDsa65(c.pk, c.msg, sig)) << b.what;
  }
}

// A response coefficient at the edge of the encoding (gamma1, the 20-bit value 0) is
// over the norm bound.
TEST(MlDsa65, ResponseOverTheNormBoundFails) {
  Case c = Committed().at(1);
  for (size_t poly : {size_t{0}, size_t{4}}) {
    auto sig = c.sig;
    size_t at = kZOffset + poly * 640;
    sig[at] = sig[at + 1] = 0;
    sig[at + 2] &= 0xf0;
    EXPECT_FALSE(VerifyMlDsa65(c.pk, c.msg, sig)) << poly;
  }
}

}  // namespace
}  // namespace velkin::net::browsertls
