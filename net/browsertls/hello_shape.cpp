#include "net/browsertls/hello_shape.h"

#include <gtest/gtest.h>

#include <sstream>

#include "net/browsertls/hello.h"
#include "testing/testkit/bytes.h"
#include "testing/testkit/tempdir.h"

namespace velkin::net::browsertls::testutil {

using testkit::FromHex;
using testkit::ToHex;

Fixture LoadFixture(const std::string& file) {
  Fixture f;
  std::istringstream lines(testkit::ReadFile(file));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string kind, a, b;
    words >> kind >> a >> b;
    if (kind == "hello") f.hellos.push_back(FromHex(a));
    if (kind == "noaes") f.noAes.push_back(FromHex(a));
    if (kind == "hrr") {
      f.hrrFirst = FromHex(a);
      f.hrrSecond = FromHex(b);
    }
  }
  return f;
}

Record SplitRecord(const Bytes& rec) {
  Record r;
  EXPECT_GE(rec.size(), 5u);
  if (rec.size() < 5) return r;
  r.type = rec[0];
  r.version = static_cast<uint16_t>(rec[1] << 8 | rec[2]);
  size_t len = static_cast<size_t>(rec[3] << 8 | rec[4]);
  EXPECT_EQ(len + 5, rec.size()) << "exactly one record";
  r.message.assign(rec.begin() + 5, rec.end());
  return r;
}

std::string Grease(uint16_t v) {
  char buf[8];
  snprintf(buf, sizeof buf, "%04x", v);
  return IsGrease(v) ? "GREASE" : buf;
}

// Replaces every GREASE pair in a list of 16-bit values (after `skip` bytes).
static std::string MaskList(const Bytes& b, size_t skip) {
  std::string s = ToHex(b.data(), std::min(skip, b.size()));
  for (size_t i = skip; i + 1 < b.size(); i += 2) s += " " + Grease(static_cast<uint16_t>(b[i] << 8 | b[i + 1]));
  if ((b.size() - skip) % 2 != 0) s += " odd";
  return s;
}

// The comparable form of one extension body: what the browser keeps fixed stays
// byte for byte, GREASE values and per-connection randomness become their shape.
static std::string ExtensionShape(uint16_t type, const Bytes& body) {
  if (IsGrease(type)) return "GREASE:" + ToHex(body);
  switch (type) {
    case wire::kExtSupportedGroups:
    case wire::kExtSignatureAlgorithms:
      return MaskList(body, 2);
    case wire::kExtSupportedVersions:
      return MaskList(body, 1);
    case wire::kExtKeyShare: {
      Reader r(body);
      Reader list;
      std::string s;
      if (!r.block(2, list) || !r.empty()) return "bad";
      while (!list.empty()) {
        uint16_t g;
        ByteView k;
        if (!list.u16(g) || !list.block(2, k)) return "bad";
        s += Grease(g) + "/" + std::to_string(k.size()) + (IsGrease(g) ? "/" + ToHex(k.data(), k.size()) : "") + " ";
      }
      return s;
    }
    case wire::kExtEch: {
      // type and KDF fixed; config id random; enc 32 bytes. The AEAD and the payload
      // length are drawn and kept in the Shape.
      Reader r(body);
      uint8_t t, id;
      uint16_t kdf, aead;
      ByteView enc, payload;
      if (!r.u8(t) || !r.u16(kdf) || !r.u16(aead) || !r.u8(id) || !r.block(2, enc) || !r.block(2, payload) ||
          !r.empty()) {
        return "bad";
      }
      return std::to_string(t) + "/" + std::to_string(kdf) + "/enc" + std::to_string(enc.size());
    }
    default:
      return ToHex(body);
  }
}

Shape ShapeOf(const Bytes& record) {
  Shape s;
  Record r = SplitRecord(record);
  auto h = ParseClientHello(r.message);
  EXPECT_TRUE(h.has_value());
  if (!h) return s;
  s.header = "rec " + std::to_string(r.type) + "/" + Grease(r.version) + " ver " + Grease(h->legacyVersion) +
             " sid " + std::to_string(h->sessionId.size()) + " comp " + ToHex(h->compression);
  for (uint16_t c : h->cipherSuites) s.ciphers += Grease(c) + " ";
  EXPECT_GE(h->extensions.size(), 3u);
  if (h->extensions.size() < 3) return s;
  s.first = ExtensionShape(h->extensions.front().first, h->extensions.front().second);
  s.last = ExtensionShape(h->extensions.back().first, h->extensions.back().second);
  for (size_t i = 1; i + 1 < h->extensions.size(); ++i) {
    const auto& [t, body] = h->extensions[i];
    EXPECT_TRUE(s.permuted.emplace(Grease(t), ExtensionShape(t, body)).second) << "repeated extension " << t;
    s.order.push_back(Grease(t));
  }
  if (const Bytes* ech = h->find(wire::kExtEch); ech && ech->size() >= 42) {
    s.echAead = static_cast<uint16_t>((*ech)[3] << 8 | (*ech)[4]);
    s.echPayload = ech->size() - 42;  // 1 + 2 + 2 + 1 + 2 + 32 + 2 bytes before the payload
  }
  return s;
}

}  // namespace velkin::net::browsertls::testutil
