// The client of the service's API: one request, one JSON reply envelope
// {"ok", "error", ...}. "ok" decides success, not the HTTP status.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "net/context.h"
#include "net/http.h"
#include "net/tcp.h"

namespace velkin::api {

// Codes of the API client.
inline constexpr const char* kCodeNetwork = "network";
inline constexpr const char* kCodeHTTPOther = "http_other";

// Limit of one attempt, inside the caller's context.
inline constexpr std::chrono::seconds kAPIAttemptLimit{20};
// At most this much of a reply is read; a longer one is cut there.
inline constexpr size_t kAPIReplyLimit = 65536;

struct apiRequest {
  std::string method;               // "GET", "POST"
  std::string url;                  // origin followed by the path
  std::string token;                // sent as "Authorization: Bearer <token>" when not empty
  std::optional<std::string> body;  // JSON text; none: the request has no body
  std::string userAgent;
};

// What one attempt got: the HTTP status and the bytes read (a failed attempt
// gives its transport or read error instead).
struct apiAnswer {
  int status = 0;
  std::string bytes;
};

// One attempt over a connection of its own (HTTP/2 offered, closed afterwards)
// dialled by `dial` (none: a plain TCP connection), within `limit`. https is
// verified against the system's roots.
net::Task<base::Result<apiAnswer>> apiAttempt(net::Ctx ctx, apiRequest req, net::DialFunc dial, std::chrono::milliseconds limit);

// The attempts of one request: through `tunnelDial` first when given, then,
// without it or when that attempt failed in transport, over the ordinary dialer.
net::Task<base::Result<apiAnswer>> apiExchange(net::Ctx ctx, apiRequest req, net::DialFunc tunnelDial,
                                               std::chrono::milliseconds limit);

// The outcome of the last attempt: "network" for a transport or read error,
// "http_other" for bytes that are not a reply envelope, the service's own code (or
// "http_<status>") when "ok" is false. On success the reply object goes to
// `reply` when one is asked for.
base::Err apiResult(const base::Result<apiAnswer>& answer, base::Json* reply);

}  // namespace velkin::api
