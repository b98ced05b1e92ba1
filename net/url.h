// The few URL operations the HTTP client needs: parsing absolute http(s) URLs
// and resolving a redirect's Location against the request URL.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace velkin::net {

struct Url {
  std::string scheme;  // lower case
  std::string host;    // without brackets; lower case, international names as A-labels
  uint16_t port = 0;   // 0 when not given
  std::string path;    // "/..." (at least "/")
  std::string query;   // without "?"

  uint16_t EffectivePort() const { return port ? port : (scheme == "https" ? 443 : 80); }
  // host[:port] as written in Host / :authority (port left out when default).
  std::string Authority() const;
  // path plus "?query" when there is one.
  std::string Target() const;
  std::string String() const;
};

// Parses an absolute "http" or "https" URL with a host. The fragment is dropped;
// user information is rejected (it would be sent to nobody).
base::Result<Url> ParseHttpUrl(std::string_view text);

// Resolves a Location value (absolute, scheme-relative, absolute path or
// relative path) against `base`.
base::Result<Url> ResolveReference(const Url& base, std::string_view ref);

}  // namespace velkin::net
