/*
 * Splits http and https URLs into parts, puts them back together, and resolves redirect targets.
 * ParseHttpUrl cuts the text from the outside in: scheme, fragment, authority, then path and
 * query. ResolveReference hands references with a scheme or a leading "//" to it and merges the
 * others into a copy of the base. Both leave a path that starts with "/", which Target and the
 * merging of relative paths build on.
 */
#include "net/url.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "base/format.h"
#include "base/idna.h"
#include "net/resolve.h"

namespace velkin::net {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The cast matters where char is signed: bytes from 0x80 up would be negative and count as control
// characters, which would refuse UTF-8 host names before HostToAscii sees them.
bool BadChar(char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; }

}  // namespace

std::string Url::Authority() const {
  // A colon in the host marks an IPv6 literal, stored without brackets. Host "::1" with port 8443
  // gives "[::1]:8443"; with https and port 443 it gives "[::1]".
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port && port != (scheme == "https" ? 443 : 80)) h += ":" + std::to_string(port);
  return h;
}

std::string Url::Target() const { return query.empty() ? path : path + "?" + query; }

std::string Url::String() const { return scheme + "://" + Authority() + Target(); }

base::Result<Url> ParseHttpUrl(std::string_view text) {
  auto bad = [&](std::string_view why) { return base::Errorf("invalid url %q: %s", text, why); };
  // Authority and Target copy the parts without escaping, so a space or line break has to be
  // stopped here.
  if (std::any_of(text.begin(), text.end(), BadChar)) return bad("control character or space");
  auto colon = text.find("://");
  if (colon == std::string_view::npos) return bad("not absolute");
  Url u;
  u.scheme = Lower(text.substr(0, colon));
  if (u.scheme != "http" && u.scheme != "https") return bad("scheme is not http or https");
  std::string_view rest = text.substr(colon + 3);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  auto end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) return bad("user information is not supported");
  std::string_view host = authority, port;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return bad("unclosed [");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("junk after ]");
      port = after.substr(1);
    }
  } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (host.empty()) return bad("no host");
  // DNS, TLS and the Host header all want the A-label form of an international name.
  auto ascii = base::HostToAscii(host);
  if (!ascii.ok()) return base::Errorf("invalid url %q: %v", text, ascii.error());
  u.host = std::move(*ascii);
  if (!port.empty()) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
    if (ec != std::errc() || p != port.data() + port.size() || v == 0 || v > 65535) return bad("bad port");
    u.port = static_cast<uint16_t>(v);
  }
  auto q = tail.find('?');
  u.path = std::string(tail.substr(0, q));
  if (q != std::string_view::npos) u.query = std::string(tail.substr(q + 1));
  if (u.path.empty()) u.path = "/";
  return u;
}

base::Result<Url> ResolveReference(const Url& base, std::string_view ref) {
  if (ref.find("://") != std::string_view::npos) return ParseHttpUrl(ref);
  if (ref.substr(0, 2) == "//") return ParseHttpUrl(base.scheme + ":" + std::string(ref));
  if (std::any_of(ref.begin(), ref.end(), BadChar)) return base::Errorf("invalid location %q", ref);
  if (auto hash = ref.find('#'); hash != std::string_view::npos) ref = ref.substr(0, hash);
  Url u = base;
  std::string_view path = ref, query;
  auto q = ref.find('?');
  if (q != std::string_view::npos) {
    path = ref.substr(0, q);
    query = ref.substr(q + 1);
  }
  if (path.empty()) {
    // "?x" keeps the base path and replaces the query, and a lone "?" clears it. An empty or
    // fragment-only reference keeps both.
    if (q != std::string_view::npos) u.query = std::string(query);
    return u;
  }
  std::string merged;
  if (path.front() == '/') {
    merged = std::string(path);
  } else {
    // The last segment of the base gives way to the reference: "/a/b" with "c" becomes "/a/c".
    merged = base.path.substr(0, base.path.rfind('/') + 1) + std::string(path);
  }
  // Remove dot segments.
  std::vector<std::string> segs;
  // Starts past the leading slash. The loop also runs once at i == size, so "/a/" yields "a" and
  // an empty segment, which preserves its final slash.
  size_t i = 1;
  bool trailing = false;
  while (i <= merged.size()) {
    size_t j = merged.find('/', i);
    if (j == std::string::npos) j = merged.size();
    std::string seg = merged.substr(i, j - i);
    trailing = (seg == "." || seg == "..");
    if (seg == "..") {
      // A ".." with nothing left to remove is dropped, so "/../a" becomes "/a".
      if (!segs.empty()) segs.pop_back();
    } else if (seg != ".") {
      segs.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& s : segs) out += "/" + s;
  // A path ending in a dot segment names a directory: "/a/b/.." leaves "a" and becomes "/a/".
  if (out.empty() || trailing) out += "/";
  u.path = out;
  u.query = std::string(query);
  return u;
}

}  // namespace velkin::net
