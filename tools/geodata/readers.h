// Readers of the source formats velkin-geodata builds geo files from. Each
// reads a whole stream and appends to the list it is given; an error names
// the source and line ("cn.csv:12: cannot read 1.2.3,CN").
#pragma once

#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "proxy/geo/geo_file.h"

namespace velkin::geodata {

using proxy::geo::IpRange;
using proxy::geo::SiteDomain;

// One entry a line: "full:", "domain:", "keyword:", "regexp:" or a bare
// domain (taken as "domain:"); '#' starts a comment.
base::Err ReadDomainList(std::istream& in, std::string_view source, std::vector<SiteDomain>& out);

// The whole-domain blocking rules of an Adblock Plus filter list: "||host^"
// lines without options become "domain:host". Rules with a path, a wildcard
// or options ("$third-party") block less than a whole domain and are left out,
// as are element-hiding rules. A host that an unconditional exception
// ("@@||host^") covers is dropped, and so is one whose parent domain is
// already in the list. The list must hold at least one rule.
base::Err ReadAdblock(std::istream& in, std::string_view source, std::vector<SiteDomain>& out);

// The top-level domains that a Public Suffix List file gives to `country`
// (an ISO 3166 code, any case): its ASCII country-code domain and the
// internationalised ones whose heading ends in ": CC" ("// xn--fiqs8s (...) : CN"),
// from the ICANN section only. Finding none is an error.
base::Err ReadPublicSuffixCountry(std::istream& in, std::string_view source, std::string_view country,
                                  std::vector<SiteDomain>& out);

// One range a line: "CIDR", "first,last" or CSV "first,last,..." with extra
// columns ignored (fields may be quoted); '#' starts a comment. A span
// becomes the fewest CIDR blocks that cover it.
base::Err ReadIpList(std::istream& in, std::string_view source, std::vector<IpRange>& out);

// CSV rows "first,last,CODE" of a per-country range table; only the rows
// whose CODE equals `country` (any case) are taken.
base::Err ReadCountryRanges(std::istream& in, std::string_view source, std::string_view country,
                            std::vector<IpRange>& out);

// "10.0.0.0/8" or a single address; false when the text is neither.
bool ParseCidr(std::string_view text, std::vector<IpRange>& out);
// first..last as the fewest CIDR blocks; false when they are not two
// addresses of one family in order.
bool SplitSpan(std::string_view first, std::string_view last, std::vector<IpRange>& out);

}  // namespace velkin::geodata
