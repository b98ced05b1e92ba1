// Sniffers: the domain a connection's first bytes name. Pure functions over
// the bytes read so far; each says whether it found a name, needs more bytes,
// or the bytes are not its protocol. Damaged or truncated input never reads
// past the end.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velkin::proxy::sniff {

enum class Status : uint8_t {
  Found,     // `domain` holds the name (lower case, no port, no trailing dot)
  NeedMore,  // a prefix of this protocol; read more and try again
  NotThis,   // not this protocol, or it names no domain
};

struct Result {
  Status status = Status::NotThis;
  std::string domain;
  std::string_view protocol;  // "http", "tls", "quic" when found
};

using Bytes = std::span<const uint8_t>;

// An HTTP/1 request: the Host header.
Result Http(Bytes data);
// A TLS record with a ClientHello: the host_name of server_name.
Result Tls(Bytes data);
// A ClientHello handshake message without the record header (as QUIC carries it).
Result ClientHello(Bytes msg);
// A UDP datagram holding QUIC version 1 Initial packets: the server name of the
// ClientHello in their CRYPTO frames, after removing the Initial protection.
Result Quic(Bytes datagram);

// The client's Initial keys of QUIC version 1 for a Destination Connection ID.
struct InitialKeys {
  std::array<uint8_t, 16> key{};
  std::array<uint8_t, 12> iv{};
  std::array<uint8_t, 16> hp{};
};
bool DeriveClientInitialKeys(Bytes dcid, InitialKeys& out);
// AES-128-ECB of one block with the header-protection key: the mask source.
bool HeaderMask(const std::array<uint8_t, 16>& hp, const uint8_t sample[16], uint8_t mask[16]);

// A valid name: letters, digits, '-', '_', '.', at most 253 bytes; lower-cased.
bool CleanDomain(std::string_view in, std::string& out);

}  // namespace velkin::proxy::sniff
