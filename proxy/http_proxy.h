// HTTP/1.1 proxy requests: the request head as a client sends it to a proxy,
// read strictly and within limits. Pure; the inbound does the I/O.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace velkin::proxy::http {

inline constexpr size_t kMaxHead = 16 * 1024;
inline constexpr size_t kMaxHeaders = 100;

struct Head {
  // Request: method, target, version. Response: version, status, reason.
  std::string method, target, version;
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;

  const std::string* get(std::string_view name) const;  // the first, any letter case
  bool has(std::string_view name) const { return get(name) != nullptr; }
  void remove(std::string_view name);
  // Whether a comma-separated header (Connection, Transfer-Encoding) holds `token`.
  bool hasToken(std::string_view name, std::string_view token) const;
};

// Parses a head that ends with the empty line (excluded from `text`).
base::Result<Head> ParseRequest(std::string_view text);
base::Result<Head> ParseResponse(std::string_view text);

// "http://host[:port]/path" → host, port, "/path". Other schemes fail.
struct Target {
  std::string host;
  uint16_t port = 80;
  std::string path;
};
base::Result<Target> ParseAbsoluteUri(std::string_view uri);

// "user:pass" from a "Basic ..." Proxy-Authorization value.
std::optional<std::pair<std::string, std::string>> BasicCredentials(std::string_view value);

// How a body is delimited.
struct Framing {
  enum Kind { None, Length, Chunked, UntilClose } kind = None;
  uint64_t length = 0;
};
base::Result<Framing> RequestFraming(const Head& h);
base::Result<Framing> ResponseFraming(const Head& h, std::string_view requestMethod);

std::string Serialize(const Head& h, bool request);

}  // namespace velkin::proxy::http
