/*
 * Parses HTTP/1.x heads for a proxy, works out how the body after them is delimited, and writes
 * heads back as text. The request and response parsers check their first line and share one strict
 * header reader, which keeps names, order and duplicates as received. Later steps look headers up
 * without regard to case, and framing is decided from the parsed head alone, so it relies on the
 * parser having trimmed the values. Nothing here reads from a connection: callers pass the
 * complete head as text.
 */
#include "proxy/http_proxy.h"

#include <charconv>

#include "base/encoding.h"
#include "base/format.h"
#include "net/hostport.h"
#include "proxy/address.h"

namespace velkin::proxy::http {

using base::Errorf;

// Folds only A to Z, so the result does not depend on the locale and bytes above 127 must match
// exactly.
static bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x + 32);
    if (y >= 'A' && y <= 'Z') y = char(y + 32);
    if (x != y) return false;
  }
  return true;
}

static std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Returns the first match. The pointer goes into `headers` and is no longer valid once entries are
// added or removed.
const std::string* Head::get(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequal(k, name)) return &v;
  return nullptr;
}

void Head::remove(std::string_view name) {
  std::erase_if(headers, [&](const auto& kv) { return iequal(kv.first, name); });
}

bool Head::hasToken(std::string_view name, std::string_view token) const {
  for (const auto& [k, v] : headers) {
    if (!iequal(k, name)) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      // With no comma left, substr takes the whole rest. "keep-alive, Upgrade" is compared as
      // "keep-alive" and then, after trimming, as "Upgrade".
      if (iequal(trim(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

static bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    // The loop variable is unsigned so that bytes from 128 up fail the upper bound instead of
    // looking negative.
    if (c <= 32 || c >= 127 || std::string_view("()<>@,;:\\\"/[]?={}").find(char(c)) != std::string_view::npos)
      return false;
  }
  return true;
}

static base::Err parseHeaders(std::string_view rest, Head& h) {
  while (!rest.empty()) {
    auto eol = rest.find("\r\n");
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 2);
    // The blank line that ends a head is skipped here, so text with or without it parses alike.
    if (line.empty()) continue;
    if (line.front() == ' ' || line.front() == '\t') return Errorf("http: folded header line");
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return Errorf("http: header line without a colon");
    std::string_view name = line.substr(0, colon);
    // Also refuses a space before the colon, as in "Host : a", since a space is not a token
    // character.
    if (!isToken(name)) return Errorf("http: bad header name %q", name);
    std::string_view value = trim(line.substr(colon + 1));
    // Lines are split only at CR LF, so a lone CR or LF would still be inside the value. Refusing
    // it keeps Serialize from writing out a line break that was never a header boundary.
    for (unsigned char c : value)
      if ((c < 32 && c != '\t') || c == 127) return Errorf("http: control character in header %q", name);
    // Tested before the insertion, so the list never grows beyond kMaxHeaders.
    if (h.headers.size() >= kMaxHeaders) return Errorf("http: too many header lines");
    h.headers.emplace_back(std::string(name), std::string(value));
  }
  return nullptr;
}

base::Result<Head> ParseRequest(std::string_view text) {
  Head h;
  auto eol = text.find("\r\n");
  std::string_view line = text.substr(0, eol);
  auto sp1 = line.find(' ');
  auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // Exactly two spaces are required; with none at all, `sp2` takes over the npos of `sp1`.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
    return Errorf("http: bad request line");
  h.method = std::string(line.substr(0, sp1));
  h.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  h.version = std::string(line.substr(sp2 + 1));
  if (!isToken(h.method)) return Errorf("http: bad method");
  if (h.version != "HTTP/1.1" && h.version != "HTTP/1.0") return Errorf("http: unsupported version %q", h.version);
  if (h.target.empty()) return Errorf("http: empty request target");
  for (unsigned char c : h.target)
    if (c <= 32 || c >= 127) return Errorf("http: bad request target");
  if (eol != std::string_view::npos) {
    if (base::Err e = parseHeaders(text.substr(eol + 2), h)) return e;
  }
  return h;
}

base::Result<Head> ParseResponse(std::string_view text) {
  Head h;
  auto eol = text.find("\r\n");
  std::string_view line = text.substr(0, eol);
  auto sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return Errorf("http: bad status line");
  h.version = std::string(line.substr(0, sp1));
  if (h.version.rfind("HTTP/1.", 0) != 0) return Errorf("http: bad status line");
  std::string_view code = line.substr(sp1 + 1, 3);
  auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), h.status);
  // from_chars stops at the first non-digit, so "20x" fails the end test, and "099" fails as 99.
  if (code.size() != 3 || ec != std::errc() || end != code.data() + 3 || h.status < 100)
    return Errorf("http: bad status code");
  // The reason is optional. In "HTTP/1.1 200 OK" the first space is at 8 and the reason starts at
  // 13; "HTTP/1.1 200" is 12 long and leaves it empty.
  if (line.size() > sp1 + 4) h.reason = std::string(line.substr(sp1 + 5));
  if (eol != std::string_view::npos) {
    if (base::Err e = parseHeaders(text.substr(eol + 2), h)) return e;
  }
  return h;
}

base::Result<Target> ParseAbsoluteUri(std::string_view uri) {
  constexpr std::string_view kScheme = "http://";
  if (uri.size() < kScheme.size() || !iequal(uri.substr(0, kScheme.size()), kScheme))
    return Errorf("http: not an http:// URI");
  std::string_view rest = uri.substr(kScheme.size());
  auto slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  Target t;
  t.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (t.path.front() != '/') t.path = "/" + t.path;
  // Fragments are not sent to servers, so the path is cut at the hash.
  if (auto hash = t.path.find('#'); hash != std::string::npos) t.path.resize(hash);
  if (authority.find('@') != std::string_view::npos) return Errorf("http: credentials in URI");
  // Tried in order: host with port, bracketed IPv6 without a port, then a bare host. The last two
  // leave the port at the default of Target.
  if (auto hp = net::SplitHostPort(authority); hp.ok()) {
    t.host = std::move(hp->host);
    t.port = hp->port;
  } else if (!authority.empty() && authority.front() == '[' && authority.back() == ']') {
    t.host = std::string(authority.substr(1, authority.size() - 2));
  } else if (authority.find(':') == std::string_view::npos) {
    t.host = std::string(authority);
  } else {
    return Errorf("http: bad authority %q", authority);
  }
  // Catches forms that split well but name nothing to connect to, such as ":80" or port 0.
  if (t.host.empty() || t.port == 0) return Errorf("http: bad authority %q", authority);
  return t;
}

std::optional<std::pair<std::string, std::string>> BasicCredentials(std::string_view value) {
  value = trim(value);
  if (value.size() < 6 || !iequal(value.substr(0, 6), "basic ")) return std::nullopt;
  auto decoded = base::Base64Decode(trim(value.substr(6)));
  if (!decoded) return std::nullopt;
  // The first colon separates the two parts, so a password may contain more: "u:a:b" gives "u" and
  // "a:b".
  auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::make_pair(decoded->substr(0, colon), decoded->substr(colon + 1));
}

static base::Result<Framing> bodyFraming(const Head& h, bool request) {
  Framing f;
  if (const std::string* te = h.get("Transfer-Encoding")) {
    // Chunked must come last; anything else cannot be delimited by a proxy.
    std::string_view v = trim(*te);
    auto comma = v.rfind(',');
    std::string_view last = trim(comma == std::string_view::npos ? v : v.substr(comma + 1));
    if (!iequal(last, "chunked")) {
      // A response may end with its connection, but a client that closed to end its request could
      // not get an answer, so only requests fail here.
      if (request) return Errorf("http: unsupported transfer coding %q", v);
      f.kind = Framing::UntilClose;
      return f;
    }
    // With both present, two implementations could disagree on where the body ends.
    if (h.has("Content-Length")) return Errorf("http: both Transfer-Encoding and Content-Length");
    f.kind = Framing::Chunked;
    return f;
  }
  std::optional<uint64_t> length;
  for (const auto& [k, v] : h.headers) {
    if (!iequal(k, "Content-Length")) continue;
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return Errorf("http: bad Content-Length %q", v);
    // Repeats of the same number are accepted; 5 followed by 6 is an error.
    if (length && *length != n) return Errorf("http: conflicting Content-Length");
    length = n;
  }
  if (length) {
    // A length of 0 is reported as no body, so the caller has nothing to wait for.
    f.kind = *length ? Framing::Length : Framing::None;
    f.length = *length;
  } else {
    // Without a length a request has no body, while a response runs until the connection closes.
    f.kind = request ? Framing::None : Framing::UntilClose;
  }
  return f;
}

base::Result<Framing> RequestFraming(const Head& h) { return bodyFraming(h, true); }

base::Result<Framing> ResponseFraming(const Head& h, std::string_view method) {
  // These responses have no body whatever their headers say; a HEAD answer may carry the
  // Content-Length that GET would have had.
  if (iequal(method, "HEAD") || h.status < 200 || h.status == 204 || h.status == 304) return Framing{};
  return bodyFraming(h, false);
}

// Values are written unchecked, so headers added after parsing must not contain line breaks.
std::string Serialize(const Head& h, bool request) {
  std::string out;
  if (request) {
    out = h.method + " " + h.target + " " + h.version + "\r\n";
  } else {
    out = base::Sprintf("%s %d %s\r\n", h.version, h.status, h.reason);
  }
  for (const auto& [k, v] : h.headers) out += k + ": " + v + "\r\n";
  out += "\r\n";
  return out;
}

}  // namespace velkin::proxy::http
