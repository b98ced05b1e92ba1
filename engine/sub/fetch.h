// Subscription downloads: a browser-like TLS handshake first, a plain HTTP client
// as the fallback, and the provider's mirrors when the main address fails for any
// reason other than a definite refusal.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "engine/sub/fetch_error.h"
#include "net/browsertls/verify.h"
#include "net/context.h"
#include "net/tcp.h"

namespace velkin::sub {

// Largest accepted body, in bytes.
inline constexpr size_t kMaxBodyBytes = 4194304;
// Time-out of one download when the caller gives 0.
inline constexpr std::chrono::milliseconds kDefaultFetchTimeout{15000};

struct FetchResult {
  int Status = 0;                             // always 200 on success
  std::map<std::string, std::string> Header;  // lower-cased name -> first value
  std::string Body;                           // at most kMaxBodyBytes
};

// Which certificates the downloads trust. Empty: the system store (what the
// product uses); tests add their own roots.
struct FetchTrust {
  std::vector<std::string> extraRootsPEM;
  bool systemRoots = true;
};

// One download with its fallback. `dial` may be empty (plain TCP); a time-out of
// 0 means kDefaultFetchTimeout. Every failure is a FetchError.
net::Task<base::Result<FetchResult>> Fetch(net::Ctx ctx, std::string url, std::string userAgent, std::string deviceId,
                                           net::DialFunc dial, std::chrono::milliseconds timeout,
                                           FetchTrust trust = {});

// Fetch on `url`, then on each mirror (only its scheme and host are used) unless
// the main address refused with 401, 403 or 404. When all fail, the main
// address's error is the result.
net::Task<base::Result<FetchResult>> FetchWithMirrors(net::Ctx ctx, std::string url, std::vector<std::string> mirrors,
                                                      std::string userAgent, std::string deviceId, net::DialFunc dial,
                                                      std::chrono::milliseconds timeout, FetchTrust trust = {});

// "http_401", "http_403", "http_404", "http_429", "http_other" or "http_5xx".
std::string httpCode(int status);

// The FetchError code of a failed attempt: "dns", "cert", "timeout", "refused",
// "reset", "offline", "tls" or "network".
std::string classify(const base::Err& err);

}  // namespace velkin::sub
