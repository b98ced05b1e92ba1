// The Hysteria 2 exchanges above QUIC: the HTTP/3 authentication request and its
// answer, and the proxy request at the start of every TCP stream.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "hysteria/quic.h"
#include "net/stream.h"

namespace velkin::hysteria {

inline constexpr int kAuthOKStatus = 233;

// What the server said in its authentication answer.
struct HandshakeInfo {
  bool udp = false;
  // The send rate in use, bytes per second: the smaller of our maximum and the
  // server's receive rate; 0 when either side leaves it open (or the server
  // answers "auto"), which keeps the adaptive congestion controller alone.
  uint64_t send_rate = 0;
};

// The request: POST /auth to host "hysteria" with our credentials, our maximum
// receive rate (0 = unknown) and random padding.
std::vector<std::pair<std::string, std::string>> AuthRequestHeaders(const std::string& auth, uint64_t max_receive_rate);

// Status 233 gives the handshake information; any other status is an AuthError.
Result<HandshakeInfo> ParseAuthResponse(const H3Response& resp, uint64_t max_send_rate);

// Sends the proxy request for `target` ("host:port") on a fresh stream and reads
// the answer. A refusal is a DialError; malformed or endless answers fail with a
// bounded amount read. The returned stream starts with the bytes that followed
// the answer.
net::Task<Result<net::StreamPtr>> ProxyRequest(net::StreamPtr stream, std::string target);

}  // namespace velkin::hysteria
