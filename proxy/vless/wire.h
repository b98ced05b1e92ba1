// VLESS on the wire: the request header a client sends before its payload, the
// response header the server sends back, and the length-framed datagrams of a
// UDP connection. Pure functions over bytes; no I/O.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "proxy/address.h"

namespace velkin::proxy::vless {

using Uuid = std::array<uint8_t, 16>;
using ByteSpan = std::span<const uint8_t>;

inline constexpr uint8_t kVersion = 0;
inline constexpr uint8_t kCmdTcp = 1, kCmdUdp = 2;
inline constexpr uint8_t kAtypV4 = 1, kAtypDomain = 2, kAtypV6 = 3;
inline constexpr std::string_view kFlowVision = "xtls-rprx-vision";
inline constexpr std::string_view kFlowVisionUdp443 = "xtls-rprx-vision-udp443";

// The user id in its text form: 32 hex digits, with or without the dashes of
// the 8-4-4-4-12 layout.
base::Result<Uuid> ParseUuid(std::string_view text);

// The request header: version, id, addons (the flow name, when there is one),
// command and destination. A domain longer than 255 bytes cannot be encoded.
base::Result<std::vector<uint8_t>> EncodeRequest(const Uuid& id, std::string_view flow, uint8_t cmd,
                                                 const Destination& dest);

// A request header taken apart (the server side).
struct Request {
  Uuid id{};
  std::string flow;  // from the addons; empty when none
  uint8_t command = 0;
  Destination dest;
};
struct RequestParse {
  enum Status { Ok, NeedMore, Bad } status = NeedMore;
  Request request;
  size_t used = 0;    // header bytes when Ok
  std::string error;  // when Bad
};
RequestParse ParseRequest(ByteSpan in);

// The response header: version, then an addons length and that many bytes.
struct ResponseParse {
  enum Status { Ok, NeedMore, Bad } status = NeedMore;
  size_t used = 0;    // header bytes when Ok
  std::string error;  // when Bad
};
ResponseParse ParseResponse(ByteSpan in);
std::vector<uint8_t> EncodeResponse(uint8_t version = kVersion);

// UDP: each datagram as a 2-byte big-endian length and the datagram.
inline constexpr size_t kMaxDatagram = 65535;
// False (nothing appended) for a datagram too long to frame.
bool AppendDatagram(std::vector<uint8_t>& out, ByteSpan payload);

// Splits a byte stream into the datagrams framed in it.
class DatagramReader {
 public:
  // Invalidates a span that next() returned.
  void feed(ByteSpan in);
  // The next complete datagram, or nullopt until more bytes arrive. The span
  // stays valid until the next feed() or next().
  std::optional<ByteSpan> next();
  // Bytes of an unfinished datagram.
  size_t pending() const { return buf_.size() - off_; }

 private:
  std::vector<uint8_t> buf_;
  size_t off_ = 0;
};

}  // namespace velkin::proxy::vless
