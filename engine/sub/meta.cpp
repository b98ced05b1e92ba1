// Subscription metadata from headers and comment lines.
#include <cmath>
#include <exception>

#include "engine/sub/internal.h"
#include "engine/sub/parse.h"
#include "engine/sub/text.h"

namespace velkin::sub {
namespace {

// A missing key reads as empty text, so absent and empty headers take the same path. The view
// points into the map and must not outlive it.
std::string_view lookup(const std::map<std::string, std::string>& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? std::string_view() : std::string_view(it->second);
}

// A traffic counter: an integer, or failing that a non-negative number
// truncated toward zero. Values beyond the 64-bit range do not count.
std::optional<int64_t> counter(std::string_view v) {
  // The integer comes first because a double is not exact at this size: 9223372036854775807 would
  // round up to 2^63 and be refused.
  if (auto i = parseInt(v); i && *i >= 0) return i;
  auto f = parseFloat(v);
  // The limit is 2^63, the first double beyond int64_t. Converting that or NaN would be undefined;
  // "2.9" becomes 2.
  if (!f || std::isnan(*f) || *f < 0 || *f >= 9223372036854775808.0) return std::nullopt;
  return static_cast<int64_t>(*f);
}

// A piece without "=" or with an unusable value changes nothing, and a repeated key overwrites:
// "upload=1; upload=2" gives 2.
void parseUserInfo(std::string_view text, Meta& m) {
  while (true) {
    const size_t semi = text.find(';');
    const std::string_view piece = trimSpace(text.substr(0, semi));
    if (const size_t eq = piece.find('='); eq != std::string_view::npos) {
      const std::string key = toLower(trimSpace(piece.substr(0, eq)));
      if (auto v = counter(trimSpace(piece.substr(eq + 1)))) {
        if (key == "upload") m.Upload = *v;
        else if (key == "download") m.Download = *v;
        else if (key == "total") m.Total = *v;
        else if (key == "expire") m.Expire = *v;
      }
    }
    if (semi == std::string_view::npos) break;
    text = text.substr(semi + 1);
  }
}

std::vector<std::string> parseMirrors(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  while (true) {
    const size_t comma = text.find(',');
    std::string url = httpURLOrEmpty(trimSpace(text.substr(0, comma)));
    if (url.starts_with("https://")) {
      while (!url.empty() && url.back() == '/') url.pop_back();
      out.push_back(std::move(url));
    }
    if (comma == std::string_view::npos) break;
    text = text.substr(comma + 1);
  }
  return out;
}

}  // namespace

// Each field is read on its own, so a bad value leaves just that field at its default.
Meta ParseMeta(const std::map<std::string, std::string>& meta) {
  Meta m;
  try {
    m.Title = decodeMaybeBase64(lookup(meta, "profile-title"));
    parseUserInfo(lookup(meta, "subscription-userinfo"), m);
    if (auto hours = parseInt(trimSpace(lookup(meta, "profile-update-interval"))); hours && *hours >= 1 && *hours <= 8760) {
      m.UpdateIntervalHours = static_cast<int>(*hours);
    }
    m.WebPageURL = httpURLOrEmpty(lookup(meta, "profile-web-page-url"));
    m.SupportURL = httpURLOrEmpty(lookup(meta, "support-url"));
    // The second trim removes spaces that were inside the encoded text.
    m.Announce = std::string(trimSpace(decodeMaybeBase64(lookup(meta, "announce"))));
    m.Mirrors = parseMirrors(lookup(meta, "velkin-sub-mirrors"));
    if (auto mt = parseMediaType(lookup(meta, "content-disposition"))) {
      // parseMediaType has already merged the extended and continued forms under the plain
      // lower-case name.
      if (auto it = mt->params.find("filename"); it != mt->params.end()) m.FileName = it->second;
    }
  } catch (const std::exception&) {
    // Only allocation can throw; what was read so far is kept.
  }
  return m;
}

}  // namespace velkin::sub
