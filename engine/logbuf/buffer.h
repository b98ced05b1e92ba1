// The in-memory log: a ring of 1000 lines, each redacted before it is stored so
// that server addresses, credentials, subscription tokens and identifiers never
// reach the log view, the helper protocol or a support report.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/json.h"

namespace velkin::logbuf {

inline constexpr const char* kDebug = "debug";
inline constexpr const char* kInfo = "info";
inline constexpr const char* kWarning = "warning";
inline constexpr const char* kError = "error";

// Source words of the lines this process writes.
inline constexpr const char* kSrcEngine = "engine";
inline constexpr const char* kSrcHysteria = "hysteria";
inline constexpr const char* kSrcUpdate = "update";

struct Line {
  int64_t Time = 0;  // ms since the Unix epoch, when the line was stored
  std::string Level;
  std::string Src;
  std::string Msg;  // trimmed and redacted

  bool operator==(const Line&) const = default;
};

base::Json toJson(const Line& l);
base::Err decodeJson(const base::Json& j, Line& l);
// A list of lines as a JSON array (never null).
base::Json toJson(const std::vector<Line>& lines);

// Redacts `text`: every occurrence of each secret (in order) becomes "[redacted]",
// then "/s/" followed by 16 to 64 ASCII letters or digits becomes "/s/[token]"
// (at most 64 are taken), then every UUID (8-4-4-4-12 hex digits) becomes "[uuid]".
std::string Redact(std::string_view text, const std::vector<std::string>& secrets);

// Trims ASCII white space at both ends.
std::string_view TrimSpace(std::string_view s);

class Buffer {
 public:
  static constexpr size_t kCapacity = 1000;

  Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // Replaces the tunnel's secrets (its servers' hosts and credentials) by the
  // entries of at least 4 bytes, in order.
  void SetSecrets(const std::vector<std::string>& secrets);
  // Replaces the standing secrets, which a new tunnel's secrets do not replace
  // (the subscription link, a credential for as long as it is stored). They are
  // redacted before the tunnel's.
  void SetStandingSecrets(const std::vector<std::string>& secrets);
  // The redaction with the current secrets.
  std::string Redact(std::string_view text) const;

  // Stores one line: trimmed, redacted, stamped with the current time.
  void Add(std::string_view level, std::string_view src, std::string_view msg);

  template <class... Args>
  void Addf(std::string_view level, std::string_view src, std::string_view format, const Args&... args) {
    Add(level, src, base::Sprintf(format, args...));
  }

  // The stored lines, oldest first; when 0 < n < stored, only the newest n.
  std::vector<Line> Lines(int64_t n) const;

  // The lines added after cursor `s` (at most the newest 1000) and the next cursor.
  std::pair<std::vector<Line>, uint64_t> Since(uint64_t s) const;

  // Number of lines ever added.
  uint64_t Seq() const;

 private:
  using Secrets = std::shared_ptr<const std::vector<std::string>>;

  // The newest `count` lines, oldest first; mu_ held.
  std::vector<Line> newestLocked(size_t count) const;
  // secrets_ from the two lists; mu_ held.
  void mergeSecretsLocked();

  mutable std::mutex mu_;
  std::unique_ptr<std::array<Line, kCapacity>> lines_;
  size_t next_ = 0;
  bool full_ = false;
  std::vector<std::string> standing_, tunnel_;
  Secrets secrets_;  // standing_ then tunnel_, shared with redactions in progress
  uint64_t seq_ = 0;
};

}  // namespace velkin::logbuf
