/*
 * Decides which outside texts count as links and builds the terminal proxy line. A service link is
 * trimmed, checked for inner line breaks and length, lower-cased and then matched by plain string
 * search; the wider incoming check tries that first and then two foreign prefixes. The functions
 * keep no state between calls.
 */
#include "app/ui/desktop/links.h"

#include <algorithm>
#include <cctype>

#include "app/ui/state/copy.h"

namespace velkin::app {

namespace {

std::string trim(const std::string& s) {
  // isspace is undefined for negative values other than EOF, hence unsigned char.
  auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  auto b = std::find_if_not(s.begin(), s.end(), space);
  // For text of nothing but white space b is the end and e the beginning, so the test below yields
  // an empty string.
  auto e = std::find_if_not(s.rbegin(), s.rend(), space).base();
  return b < e ? std::string(b, e) : std::string();
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

bool labelChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

// After "http(s)://": labels of [a-z0-9-] each followed by a dot, then the domain,
// then "/s/" or "/app/import#".
bool webLinkRest(const std::string& rest, const std::string& domain) {
  static const std::string paths[] = {"/s/", "/app/import#"};
  for (const std::string& path : paths) {
    std::string tail = domain + path;
    // With the domain velkin.app, evilvelkin.app/s/abc matches at 4, but the head "evil" has no
    // dot and fails; the head "eu-1." is one whole label and passes, as does an empty head.
    size_t at = rest.find(tail);
    while (at != std::string::npos) {
      // Everything before the domain must be whole labels, each ending in a dot.
      std::string head = rest.substr(0, at);
      bool ok = true;
      size_t i = 0;
      while (i < head.size()) {
        size_t dot = head.find('.', i);
        if (dot == std::string::npos || dot == i) {
          ok = false;
          break;
        }
        if (!std::all_of(head.begin() + static_cast<long>(i), head.begin() + static_cast<long>(dot), labelChar)) {
          ok = false;
          break;
        }
        i = dot + 1;
      }
      if (ok) return true;
      at = rest.find(tail, at + 1);
    }
  }
  return false;
}

}  // namespace

bool looksLikeVelkinLink(const std::string& text) {
  std::string t = trim(text);
  if (t.find('\n') != std::string::npos || t.find('\r') != std::string::npos) return false;
  if (t.size() > 512) return false;
  std::string l = lower(t);
  std::string domain = lower(webDomain());
  for (const char* scheme : {"http://", "https://"})
    if (startsWith(l, scheme) && webLinkRest(l.substr(std::char_traits<char>::length(scheme)), domain)) return true;
  return startsWith(l, "velkin://import?url=");
}

bool acceptsIncomingLink(const std::string& text) {
  // The two foreign prefixes are tested on the text as given: a leading space or upper case fails
  // them.
  return looksLikeVelkinLink(text) || startsWith(text, "hiddify://") || startsWith(text, "clash://");
}

std::string terminalProxyCommand(int64_t httpPort, int64_t socksPort) {
  std::string http = std::to_string(httpPort);
  return "export https_proxy=http://127.0.0.1:" + http + " http_proxy=http://127.0.0.1:" + http +
         " all_proxy=socks5://127.0.0.1:" + std::to_string(socksPort);
}

}  // namespace velkin::app
