// What one connection attempt of the client needs: the server's address (one UDP
// endpoint, or a port-hopping set), authentication, TLS, rates, obfuscation and
// where its UDP sockets come from.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

#include "base/result.h"
#include "net/udp.h"

namespace velkin::hysteria {

using base::Err;
using base::Result;

// A server reached on one of several ports of one address.
struct HopAddress {
  asio::ip::address ip;
  std::vector<uint16_t> ports;  // ascending, no duplicates, never empty
  std::vector<asio::ip::udp::endpoint> endpoints() const;
};

// Parses "ip:ports" where ports is a comma-separated list of ports and ranges
// ("443", "20000-30000", "443,8443,20000-20010"); an IPv6 address is written in
// square brackets. The host must be an IP literal (names are resolved before).
Result<HopAddress> ParseHopAddress(std::string_view text);

// Opens a fresh unconnected UDP socket (bound to the physical interface by the
// caller's choice).
using ListenUDPFunc = std::function<Result<std::shared_ptr<net::UdpSocket>>()>;

struct TLSConfig {
  std::string server_name;
  bool insecure_skip_verify = false;
  // 64 lower-case hex digits; when set it replaces chain and name verification.
  std::string pin_sha256;
};

struct ClientConfig {
  std::string auth;
  TLSConfig tls;
  // Exactly one of the two: a single endpoint, or a hopping set.
  std::optional<asio::ip::udp::endpoint> server;
  std::optional<HopAddress> hop;
  std::chrono::milliseconds hop_interval{std::chrono::seconds(30)};
  // Bytes per second; 0 leaves the choice to the client.
  uint64_t max_send_rate = 0;
  uint64_t max_receive_rate = 0;
  // Non-empty: Salamander around every UDP socket, keyed by this password.
  std::string salamander_password;
  ListenUDPFunc listen_udp;  // none: a plain socket on all addresses
  // Bounds the QUIC handshake and, once more, the wait for the authentication
  // answer: a server that goes silent at either step fails the attempt.
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(10)};
};

// Accepts when the SHA-256 digest of any of the DER certificates equals the pin
// (64 lower-case hex digits); otherwise "certificate pin mismatch".
Err CheckPin(std::string_view pin, const std::vector<std::string>& der_certificates);
const Err& ErrPinMismatch();

}  // namespace velkin::hysteria
