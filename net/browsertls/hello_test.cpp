#include "net/browsertls/hello.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "net/browsertls/keyex.h"
#include "net/browsertls/record.h"
#include "net/browsertls/hello_shape.h"
#include "testing/testkit/bytes.h"

namespace velkin::net::browsertls {
namespace {

using testkit::FromHex;
using testutil::Grease;
using testutil::Fixture;
using testutil::LoadFixture;
using testutil::Record;
using testutil::Shape;
using testutil::ShapeOf;
using testutil::SplitRecord;
using testkit::ToHex;

// A first flight as the client sends it: fresh key shares, one plaintext record.
Bytes OurHello(const std::string& host, ChromeHello* keep = nullptr) {
  auto hello = ChromeHello::Draw({host, {"h2", "http/1.1"}});
  EXPECT_TRUE(hello.ok());
  std::vector<KeyShareEntry> shares = {{hello->greaseGroup(), {0}}};
  for (uint16_t g : {wire::kGroupX25519MlKem768, wire::kGroupX25519}) {
    auto k = KeyExchange::Generate(g);
    EXPECT_TRUE(k.ok());
    shares.push_back({g, (*k)->share()});
  }
  Bytes out;
  AppendPlainRecords(out, kContentHandshake, 0x0301, hello->encode(shares));
  if (keep) *keep = *hello;
  return out;
}

TEST(ChromeHello, MatchesEveryReferenceCaptureFieldByField) {
  Fixture f = LoadFixture();
  ASSERT_GE(f.hellos.size(), 4u);
  for (const auto& ref : f.hellos) {
    Shape want = ShapeOf(ref);
    Shape got = ShapeOf(OurHello("a.example"));
    EXPECT_EQ(got.header, want.header);
    EXPECT_EQ(got.ciphers, want.ciphers);
    EXPECT_EQ(got.first, want.first);
    EXPECT_EQ(got.last, want.last);
    EXPECT_EQ(got.permuted, want.permuted);
  }
}

TEST(ChromeHello, RecordSizeFollowsTheEchPayloadSteps) {
  // The only size change between connections is the ECH payload: four sizes 32 bytes
  // apart, and every captured size of the browser for the same host among them.
  std::set<size_t> seen;
  for (int i = 0; i < 64; ++i) seen.insert(OurHello("a.example").size());
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(*seen.rbegin() - *seen.begin(), 96u);
  Fixture f = LoadFixture();
  for (const auto& ref : f.hellos) EXPECT_TRUE(seen.count(ref.size())) << ref.size();
}

TEST(ChromeHello, RandomisesLikeTheBrowser) {
  std::map<uint16_t, std::set<size_t>> positions;
  std::set<std::string> orders;
  for (int i = 0; i < 200; ++i) {
    Record r = SplitRecord(OurHello("sub.example.com"));
    auto h = ParseClientHello(r.message);
    ASSERT_TRUE(h.has_value());
    const auto& e = h->extensions;
    // Two GREASE extensions that never repeat each other.
    ASSERT_TRUE(IsGrease(e.front().first) && IsGrease(e.back().first));
    EXPECT_NE(e.front().first, e.back().first);
    EXPECT_TRUE(IsGrease(h->cipherSuites.front()));
    // The supported-groups GREASE is the key-share GREASE.
    const Bytes* groups = h->find(wire::kExtSupportedGroups);
    const Bytes* shares = h->find(wire::kExtKeyShare);
    ASSERT_TRUE(groups && shares);
    EXPECT_EQ(ToHex(groups->data() + 2, 2), ToHex(shares->data() + 2, 2));
    std::string order;
    for (size_t k = 1; k + 1 < e.size(); ++k) {
      positions[e[k].first].insert(k);
      order += Grease(e[k].first);
    }
    orders.insert(order);
  }
  EXPECT_EQ(positions.size(), 17u);
  for (const auto& [type, where] : positions) EXPECT_GE(where.size(), 8u) << "extension " << type << " barely moves";
  EXPECT_GE(orders.size(), 195u);
}

TEST(ChromeHello, ServerNameIsLowerCaseWithoutTheFinalDot) {
  auto h = ParseClientHello(SplitRecord(OurHello("Sub.Example.COM.")).message);
  ASSERT_TRUE(h.has_value() && h->find(wire::kExtServerName));
  EXPECT_EQ(ToHex(*h->find(wire::kExtServerName)), std::string("0012" "00" "000f") + ToHex(reinterpret_cast<const uint8_t*>("sub.example.com"), 15));
}

TEST(ChromeHello, LeavesOutServerNameForAddresses) {
  for (std::string host : {"127.0.0.1", "::1", "[::1]", ""}) {
    auto h = ParseClientHello(SplitRecord(OurHello(host)).message);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->find(wire::kExtServerName), nullptr) << host;
  }
  Fixture f = LoadFixture();
  auto ref = ParseClientHello(SplitRecord(f.hellos[0]).message);
  auto ours = ParseClientHello(SplitRecord(OurHello("a.example")).message);
  ASSERT_TRUE(ref && ours && ref->find(wire::kExtServerName) && ours->find(wire::kExtServerName));
  EXPECT_EQ(ToHex(*ours->find(wire::kExtServerName)), ToHex(*ref->find(wire::kExtServerName)));
}

TEST(ChromeHello, SecondHelloAfterRetryMatchesTheBrowser) {
  Fixture f = LoadFixture();
  ASSERT_FALSE(f.hrrSecond.empty());
  ChromeHello hello = *ChromeHello::Draw({"a.example", {"h2", "http/1.1"}});
  auto first = ParseClientHello(hello.encode({{hello.greaseGroup(), {0}}, {wire::kGroupX25519, Bytes(32)}}));
  auto p256 = KeyExchange::Generate(wire::kGroupSecp256r1);
  ASSERT_TRUE(p256.ok());
  const uint8_t cookie[] = {1, 2, 3, 4};
  Bytes second;
  AppendPlainRecords(second, kContentHandshake, 0x0303,
                     hello.encode({{wire::kGroupSecp256r1, (*p256)->share()}}, ByteView(cookie, 4)));

  Shape want = ShapeOf(f.hrrSecond), got = ShapeOf(second);
  EXPECT_EQ(got.header, want.header);
  EXPECT_EQ(got.ciphers, want.ciphers);
  EXPECT_EQ(got.first, want.first);
  EXPECT_EQ(got.last, want.last);
  EXPECT_EQ(got.permuted, want.permuted);
  // The cookie directly follows the first GREASE; the permuted order is the first hello's.
  auto h = ParseClientHello(SplitRecord(second).message);
  ASSERT_TRUE(h && first);
  EXPECT_EQ(h->extensions[1].first, wire::kExtCookie);
  std::vector<uint16_t> a, b;
  for (size_t k = 1; k + 1 < first->extensions.size(); ++k) a.push_back(first->extensions[k].first);
  for (size_t k = 2; k + 1 < h->extensions.size(); ++k) b.push_back(h->extensions[k].first);
  EXPECT_EQ(a, b);
  EXPECT_EQ(ToHex(h->random), ToHex(first->random));
  EXPECT_EQ(ToHex(*h->find(wire::kExtEch)), ToHex(*first->find(wire::kExtEch)));
}

}  // namespace
}  // namespace velkin::net::browsertls

namespace velkin::net::browsertls {
namespace {

// The hybrid share as the browser lays it out: the ML-KEM-768 encapsulation key
// first (every 12-bit coefficient of its 1152-byte vector below q = 3329), then 32
// bytes of X25519. With X25519 first, random bytes would land on the coefficients.
bool HybridShareIsKeyThenX25519(const Bytes& record) {
  auto h = ParseClientHello(SplitRecord(record).message);
  if (!h || !h->find(wire::kExtKeyShare)) return false;
  Reader r(*h->find(wire::kExtKeyShare)), list;
  if (!r.block(2, list)) return false;
  while (!list.empty()) {
    uint16_t g;
    ByteView k;
    if (!list.u16(g) || !list.block(2, k)) return false;
    if (g != wire::kGroupX25519MlKem768) continue;
    if (k.size() != 1216) return false;
    for (size_t i = 0; i < 1152; i += 3) {
      unsigned a = k[i] | (k[i + 1] & 0x0f) << 8, b = k[i + 1] >> 4 | k[i + 2] << 4;
      if (a >= 3329 || b >= 3329) return false;
    }
    return true;
  }
  return false;
}

TEST(ChromeHello, HybridShareLayoutMatchesTheBrowser) {
  Fixture f = LoadFixture();
  for (const auto& ref : f.hellos) EXPECT_TRUE(HybridShareIsKeyThenX25519(ref));
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(HybridShareIsKeyThenX25519(OurHello("a.example")));
}

}  // namespace
}  // namespace velkin::net::browsertls
