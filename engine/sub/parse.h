// Subscription parsing: a downloaded body and its response headers become a
// Profile (servers, metadata, skipped schemes, placeholder state).
//
// Three body forms are read: share links one per line ("hy2", "hysteria2",
// "vless"), the same list in Base64, and a Clash-style YAML document with a
// top-level "proxies" list. Metadata comes from the headers and from comment
// lines of the body; headers win. Everything here is pure computation: no I/O,
// no shared state, and no exception leaves these functions.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/result.h"
#include "engine/sub/errors.h"
#include "engine/sub/profile.h"

namespace velkin::sub {

// Response headers by lower-cased name, one value each.
using Headers = std::map<std::string, std::string>;

// The metadata keys read from headers and comment lines.
inline constexpr std::array<std::string_view, 8> kMetaKeys = {
    "profile-title", "subscription-userinfo", "profile-update-interval", "profile-web-page-url",
    "support-url",   "announce",              "content-disposition",     "velkin-sub-mirrors",
};

// The servers a profile keeps: the first ones of a body, in order; the rest
// are counted in DroppedServers. More than any real subscription lists, and
// few enough that a body at the download limit cannot become a snapshot of
// many megabytes.
inline constexpr size_t kMaxServers = 10'000;

// Parses a whole subscription body. Fails only with ErrEmpty, ErrHTML or
// ErrNoServers; bad lines and entries are skipped or counted in Unsupported.
base::Result<Profile> ParseBody(std::string_view body, const Headers& headers);

// Interprets the recognised metadata keys of `meta`; other keys are ignored.
Meta ParseMeta(const std::map<std::string, std::string>& meta);

// Parses one share link. Errors: ErrBadURI, ErrBadPortSet, ErrUnsupportedScheme.
base::Result<Server> ParseURI(std::string_view line);

// A port set for hopping, such as "443,20000-30000".
struct PortSet {
  int64_t First = 0;  // low bound of the first item
  int64_t Count = 0;  // ports over all items (overlaps counted twice)
};

// Parses a port set. Error: ErrBadPortSet.
base::Result<PortSet> ParsePortSet(std::string_view text);

}  // namespace velkin::sub
