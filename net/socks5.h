// SOCKS version 5 (RFC 1928) with user name and password authentication
// (RFC 1929): the one wire codec of every SOCKS5 server and client here. Pure
// functions over bytes and an incremental server handshake; no I/O, so any
// transport can use them and fuzzers can take them alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace velkin::net::socks5 {

inline constexpr uint8_t kVersion = 5;
inline constexpr uint8_t kMethodNone = 0x00;
inline constexpr uint8_t kMethodPassword = 0x02;
inline constexpr uint8_t kMethodRefused = 0xff;
inline constexpr uint8_t kAuthVersion = 0x01;
inline constexpr uint8_t kCmdConnect = 0x01;
inline constexpr uint8_t kCmdBind = 0x02;
inline constexpr uint8_t kCmdUdpAssociate = 0x03;
inline constexpr uint8_t kAtypV4 = 0x01;
inline constexpr uint8_t kAtypDomain = 0x03;
inline constexpr uint8_t kAtypV6 = 0x04;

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

using Bytes = std::span<const uint8_t>;
inline Bytes AsBytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// An address as it travels: its type, the host's bytes (4 or 16 address bytes,
// or a name of up to 255 bytes) and the port. `host` views memory the caller
// keeps alive.
struct Address {
  uint8_t type = kAtypV4;
  std::string_view host;
  uint16_t port = 0;
};

// ATYP 1, 0.0.0.0, port 0: what is sent when there is no address to report.
Address EmptyAddress();

enum class Parse { Ok, Incomplete, Invalid };

struct AddressParse {
  Parse status = Parse::Invalid;
  Address addr;     // when Ok; its host views the parsed bytes
  size_t size = 0;  // Ok: bytes used; Incomplete: bytes needed in all, 0 while not known yet
};

// ATYP, address and port at the start of `in`. Any type but 1, 3 and 4 is
// Invalid; a name is taken as it is (empty or not), judging it is the caller's.
AddressParse ParseAddress(Bytes in);

// RSV(2) FRAG(1) and an address: what precedes a UDP datagram's payload; `size`
// counts the whole header. Shorter than 4 bytes, FRAG not 0, or an address that
// is not whole and valid: Invalid (a datagram is complete or it is bad).
AddressParse ParseUdpHeader(Bytes in);

// The wire form; a longer name is cut to 255 bytes.
void AppendAddress(std::string& out, const Address& a);

// The wire form of an address given as text ("host:port", "[v6]:port"). IPv4
// literals and IPv4-mapped IPv6 literals become ATYP 1, other IP literals
// ATYP 4, anything else a name (ATYP 3). Text that does not split into host and
// port, and the empty text, become the empty address; a port that does not
// parse is 0.
void AppendAddress(std::string& out, std::string_view hostPort);

// "host:port": dotted IPv4, IPv6 in brackets, a name as it is.
void AppendAddressText(std::string& out, const Address& a);
std::string AddressText(const Address& a);

// Client messages.
std::string Greeting(bool withPassword);
std::string PasswordRequest(std::string_view user, std::string_view pass);
std::string Request(uint8_t cmd, const Address& target);

// VER REP RSV address.
std::string EncodeReply(uint8_t rep, const Address& bound);
std::string EncodeReply(uint8_t rep, std::string_view boundHostPort);

// RSV(2) FRAG(0) and the address, to be followed by the payload.
void AppendUdpHeader(std::string& out, const Address& a);
void AppendUdpHeader(std::string& out, std::string_view hostPort);

// The server's side of the handshake: method selection, optional
// authentication and the request. Feed it whatever arrived; it consumes whole
// messages only, appends the replies to send, and says when to stop.
class Handshake {
 public:
  enum class State { Reading, Closed, Done };
  // Why a handshake closed. Only WrongCredentials and NoAcceptableMethod have
  // a reply (appended by Feed); the others close without one, and a server
  // that answers a bad address (REP 8) sends that itself.
  enum class Failure { None, NotSocks5, NoAcceptableMethod, BadAuthVersion, WrongCredentials, BadRequestVersion,
                       BadAddress };
  // Bytes a client message can take at most (authentication: 1+1+255+1+255); a
  // buffer of this size always holds the next message whole.
  static constexpr size_t kMaxMessage = 513;

  // Judges a user name and password; both comparisons should take time that
  // does not depend on where the texts differ.
  using Check = std::function<bool(std::string_view user, std::string_view pass)>;

  // Without `check` the server requires the method without authentication;
  // with it, user name and password.
  explicit Handshake(Check check = {}) : check_(std::move(check)) {}

  // Consumes complete messages from the start of `in` and returns how many
  // bytes it used; the rest must be offered again with more data behind it.
  // Stops consuming once the state is not Reading; bytes after the request are
  // left for the caller (data for the relay).
  size_t Feed(Bytes in, std::string& reply);

  State state() const { return state_; }
  Failure failure() const { return failure_; }
  // After Done: the command and the address of the request (valid while the
  // handshake lives).
  uint8_t command() const { return command_; }
  Address target() const;

 private:
  enum class Step { Greeting, Auth, Request };
  // One message at the start of `in`: bytes used, or 0 when it is incomplete.
  size_t step(Bytes in, std::string& reply);
  size_t fail(Failure why, size_t used);

  Check check_;
  Step step_ = Step::Greeting;
  State state_ = State::Reading;
  Failure failure_ = Failure::None;
  uint8_t command_ = 0;
  std::string target_;  // the request's address in wire form
};

// Constant-time equality of two secrets of equal length; different lengths
// are unequal without looking at the bytes.
bool SecretEqual(std::string_view a, std::string_view b);

}  // namespace velkin::net::socks5
