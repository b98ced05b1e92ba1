// Wire format of the Hysteria 2 proxy protocol: QUIC varints, the TCP request and
// response at the start of every proxied stream, and the UDP message carried in
// QUIC datagrams, with fragmentation and reassembly. Parsers never trust a length
// from the peer: every field has a fixed upper bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace velkin::hysteria {

using base::Err;
using base::Result;

inline constexpr uint64_t kMaxVarint = (uint64_t{1} << 62) - 1;
inline constexpr uint64_t kTCPRequestType = 0x401;
inline constexpr size_t kMaxAddressLen = 2048;
inline constexpr size_t kMaxMessageLen = 2048;
inline constexpr size_t kMaxPaddingLen = 4096;
// A reassembled UDP payload never exceeds what one UDP datagram can carry.
inline constexpr size_t kMaxUDPPayload = 65535;

// Errors of malformed peer input wrap this sentinel.
const Err& ErrMalformed();

size_t VarintLen(uint64_t v);  // 1, 2, 4 or 8; v must be <= kMaxVarint
void AppendVarint(std::string& out, uint64_t v);
// Reads one varint at `pos`, advancing it. False when `in` ends first.
bool ReadVarint(std::string_view in, size_t& pos, uint64_t& v);

// A stream parser's answer: a value, "need more bytes" (nullopt), or an error.
template <typename T>
struct Parsed {
  std::optional<T> value;
  size_t used = 0;  // bytes consumed when value is set
  Err err;
};

// Client → server, first bytes of a new bidirectional stream.
struct TCPRequest {
  std::string address;  // "host:port"
};
// `padding` random bytes are appended (at most kMaxPaddingLen).
Result<std::string> EncodeTCPRequest(std::string_view address, size_t padding);
Parsed<TCPRequest> ParseTCPRequest(std::string_view in);

// Server → client, the answer to a TCP request.
struct TCPResponse {
  bool ok = false;
  std::string message;
};
Result<std::string> EncodeTCPResponse(bool ok, std::string_view message, size_t padding);
Parsed<TCPResponse> ParseTCPResponse(std::string_view in);

// One UDP message (one QUIC datagram).
struct UDPMessage {
  uint32_t session = 0;
  uint16_t packet = 0;
  uint8_t frag_id = 0;
  uint8_t frag_count = 1;
  std::string address;  // "host:port"
  std::string payload;
};
size_t UDPHeaderSize(std::string_view address);
// Appends the encoded message to `out`.
Err EncodeUDPMessage(const UDPMessage& m, std::string& out);
// A datagram is always complete: anything malformed is an error.
Result<UDPMessage> ParseUDPMessage(std::string_view datagram);

// Splits `m` (frag fields ignored) into messages of at most `max_datagram` bytes
// each. A message that fits stays whole (count 1). Fails when even the header does
// not fit or more than 255 fragments would be needed.
Result<std::vector<UDPMessage>> Fragment(const UDPMessage& m, size_t max_datagram);

// Rebuilds fragmented messages of one session. It keeps one packet in progress:
// a fragment of another packet ID drops the unfinished one (datagrams are
// unreliable, a lost fragment must not pin memory).
class Reassembler {
 public:
  // A complete message, or nullopt while fragments are missing or when the
  // fragment was inconsistent and discarded.
  std::optional<UDPMessage> Feed(UDPMessage m);
  size_t bufferedBytes() const { return bytes_; }
  size_t dropped() const { return dropped_; }

 private:
  void reset();
  bool active_ = false;
  uint16_t packet_ = 0;
  uint8_t count_ = 0;
  uint8_t received_ = 0;
  std::string address_;
  std::vector<std::optional<std::string>> parts_;
  size_t bytes_ = 0;
  size_t dropped_ = 0;
};

// Random padding bytes (not secret; a fast generator).
std::string RandomPadding(size_t n);
// A random length in [lo, hi].
size_t RandomLength(size_t lo, size_t hi);

}  // namespace velkin::hysteria
