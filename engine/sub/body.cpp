// ParseBody: the whole subscription body, in any of its three forms.
#include <algorithm>
#include <exception>

#include "engine/sub/internal.h"
#include "engine/sub/parse.h"
#include "engine/sub/text.h"

namespace velkin::sub {
namespace {

// Compares exactly, so the key must arrive trimmed and lower-cased, as scanLines passes it.
bool isMetaKey(std::string_view key) {
  return std::find(kMetaKeys.begin(), kMetaKeys.end(), key) != kMetaKeys.end();
}

// Looks at the first 512 bytes and no further, which bounds the copy made by toLower. The two
// prefix tests work only if leading blanks are already trimmed.
bool looksLikeHTML(std::string_view text) {
  const std::string head = toLower(text.substr(0, 512));
  return head.starts_with("<!doctype html") || head.starts_with("<html") ||
         head.find("<head>") != std::string::npos;
}

// Reads the comment lines into `meta` (first occurrence of a key wins, keys
// already present from headers stay) and returns the other non-empty lines.
std::vector<std::string_view> scanLines(std::string_view text, std::map<std::string, std::string>& meta) {
  // These views point into the buffer behind `text`, which must outlive them.
  std::vector<std::string_view> links;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trimSpace(line);
    if (line.empty()) continue;
    if (!line.starts_with("#") && !line.starts_with("//")) {
      links.push_back(line);
      continue;
    }
    // Skips '#', '/' and spaces in whatever mix: "//# Profile-Update-Interval :6" ends up as the
    // key "profile-update-interval" with the value "6".
    const size_t start = line.find_first_not_of("#/ ");
    const std::string_view comment = start == std::string_view::npos ? std::string_view() : line.substr(start);
    const size_t colon = comment.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    std::string key = toLower(trimSpace(comment.substr(0, colon)));
    if (isMetaKey(key) && !meta.contains(key)) meta.emplace(std::move(key), trimSpace(comment.substr(colon + 1)));
  }
  return links;
}

base::Result<Profile> parseBody(std::string_view body, const Headers& headers) {
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  std::string_view text = trimSpace(body);
  if (text.empty()) return ErrEmpty;
  if (looksLikeHTML(text)) return ErrHTML;

  // Declared at this level because `text`, and later the views in `links`, may point into it until
  // the lines are parsed.
  std::string decoded;
  // Either marker means plain text. If decoding fails, `text` stays as it was and is read as plain
  // lines.
  if (text.find("://") == std::string_view::npos && text.find("proxies:") == std::string_view::npos) {
    if (auto d = decodeBase64Text(text)) {
      decoded = std::move(*d);
      text = trimSpace(decoded);
    }
  }

  std::map<std::string, std::string> meta;
  // Headers go in before the scan: scanLines leaves existing keys alone, and that is what ranks a
  // header above a comment.
  for (const auto& [name, value] : headers) meta.emplace(toLower(name), value);
  // Needed for YAML as well, for the metadata in its comments; `links` then goes unused.
  const std::vector<std::string_view> links = scanLines(text, meta);

  Profile p;
  p.Meta = ParseMeta(meta);
  if (looksLikeClashYAML(text)) {
    auto clash = parseClashYAML(text);
    if (!clash) return clash.error();
    p.Servers = std::move(clash->servers);
    p.Unsupported = std::move(clash->unsupported);
  } else {
    for (std::string_view line : links) {
      auto s = ParseURI(line);
      if (s) {
        p.Servers.push_back(std::move(s.value()));
      } else if (base::Is(s.error(), ErrUnsupportedScheme)) {
        p.Unsupported.push_back(schemeOf(line));
      }
    }
  }
  // Cutting after parsing makes the limit count parsed servers, not lines: with kMaxServers + 7 of
  // them, the last 7 go.
  if (p.Servers.size() > kMaxServers) {
    p.DroppedServers = p.Servers.size() - kMaxServers;
    p.Servers.resize(kMaxServers);
  }
  detectPlaceholder(p);
  // A placeholder profile may have no servers, so an empty list is an error only without that
  // flag.
  if (p.Servers.empty() && !p.Placeholder) return ErrNoServers;
  return p;
}

}  // namespace

base::Result<Profile> ParseBody(std::string_view body, const Headers& headers) {
  try {
    return parseBody(body, headers);
  } catch (const std::exception&) {
    // Allocation failure is the only thing left that throws; such a body did
    // not give a profile.
    return ErrNoServers;
  }
}

}  // namespace velkin::sub
