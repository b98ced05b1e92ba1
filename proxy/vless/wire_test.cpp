/*
 * Checks the VLESS encoders against fixed hex and feeds their output back through the parsers.
 * Headers are cut at each possible length and datagram streams are delivered in chunks of several
 * sizes, because callers read from a stream that can break anywhere. Bytes after a header must be
 * left uncounted, and input that can never become valid must give Bad instead of NeedMore.
 */
#include "proxy/vless/wire.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/error.h"

namespace velkin::proxy::vless {
namespace {

// The decode result is used without a check, so the argument must be valid hex.
std::vector<uint8_t> bytesOf(std::string_view hex) {
  auto raw = base::HexDecode(hex);
  return std::vector<uint8_t>(raw->begin(), raw->end());
}

// The accepted spellings, dashed or not and in either letter case, must all give the same 16
// bytes.
TEST(VlessWire, UuidText) {
  const std::string want = "b831381d63244d53ad4f8cda48b30811";
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"b831381d-6324-4d53-ad4f-8cda48b30811", true},
      {"B831381D-6324-4D53-AD4F-8CDA48B30811", true},
      {"b831381d63244d53ad4f8cda48b30811", true},
      {"b831381d-6324-4d53-ad4f-8cda48b3081", false},   // a digit short
      {"b831381d-63244-d53-ad4f-8cda48b30811", false},  // a dash out of place
      {"b831381d-6324-4d53-ad4f-8cda48b3081g", false},  // not hex
      {"", false},
      {"my-user", false},
  };
  for (const auto& c : cases) {
    auto id = ParseUuid(c.text);
    // ASSERT, because the id is dereferenced below when the case expects success.
    ASSERT_EQ(id.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(base::HexEncode(std::string(id->begin(), id->end())), want) << c.text;
    }
  }
}

// The expected hex is written field by field: version, id, addons length and addons, command,
// port, address type, address. For the flow case "12" is 18 bytes of addons: the tag, the length
// "10" (16) and the 16 letters of the name.
TEST(VlessWire, RequestBytesAndTheirReading) {
  Uuid id = *ParseUuid("b831381d-6324-4d53-ad4f-8cda48b30811");
  const std::string idHex = "b831381d63244d53ad4f8cda48b30811";
  struct Case {
    std::string flow;
    uint8_t cmd;
    Destination dest;
    std::string wantHex;
  } cases[] = {
      {"", kCmdTcp, Destination::Make("10.1.2.3", 443), "00" + idHex + "00" "01" "01bb" "01" "0a010203"},
      {"xtls-rprx-vision", kCmdTcp, Destination::Make("example.com", 80),
       "00" + idHex + "12" "0a10" + base::HexEncode("xtls-rprx-vision") + "01" "0050" "02" "0b" +
           base::HexEncode("example.com")},
      {"", kCmdUdp, Destination::Make("::1", 53, Network::Udp),
       "00" + idHex + "00" "02" "0035" "03" "00000000000000000000000000000001"},
  };
  for (const auto& c : cases) {
    auto req = EncodeRequest(id, c.flow, c.cmd, c.dest);
    ASSERT_TRUE(req.ok());
    EXPECT_EQ(base::HexEncode(std::string(req->begin(), req->end())), c.wantHex) << c.dest.String();
    // The server side reads it back, also when it arrives in pieces.
    for (size_t cut = 0; cut < req->size(); cut++) {
      // A cut header must not look Bad or Ok at any length, including zero bytes; otherwise a slow
      // connection would be dropped or misread.
      EXPECT_EQ(ParseRequest(ByteSpan(req->data(), cut)).status, RequestParse::NeedMore) << cut;
    }
    std::vector<uint8_t> more = *req;
    more.push_back(0x42);  // payload follows the header
    auto r = ParseRequest(more);
    ASSERT_EQ(r.status, RequestParse::Ok) << r.error;
    // `used` stops before the extra byte, so the caller finds its payload intact.
    EXPECT_EQ(r.used, req->size());
    EXPECT_EQ(r.request.id, id);
    EXPECT_EQ(r.request.flow, c.flow);
    EXPECT_EQ(r.request.command, c.cmd);
    EXPECT_EQ(r.request.dest.String(), c.dest.String());
  }
  // 256 letters are one more than the domain's length byte can hold.
  EXPECT_FALSE(EncodeRequest(id, "", kCmdTcp, Destination::Make(std::string(256, 'a'), 1)).ok());
  EXPECT_EQ(ParseRequest(bytesOf("01")).status, RequestParse::Bad);
  // These 22 bytes end with the address type, so an unknown type is refused without waiting for an
  // address.
  EXPECT_EQ(ParseRequest(bytesOf("00" + idHex + "00" "01" "0050" "07")).status, RequestParse::Bad);
}

TEST(VlessWire, ResponseHeader) {
  struct Case {
    std::string hex;
    ResponseParse::Status status;
    size_t used;
  } cases[] = {
      {"", ResponseParse::NeedMore, 0},
      {"00", ResponseParse::NeedMore, 0},
      {"0000", ResponseParse::Ok, 2},
      {"0000ffff", ResponseParse::Ok, 2},  // payload after it stays
      {"0003aabb", ResponseParse::NeedMore, 0},
      {"0003aabbcc", ResponseParse::Ok, 5},
      {"01", ResponseParse::Bad, 0},
      {"0500", ResponseParse::Bad, 0},
  };
  for (const auto& c : cases) {
    auto in = bytesOf(c.hex);
    auto r = ParseResponse(in);
    EXPECT_EQ(r.status, c.status) << c.hex;
    // `used` has a meaning only for Ok, so the column is not compared in the other cases.
    if (r.status == ResponseParse::Ok) {
      EXPECT_EQ(r.used, c.used) << c.hex;
    } else if (r.status == ResponseParse::Bad) {
      EXPECT_NE(r.error.find("response version"), std::string::npos);
    }
  }
}

TEST(VlessWire, DatagramsSplitAcrossReads) {
  // One byte, an ordinary size, an empty datagram and the largest length that two bytes can
  // express.
  std::vector<std::string> sent = {"a", std::string(1400, 'b'), "", std::string(65535, 'c')};
  std::vector<uint8_t> stream;
  for (const auto& d : sent) ASSERT_TRUE(AppendDatagram(stream, ByteSpan(reinterpret_cast<const uint8_t*>(d.data()), d.size())));
  std::vector<uint8_t> tooLong(65536);
  // The refused datagram must leave `stream` untouched, since the loop below expects exactly the
  // four frames.
  EXPECT_FALSE(AppendDatagram(stream, tooLong));
  // Step 1 splits even the two length bytes; the last step delivers all four frames in one feed.
  for (size_t step : {size_t{1}, size_t{7}, size_t{1500}, stream.size()}) {
    DatagramReader r;
    std::vector<std::string> got;
    for (size_t at = 0; at < stream.size(); at += step) {
      // The last chunk is cut to what remains. Each datagram is copied into `got` before the next
      // feed(), which would invalidate its span.
      r.feed(ByteSpan(stream).subspan(at, std::min(step, stream.size() - at)));
      while (auto d = r.next()) got.emplace_back(d->begin(), d->end());
    }
    EXPECT_EQ(got, sent) << "step " << step;
    EXPECT_EQ(r.pending(), 0u);
  }
}

}  // namespace
}  // namespace velkin::proxy::vless
