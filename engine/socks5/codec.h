// SOCKS version 5 wire formats (RFC 1928) with user name and password
// authentication (RFC 1929): the server side of the handshake as an incremental
// parser, and the address and UDP datagram codecs. Pure functions, no I/O, so they
// can serve any transport and be fuzzed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velkin::socks5 {

inline constexpr uint8_t kVersion = 5;
inline constexpr uint8_t kMethodNone = 0x00;
inline constexpr uint8_t kMethodUserPass = 0x02;
inline constexpr uint8_t kMethodNoAcceptable = 0xFF;
inline constexpr uint8_t kAuthVersion = 0x01;
inline constexpr uint8_t kCmdConnect = 0x01;
inline constexpr uint8_t kCmdBind = 0x02;
inline constexpr uint8_t kCmdUDPAssociate = 0x03;
inline constexpr uint8_t kAtypIPv4 = 0x01;
inline constexpr uint8_t kAtypName = 0x03;
inline constexpr uint8_t kAtypIPv6 = 0x04;
inline constexpr uint8_t kRepSuccess = 0x00;
inline constexpr uint8_t kRepFailure = 0x01;
inline constexpr uint8_t kRepRefused = 0x05;
inline constexpr uint8_t kRepCommandNotSupported = 0x07;

// The package's protocol-violation error: "socks5: protocol error".
const base::Err& ErrProtocol();

using Bytes = std::span<const uint8_t>;

inline Bytes AsBytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Appends the wire form of an address given as text ("host:port", "[v6]:port").
// IPv4 literals and IPv4-mapped IPv6 literals become ATYP 1, other IP literals
// ATYP 4, anything else a name (ATYP 3) cut to 255 bytes. Text that does not
// split into host and port becomes 0.0.0.0:0; a port that does not parse is 0.
void AppendAddress(std::string& out, std::string_view address);

// VER REP RSV address.
std::string EncodeReply(uint8_t rep, std::string_view address);
// The address used when there is none to report: ATYP 1, 0.0.0.0, port 0.
inline constexpr std::string_view kEmptyAddress = "";

enum class Parse { Ok, Incomplete, Invalid };

// Reads ATYP, address and port from the start of `in`. On Ok, `target` is
// "host:port" (IPv6 hosts in brackets, names as given) and `size` the bytes used.
Parse ParseAddress(Bytes in, std::string& target, size_t& size);

// A UDP request datagram: RSV(2) FRAG(1) address payload. False for anything to
// drop: shorter than 4 bytes, FRAG not 0, an address that does not parse.
bool ParseUDPDatagram(Bytes in, std::string& target, size_t& payloadOffset);

// RSV(2) FRAG(0) and the sender's address, to be followed by the payload.
void AppendUDPHeader(std::string& out, std::string_view from);

// The server's side of the handshake: method selection, optional authentication
// and the request. Feed it whatever arrived; it consumes whole messages only,
// appends the replies to send, and says when to stop.
class Handshake {
 public:
  enum class State { Reading, Closed, Done };
  // Bytes a client message can take at most (authentication: 1+1+255+1+255); a
  // buffer of this size always holds the next message whole.
  static constexpr size_t kMaxMessage = 513;

  // An empty user selects the method without authentication.
  Handshake(std::string user, std::string pass) : user_(std::move(user)), pass_(std::move(pass)) {}

  // Consumes complete messages from the start of `in` and returns how many bytes
  // it used; the rest must be offered again with more data behind it. Replies to
  // send are appended to `reply`. Stops consuming once the state is not Reading;
  // bytes after the request are left for the caller (data of the relay).
  size_t Feed(Bytes in, std::string& reply);

  State state() const { return state_; }
  // After Done: the command and the target of the request.
  uint8_t command() const { return command_; }
  const std::string& target() const { return target_; }

 private:
  enum class Step { Greeting, Auth, Request };
  // One message at the start of `in`: bytes used, or 0 when it is incomplete.
  size_t step(Bytes in, std::string& reply);

  std::string user_, pass_;
  Step step_ = Step::Greeting;
  State state_ = State::Reading;
  uint8_t command_ = 0;
  std::string target_;
};

// Constant-time equality of two secrets of equal length; different lengths are
// unequal without looking at the bytes.
bool SecretEqual(std::string_view a, std::string_view b);

}  // namespace velkin::socks5
