// SOCKS5 (RFC 1928) and its username/password sub-negotiation (RFC 1929):
// the message pieces both the server (inbound) and the client (outbound) need.
// Pure functions over bytes; no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "proxy/address.h"

namespace velkin::proxy::socks5 {

inline constexpr uint8_t kVersion = 5;
inline constexpr uint8_t kMethodNone = 0x00;
inline constexpr uint8_t kMethodPassword = 0x02;
inline constexpr uint8_t kMethodRefused = 0xff;
inline constexpr uint8_t kCmdConnect = 1;
inline constexpr uint8_t kCmdUdpAssociate = 3;
inline constexpr uint8_t kAtypV4 = 1;
inline constexpr uint8_t kAtypDomain = 3;
inline constexpr uint8_t kAtypV6 = 4;

enum Reply : uint8_t {
  kSucceeded = 0,
  kGeneralFailure = 1,
  kNotAllowed = 2,
  kNetworkUnreachable = 3,
  kHostUnreachable = 4,
  kConnectionRefused = 5,
  kTtlExpired = 6,
  kCommandNotSupported = 7,
  kAddressNotSupported = 8,
};

// Result of decoding an address at the front of a buffer.
struct AddrParse {
  enum Status { Ok, NeedMore, Bad } status = Bad;
  Destination dest;
  size_t used = 0;  // bytes taken (ATYP, address, port) when Ok
  size_t want = 0;  // total bytes needed when NeedMore (0 = unknown yet)
};

// ATYP, address and port.
AddrParse ParseAddress(std::span<const uint8_t> in);
void AppendAddress(std::vector<uint8_t>& out, const Destination& d);

// Client side.
std::vector<uint8_t> Greeting(bool withPassword);
std::vector<uint8_t> PasswordRequest(const std::string& user, const std::string& pass);
std::vector<uint8_t> Request(uint8_t cmd, const Destination& d);

// Server side.
std::vector<uint8_t> MakeReply(uint8_t rep, const Destination& bound);

// UDP datagram header: RSV(2) FRAG(1) then an address. Fragmented datagrams
// (FRAG != 0) are not supported and come back as Bad.
AddrParse ParseUdpHeader(std::span<const uint8_t> in);
std::vector<uint8_t> UdpHeader(const Destination& d);

}  // namespace velkin::proxy::socks5
