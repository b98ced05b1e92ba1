/*
 * Splits and joins address texts without resolving anything. Splitting first finds the borders of
 * host and port, and only then is the port read as a number, so callers can use the first step
 * alone.
 */
#include "net/hostport.h"

#include <charconv>

#include "base/format.h"

namespace velkin::net {

std::optional<HostPortText> SplitHostPortText(std::string_view a) {
  size_t colon = a.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  size_t afterHost = 0;  // first index after the host and its "]"
  if (a.front() == '[') {
    size_t close = a.find(']');
    // In "[::1]:80" the bracket closes at 4 and the last colon is at 5, so it passes; "[::1]"
    // fails, as its last colon is inside the brackets.
    if (close == std::string_view::npos || close + 1 != colon) return std::nullopt;
    host = a.substr(1, close - 1);
    if (host.find('[') != std::string_view::npos) return std::nullopt;
    afterHost = close + 1;
  } else {
    host = a.substr(0, colon);
    // Rejects "::1:80", where the end of the host would be ambiguous.
    if (host.find(':') != std::string_view::npos || a.find('[') != std::string_view::npos) return std::nullopt;
  }
  if (a.substr(afterHost).find(']') != std::string_view::npos) return std::nullopt;
  return HostPortText{std::string(host), std::string(a.substr(colon + 1))};
}

std::optional<uint16_t> ParsePort(std::string_view p) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  // from_chars stops at the first non-digit, so "80x" is caught by the end check; 65536 still fits
  // in v and needs its own test.
  if (p.empty() || p.front() == '-' || p.front() == '+' || ec != std::errc() || end != p.data() + p.size() ||
      v > 65535)
    return std::nullopt;
  return static_cast<uint16_t>(v);
}

base::Result<HostPort> SplitHostPort(std::string_view address) {
  auto parts = SplitHostPortText(address);
  if (!parts) return base::Errorf("address %q: not host:port", address);
  auto port = ParsePort(parts->port);
  if (!port) return base::Errorf("address %q: invalid port", address);
  return HostPort{std::move(parts->host), *port};
}

std::string JoinHostPort(std::string_view host, uint16_t port) {
  std::string out;
  // The 8 extra bytes cover two brackets, the colon and five port digits.
  out.reserve(host.size() + 8);
  if (host.find(':') != std::string_view::npos) {
    out += '[';
    out += host;
    out += ']';
  } else {
    out += host;
  }
  out += ':';
  out += std::to_string(port);
  return out;
}

}  // namespace velkin::net
