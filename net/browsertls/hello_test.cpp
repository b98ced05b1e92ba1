#include "net/browsertls/hello.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "net/browsertls/hello_shape.h"
#include "net/browsertls/keyex.h"
#include "net/browsertls/record.h"
#include "testing/testkit/bytes.h"

namespace velkin::net::browsertls {
namespace {

using testutil::Fixture;
using testutil::Grease;
using testutil::LoadFixture;
using testutil::Record;
using testutil::Shape;
using testutil::ShapeOf;
using testutil::SplitRecord;
using testkit::ToHex;

HelloOptions Options(Fingerprint fp, const std::string& host, bool aes = true) {
  HelloOptions o;
  o.fingerprint = fp;
  o.serverName = host;
  o.alpn = {"h2", "http/1.1"};
  o.aesHardware = aes;
  return o;
}

// A first flight as the client sends it: fresh key shares, one plaintext record.
Bytes OurHello(const HelloOptions& options) {
  auto hello = BrowserHello::Draw(options);
  EXPECT_TRUE(hello.ok());
  std::vector<KeyShareEntry> shares;
  for (uint16_t g : hello->keyShareGroups()) {
    auto k = KeyExchange::Generate(g);
    EXPECT_TRUE(k.ok());
    shares.push_back({g, (*k)->share()});
  }
  Bytes out;
  AppendPlainRecords(out, kContentHandshake, 0x0301, hello->encode(shares));
  return out;
}
Bytes OurHello(Fingerprint fp, const std::string& host) { return OurHello(Options(fp, host)); }

bool ChromiumEchPayload(size_t n) { return n >= 144 && n <= 240 && (n - 144) % 32 == 0; }

// Everything but the drawn parts; for Firefox, whose order is fixed, the order too.
void ExpectSameShape(const Shape& got, const Shape& want, bool fixedOrder) {
  EXPECT_EQ(got.header, want.header);
  EXPECT_EQ(got.ciphers, want.ciphers);
  EXPECT_EQ(got.first, want.first);
  EXPECT_EQ(got.last, want.last);
  EXPECT_EQ(got.permuted, want.permuted);
  if (fixedOrder) EXPECT_EQ(got.order, want.order);
}

struct Profile {
  const char* name;
  Fingerprint fp;
  const char* captures;
  bool fixedOrder;
};
const Profile kProfiles[] = {
    {"chrome", Fingerprint::Chrome, testutil::kChromiumCaptures, false},
    {"firefox", Fingerprint::Firefox, testutil::kFirefoxCaptures, true},
};

TEST(BrowserHello, MatchesEveryReferenceCaptureFieldByField) {
  for (const auto& p : kProfiles) {
    SCOPED_TRACE(p.name);
    Fixture f = LoadFixture(p.captures);
    ASSERT_GE(f.hellos.size(), 4u);
    for (const auto& ref : f.hellos) {
      Shape want = ShapeOf(ref), got = ShapeOf(OurHello(p.fp, "a.example"));
      ExpectSameShape(got, want, p.fixedOrder);
      if (p.fp == Fingerprint::Chrome) {
        EXPECT_EQ(got.echAead, want.echAead);  // AES-128-GCM on a CPU with AES
        EXPECT_TRUE(ChromiumEchPayload(got.echPayload) && ChromiumEchPayload(want.echPayload));
      } else {
        EXPECT_EQ(got.echPayload, want.echPayload);
        EXPECT_EQ(ref.size(), OurHello(p.fp, "a.example").size());  // nothing else varies in size
      }
    }
  }
}

TEST(BrowserHello, FingerprintNames) {
  struct Case {
    std::string name;
    Fingerprint want;
    bool fellBack;
  };
  const Case cases[] = {{"chrome", Fingerprint::Chrome, false},  {"firefox", Fingerprint::Firefox, false},
                        {"safari", Fingerprint::Chrome, true},   {"", Fingerprint::Chrome, true},
                        {"Firefox", Fingerprint::Chrome, true},  {"randomized", Fingerprint::Chrome, true}};
  for (const auto& c : cases) {
    bool fellBack = !c.fellBack;
    EXPECT_EQ(FingerprintFromName(c.name, &fellBack), c.want) << c.name;
    EXPECT_EQ(fellBack, c.fellBack) << c.name;
  }
  EXPECT_EQ(FingerprintName(Fingerprint::Firefox), "firefox");
  EXPECT_EQ(FingerprintName(Fingerprint::Chrome), "chrome");
}

TEST(BrowserHello, ChromiumRecordSizeFollowsTheEchPayloadSteps) {
  // The only size change between connections is the ECH payload: four sizes 32 bytes
  // apart, and every captured size of the browser for the same host among them.
  std::set<size_t> seen;
  for (int i = 0; i < 64; ++i) seen.insert(OurHello(Fingerprint::Chrome, "a.example").size());
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(*seen.rbegin() - *seen.begin(), 96u);
  Fixture f = LoadFixture();
  for (const auto& ref : f.hellos) EXPECT_TRUE(seen.count(ref.size())) << ref.size();
}

TEST(BrowserHello, FirefoxDrawsItsEchAeadAsTheBrowserDoes) {
  // The browser's GREASE ECH names AES-128-GCM or ChaCha20-Poly1305 at random (both
  // appear among the captures); nothing else.
  std::set<uint16_t> captured, ours;
  for (const auto& ref : LoadFixture(testutil::kFirefoxCaptures).hellos) captured.insert(ShapeOf(ref).echAead);
  for (int i = 0; i < 64; ++i) ours.insert(ShapeOf(OurHello(Fingerprint::Firefox, "a.example")).echAead);
  EXPECT_EQ(captured, (std::set<uint16_t>{1, 3}));
  EXPECT_EQ(ours, captured);
}

TEST(BrowserHello, ChromiumWithoutAesPutsChaChaFirst) {
  Fixture f = LoadFixture();
  ASSERT_GE(f.noAes.size(), 2u);
  for (const auto& ref : f.noAes) {
    Shape want = ShapeOf(ref), got = ShapeOf(OurHello(Options(Fingerprint::Chrome, "a.example", false)));
    ExpectSameShape(got, want, false);
    EXPECT_EQ(want.echAead, 3);
    EXPECT_EQ(got.echAead, 3);
    EXPECT_TRUE(ChromiumEchPayload(got.echPayload));
  }
  // The difference to a CPU with AES lies only in the suites and the ECH AEAD.
  Shape withAes = ShapeOf(f.hellos.at(0)), without = ShapeOf(f.noAes.at(0));
  EXPECT_NE(withAes.ciphers, without.ciphers);
  EXPECT_EQ(withAes.permuted, without.permuted);
  // Firefox keeps its order either way.
  EXPECT_EQ(ShapeOf(OurHello(Options(Fingerprint::Firefox, "a.example", false))).ciphers,
            ShapeOf(OurHello(Options(Fingerprint::Firefox, "a.example", true))).ciphers);
}

TEST(BrowserHello, ChromiumRandomisesLikeTheBrowser) {
  std::map<uint16_t, std::set<size_t>> positions;
  std::set<std::string> orders;
  for (int i = 0; i < 200; ++i) {
    Record r = SplitRecord(OurHello(Fingerprint::Chrome, "sub.example.com"));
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

TEST(BrowserHello, ServerNameIsLowerCaseWithoutTheFinalDot) {
  for (const auto& p : kProfiles) {
    SCOPED_TRACE(p.name);
    auto h = ParseClientHello(SplitRecord(OurHello(p.fp, "Sub.Example.COM.")).message);
    ASSERT_TRUE(h.has_value() && h->find(wire::kExtServerName));
    EXPECT_EQ(ToHex(*h->find(wire::kExtServerName)),
              std::string("0012" "00" "000f") + ToHex(reinterpret_cast<const uint8_t*>("sub.example.com"), 15));
  }
}

TEST(BrowserHello, LeavesOutServerNameForAddresses) {
  for (const auto& p : kProfiles) {
    SCOPED_TRACE(p.name);
    for (std::string host : {"127.0.0.1", "::1", "[::1]", ""}) {
      auto h = ParseClientHello(SplitRecord(OurHello(p.fp, host)).message);
      ASSERT_TRUE(h.has_value());
      EXPECT_EQ(h->find(wire::kExtServerName), nullptr) << host;
    }
    Fixture f = LoadFixture(p.captures);
    auto ref = ParseClientHello(SplitRecord(f.hellos[0]).message);
    auto ours = ParseClientHello(SplitRecord(OurHello(p.fp, "a.example")).message);
    ASSERT_TRUE(ref && ours && ref->find(wire::kExtServerName) && ours->find(wire::kExtServerName));
    EXPECT_EQ(ToHex(*ours->find(wire::kExtServerName)), ToHex(*ref->find(wire::kExtServerName)));
  }
}

TEST(BrowserHello, SecondHelloAfterRetryMatchesTheBrowser) {
  struct Case {
    Profile profile;
    uint16_t retryGroup;   // the group the capture's HelloRetryRequest asked for
    size_t cookieIndex;    // where the browser puts the cookie
  };
  const Case cases[] = {{kProfiles[0], wire::kGroupSecp256r1, 1}, {kProfiles[1], wire::kGroupSecp384r1, 13}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile.name);
    Fixture f = LoadFixture(c.profile.captures);
    ASSERT_FALSE(f.hrrSecond.empty());
    BrowserHello hello = *BrowserHello::Draw(Options(c.profile.fp, "a.example"));
    std::vector<KeyShareEntry> firstShares;
    for (uint16_t g : hello.keyShareGroups()) firstShares.push_back({g, (*KeyExchange::Generate(g))->share()});
    auto first = ParseClientHello(hello.encode(firstShares));
    auto retryKey = KeyExchange::Generate(c.retryGroup);
    ASSERT_TRUE(retryKey.ok());
    const uint8_t cookie[] = {1, 2, 3, 4};
    Bytes second;
    AppendPlainRecords(second, kContentHandshake, 0x0303,
                       hello.encode({{c.retryGroup, (*retryKey)->share()}}, true, ByteView(cookie, 4)));

    ExpectSameShape(ShapeOf(second), ShapeOf(f.hrrSecond), c.profile.fixedOrder);
    // The cookie sits where the browser puts it; everything else is the first hello's.
    auto h = ParseClientHello(SplitRecord(second).message);
    ASSERT_TRUE(h && first);
    ASSERT_GT(h->extensions.size(), c.cookieIndex);
    EXPECT_EQ(h->extensions[c.cookieIndex].first, wire::kExtCookie);
    auto ref = ParseClientHello(SplitRecord(f.hrrSecond).message);
    ASSERT_TRUE(ref && ref->extensions.size() > c.cookieIndex);
    EXPECT_EQ(ref->extensions[c.cookieIndex].first, wire::kExtCookie);
    std::vector<uint16_t> a, b;
    for (const auto& e : first->extensions) a.push_back(e.first);
    for (const auto& e : h->extensions) {
      if (e.first != wire::kExtCookie) b.push_back(e.first);
    }
    EXPECT_EQ(a, b);
    EXPECT_EQ(ToHex(h->random), ToHex(first->random));
    EXPECT_EQ(ToHex(h->sessionId), ToHex(first->sessionId));
    EXPECT_EQ(ToHex(*h->find(wire::kExtEch)), ToHex(*first->find(wire::kExtEch)));
  }
}

// The hybrid share as the browsers lay it out: the ML-KEM-768 encapsulation key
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

TEST(BrowserHello, HybridShareLayoutMatchesTheBrowser) {
  for (const auto& p : kProfiles) {
    SCOPED_TRACE(p.name);
    for (const auto& ref : LoadFixture(p.captures).hellos) EXPECT_TRUE(HybridShareIsKeyThenX25519(ref));
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(HybridShareIsKeyThenX25519(OurHello(p.fp, "a.example")));
  }
}

}  // namespace
}  // namespace velkin::net::browsertls
