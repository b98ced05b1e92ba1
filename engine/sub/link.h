// Which links are accepted as a subscription, in canonical form.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace velkin::sub {

// The canonical subscription URL of `link`, or ErrNotVelkinLink. Import links
// ("clash", "clashmeta", "velkin", "hiddify" with a "url" parameter) unwrap to
// their inner link; the service's own web links become its "/s/" links; links of
// other providers are accepted, without their fragment, only when `allowOther`.
base::Result<std::string> NormalizeLink(std::string_view link, bool allowOther);

// Whether `host` is one of the service's own domains or a subdomain of one
// (letter case and one trailing dot do not matter).
bool isVelkinHost(std::string_view host);

// A URL split into the parts links are judged by. The parts are kept as written
// (percent escapes and all), except the scheme, which is lower-cased.
struct linkURL {
  std::string scheme;
  std::string userinfo;  // without the "@"; hasUserinfo tells an empty one from none
  bool hasUserinfo = false;
  std::string host;      // with its port, IPv6 in brackets, as written
  bool hasAuthority = false;
  std::string path;
  std::string rawQuery;
  bool hasQuery = false;
  std::string fragment;

  // The host without port and brackets.
  std::string hostname() const;
  // scheme://[userinfo@]host path [?query] — never the fragment.
  std::string withoutFragment() const;
};

// Splits an absolute URL. Fails when there is no scheme or a part holds a byte
// that no URL may hold (controls, spaces, a bad percent escape).
base::Result<linkURL> parseLinkURL(std::string_view text);

// The first value of query parameter `key` in `rawQuery` (decoded), or "".
std::string firstQueryValue(std::string_view rawQuery, std::string_view key);

}  // namespace velkin::sub
