// "host:port" texts: the one splitter and joiner every layer uses. Pure text
// work, no resolution and no Asio, so that the proxy core's model and the
// fuzzers can use it too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace velkin::net {

struct HostPortText {
  std::string host;  // without brackets
  std::string port;  // as written, possibly empty or not a number
  bool operator==(const HostPortText&) const = default;
};

// Splits "host:port" or "[host]:port" at the colon that ends the host: the
// last colon, or the one right after "]". A host without brackets holds no
// ":"; "[" may only open the text and "]" only close the host. The port is
// not checked: this is the rule for texts whose port part is read elsewhere or
// not at all (configuration builder, SOCKS5 address encoding).
std::optional<HostPortText> SplitHostPortText(std::string_view address);

struct HostPort {
  std::string host;  // without brackets
  uint16_t port = 0;
};

// SplitHostPortText, then the port must be a decimal number 0..65535.
base::Result<HostPort> SplitHostPort(std::string_view address);

// Joins host and port, bracketing hosts that contain ':'.
std::string JoinHostPort(std::string_view host, uint16_t port);

// A decimal port 0..65535 (digits only, at least one).
std::optional<uint16_t> ParsePort(std::string_view text);

}  // namespace velkin::net
