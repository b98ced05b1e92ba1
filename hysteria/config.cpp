/*
 * Parses a port-hopping address into one IP and a list of ports, expands that into endpoints, and
 * compares certificates with a pinned digest. Parsing separates host from ports, then marks each
 * listed port in a table, which sorts the list and removes duplicates. Failures come back as error
 * values.
 */
#include "hysteria/config.h"

#include <algorithm>
#include <charconv>

#include <gnutls/crypto.h>

#include "base/encoding.h"
#include "base/format.h"

namespace velkin::hysteria {

std::vector<asio::ip::udp::endpoint> HopAddress::endpoints() const {
  std::vector<asio::ip::udp::endpoint> out;
  out.reserve(ports.size());
  for (uint16_t p : ports) out.emplace_back(ip, p);
  return out;
}

namespace {
// The whole text must be a decimal number from 1 to 65535: "443x", "+443", "0" and "65536" are all
// refused. The range is checked on the wider type, before narrowing could wrap it.
std::optional<uint16_t> parsePort(std::string_view s) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v == 0 || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}
}  // namespace

Result<HopAddress> ParseHopAddress(std::string_view text) {
  std::string_view host, ports;
  // For "[::1]:443" the bracket closes at index 4, so the host is "::1" and the ports start at
  // index 6.
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return base::Errorf("bad hop address %q", std::string(text));
    host = text.substr(1, close - 1);
    ports = text.substr(close + 2);
  } else {
    size_t colon = text.find(':');
    // A second colon means an IPv6 address without brackets, where host and ports cannot be told
    // apart.
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos)
      return base::Errorf("bad hop address %q", std::string(text));
    host = text.substr(0, colon);
    ports = text.substr(colon + 1);
  }
  HopAddress out;
  asio::error_code ec;
  out.ip = asio::ip::make_address(std::string(host), ec);
  if (ec) return base::Errorf("bad hop address %q: host is not an IP address", std::string(text));
  std::vector<bool> seen(65536, false);
  size_t start = 0;
  // With <=, an empty list or a trailing comma still yields one empty item, which parsePort
  // refuses. A successful result therefore has at least one port.
  while (start <= ports.size()) {
    size_t comma = ports.find(',', start);
    if (comma == std::string_view::npos) comma = ports.size();
    std::string_view item = ports.substr(start, comma - start);
    size_t dash = item.find('-');
    auto lo = parsePort(item.substr(0, dash));
    auto hi = dash == std::string_view::npos ? lo : parsePort(item.substr(dash + 1));
    if (!lo || !hi || *lo > *hi) return base::Errorf("bad hop port %q in %q", std::string(item), std::string(text));
    // The counter is wider than 16 bits, so a range ending at 65535 terminates.
    for (unsigned p = *lo; p <= *hi; ++p) seen[p] = true;
    start = comma + 1;
  }
  // Walking the table in order turns "8443,443,443" into 443, 8443.
  for (unsigned p = 1; p < seen.size(); ++p)
    if (seen[p]) out.ports.push_back(static_cast<uint16_t>(p));
  return out;
}

const Err& ErrPinMismatch() {
  static const Err* e = new Err(base::New("certificate pin mismatch"));  // never destroyed: used by run-loop threads at exit
  return *e;
}

// A match on any certificate in the list is enough. An empty list or an empty pin gives a
// mismatch.
Err CheckPin(std::string_view pin, const std::vector<std::string>& der_certificates) {
  for (const auto& der : der_certificates) {
    unsigned char digest[32];
    if (gnutls_hash_fast(GNUTLS_DIG_SHA256, der.data(), der.size(), digest) != 0) continue;
    if (base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest)) == pin) return nullptr;
  }
  return ErrPinMismatch();
}

}  // namespace velkin::hysteria
