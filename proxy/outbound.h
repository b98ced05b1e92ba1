// Built-in outbounds ("freedom", "blackhole", "socks", "dns") and the dialling
// they share.
#pragma once

#include <chrono>
#include <memory>

#include "base/error.h"
#include "proxy/connection.h"

namespace velkin::proxy {

// Why a destination could not be reached. Codes: "blocked", "refused",
// "unreachable", "timeout", "dns", "rejected" (an upstream proxy said no), "failed".
class DialError : public base::CodedError {
 public:
  using CodedError::CodedError;
};
Err NewDialError(std::string code, std::string message);
// The SOCKS5 reply code that tells a client about `err`.
uint8_t SocksReplyFor(const Err& err);

inline constexpr std::chrono::seconds kConnectTimeout{10};

// A TCP connection to `dest` (a domain is resolved as `strategy` says), with
// the outbound's socket options applied before connecting.
Task<Result<std::unique_ptr<Socket>>> DialTcp(Runtime& rt, const Destination& dest, DomainStrategy strategy,
                                              const std::string& interface, uint32_t mark);

// The addresses to try for a destination, in order.
Task<Result<std::vector<IpAddr>>> ResolveFor(Runtime& rt, const Destination& dest, DomainStrategy strategy);

// Builds an outbound from its configuration.
Result<std::shared_ptr<OutboundHandler>> MakeOutbound(const OutboundConfig& cfg);

// getaddrinfo on the resolver threads of Asio.
std::shared_ptr<Resolver> SystemResolver();

}  // namespace velkin::proxy
