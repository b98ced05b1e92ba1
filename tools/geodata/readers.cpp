/*
 * Turns domain lists, filter lists, suffix files and address tables into entries appended to the
 * caller's vectors. The readers go line by line: address lines end in ParseCidr or SplitSpan,
 * while domain lines become SiteDomain values. The list and country readers stop at the first bad
 * line and leave earlier entries in the output, so a caller should drop the output on error.
 * ReadAdblock and ReadPublicSuffixCountry gather the whole input first and fail if it yields
 * nothing. The string views point into the current line's buffer and are valid only until the next
 * getline.
 */
#include "tools/geodata/readers.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <unordered_set>

#include "base/format.h"
#include "proxy/address.h"

namespace velkin::geodata {
namespace {

using proxy::IpAddr;

std::string_view TrimView(std::string_view s) {
  size_t a = s.find_first_not_of(" \t\r\n"), b = s.find_last_not_of(" \t\r\n");
  // Blank text must return early, because substr(npos) would throw.
  return a == std::string_view::npos ? std::string_view() : s.substr(a, b - a + 1);
}

// Trims and cuts a '#' comment.
std::string_view Content(std::string_view s) { return TrimView(s.substr(0, s.find('#'))); }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool SameText(std::string_view a, std::string_view b) { return Lower(a) == Lower(b); }

std::string_view Unquote(std::string_view s) {
  s = TrimView(s);
  // The size check keeps a lone quote from counting as both the opening and the closing one.
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = TrimView(s.substr(1, s.size() - 2));
  return s;
}

// Cuts at each comma, even between quotes, and returns at least one field; a line with a comma
// gives at least two.
std::vector<std::string_view> CsvFields(std::string_view line) {
  std::vector<std::string_view> fields;
  for (size_t start = 0;;) {
    size_t comma = line.find(',', start);
    fields.push_back(Unquote(line.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
    if (comma == std::string_view::npos) return fields;
    start = comma + 1;
  }
}

base::Err LineError(std::string_view source, int lineNo, std::string_view line) {
  return base::Errorf("%s:%d: cannot read %s", std::string(source), lineNo, std::string(line));
}

IpRange Range(const IpAddr& a, int prefix) {
  IpRange r;
  r.ip.assign(reinterpret_cast<const char*>(a.bytes.data()), a.v6 ? 16 : 4);
  r.prefix = uint32_t(prefix);
  return r;
}

SiteDomain Root(std::string value) { return {SiteDomain::RootDomain, std::move(value)}; }

// A host name of an adblock rule: letters, digits, '-', '_' and inner dots,
// at least two labels, not an IP literal.
bool PlainHost(std::string_view h) {
  if (h.empty() || h.front() == '.' || h.back() == '.' || h.find('.') == std::string_view::npos) return false;
  if (h.find("..") != std::string_view::npos) return false;
  for (char c : h)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
  return !IpAddr::Parse(h);
}

// "||host^" (after an optional "@@") with nothing after the '^': the host, else empty.
std::string WholeDomainRule(std::string_view rule) {
  if (rule.substr(0, 2) != "||" || rule.size() < 4 || rule.back() != '^') return {};
  std::string_view host = rule.substr(2, rule.size() - 3);
  return PlainHost(host) ? Lower(host) : std::string();
}

// True when `host` or one of its parent domains is in `set`; `self` says
// whether `host` itself counts.
bool Covered(const std::unordered_set<std::string>& set, std::string_view host, bool self) {
  if (self && set.count(std::string(host))) return true;
  // Moves up one whole label at a time: a.b.example tries b.example, then example. Thus
  // notads.example is not covered by ads.example.
  for (size_t dot = host.find('.'); dot != std::string_view::npos; dot = host.find('.', dot + 1))
    if (set.count(std::string(host.substr(dot + 1)))) return true;
  return false;
}

}  // namespace

bool ParseCidr(std::string_view text, std::vector<IpRange>& out) {
  size_t slash = text.find('/');
  // Without a slash this takes the whole text, and the prefix stays at the full 32 or 128 bits.
  auto a = IpAddr::Parse(text.substr(0, slash));
  if (!a) return false;
  int bits = a->v6 ? 128 : 32;
  int prefix = bits;
  if (slash != std::string_view::npos) {
    std::string_view digits = text.substr(slash + 1);
    // Three digits at most keep the sum below from overflowing.
    if (digits.empty() || digits.size() > 3) return false;
    prefix = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      prefix = prefix * 10 + (c - '0');
    }
    if (prefix > bits) return false;
  }
  out.push_back(Range(*a, prefix));
  return true;
}

// Big-endian byte arithmetic over the address bytes.
bool SplitSpan(std::string_view firstText, std::string_view lastText, std::vector<IpRange>& out) {
  auto first = IpAddr::Parse(firstText), last = IpAddr::Parse(lastText);
  if (!first || !last || first->v6 != last->v6) return false;
  int n = first->v6 ? 16 : 4, bits = n * 8;
  std::array<uint8_t, 16> cur = first->bytes, end = last->bytes;
  auto less = [&](const std::array<uint8_t, 16>& x, const std::array<uint8_t, 16>& y) {
    for (int i = 0; i < n; ++i)
      if (x[i] != y[i]) return x[i] < y[i];
    return false;
  };
  auto top = [&](int size) {
    std::array<uint8_t, 16> t = cur;
    for (int b = 0; b < size; ++b) t[n - 1 - b / 8] |= uint8_t(1 << (b % 8));
    return t;
  };
  if (less(end, cur)) return false;
  // A span splits into at most 2 * bits blocks.
  for (int guard = 0; guard <= 2 * bits; ++guard) {
    // Largest block starting at cur: as many trailing zero bits as cur has,
    // shrunk until its last address is within end.
    int tz = 0;
    while (tz < bits && !(cur[n - 1 - tz / 8] >> (tz % 8) & 1)) ++tz;
    int size = tz;
    while (size > 0 && less(end, top(size))) --size;
    IpAddr a = *first;
    a.bytes = cur;
    out.push_back(Range(a, bits - size));
    std::array<uint8_t, 16> last = top(size);
    if (!less(last, end)) return true;
    cur = last;  // then cur + 1
    for (int i = n - 1; i >= 0; --i)
      if (++cur[i] != 0) break;
  }
  return false;
}

base::Err ReadDomainList(std::istream& in, std::string_view source, std::vector<SiteDomain>& out) {
  struct Kind {
    std::string_view prefix;
    SiteDomain::Type type;
  };
  static constexpr Kind kinds[] = {{"full:", SiteDomain::Full},
                                   {"domain:", SiteDomain::RootDomain},
                                   {"keyword:", SiteDomain::Plain},
                                   {"regexp:", SiteDomain::Regex}};
  std::string raw;
  for (int lineNo = 1; std::getline(in, raw); ++lineNo) {
    // A '#' starts a comment anywhere in the line, so no entry can contain one, not even a regexp.
    std::string_view line = Content(raw);
    if (line.empty()) continue;
    SiteDomain d{SiteDomain::RootDomain, std::string(line)};
    for (const Kind& k : kinds)
      if (line.substr(0, k.prefix.size()) == k.prefix) d = {k.type, std::string(line.substr(k.prefix.size()))};
    // A regular expression may hold ':'; a domain or keyword never does.
    if (d.value.empty() || (d.type != SiteDomain::Regex && d.value.find(':') != std::string::npos))
      return LineError(source, lineNo, line);
    out.push_back(std::move(d));
  }
  return nullptr;
}

base::Err ReadAdblock(std::istream& in, std::string_view source, std::vector<SiteDomain>& out) {
  std::vector<std::string> hosts;
  // The sets answer lookups and drop duplicates, while hosts keeps the order of the file.
  std::unordered_set<std::string> blocked, allowed;
  std::string raw;
  while (std::getline(in, raw)) {
    std::string_view rule = TrimView(raw);
    bool exception = rule.substr(0, 2) == "@@";
    std::string host = WholeDomainRule(exception ? rule.substr(2) : rule);
    if (host.empty()) continue;
    if (exception) allowed.insert(std::move(host));
    else if (blocked.insert(host).second) hosts.push_back(std::move(host));
  }
  size_t before = out.size();
  // Filtering waits for the end of the input because an exception may follow the rule it cancels.
  // An allowed host removes itself and its subdomains, but allowing x.ads.example leaves
  // ads.example blocked. Hosts under a blocked parent are dropped as redundant.
  for (std::string& h : hosts)
    if (!Covered(allowed, h, true) && !Covered(blocked, h, false)) out.push_back(Root(std::move(h)));
  // Compared with the earlier size because out may already hold entries from another source.
  if (out.size() == before) return base::Errorf("%s: no whole-domain blocking rules", std::string(source));
  return nullptr;
}

base::Err ReadPublicSuffixCountry(std::istream& in, std::string_view source, std::string_view country,
                                  std::vector<SiteDomain>& out) {
  std::string cc = Lower(country);
  std::string heading = " : " + cc;
  std::vector<std::string> tlds;
  bool icann = false;
  std::string raw;
  while (std::getline(in, raw)) {
    std::string_view line = TrimView(raw);
    // The markers are comment lines themselves, but their first word does not start with "xn--",
    // so they add no domain.
    if (line.find("===BEGIN ICANN DOMAINS===") != std::string_view::npos) icann = true;
    if (line.find("===END ICANN DOMAINS===") != std::string_view::npos) icann = false;
    if (!icann || line.empty()) continue;
    std::string tld;
    if (line.substr(0, 2) == "//") {
      // "// xn--fiqs8s ("Zhongguo/China", Chinese, Simplified) : CN"
      std::string text = Lower(TrimView(line.substr(2)));
      std::string first = text.substr(0, text.find(' '));
      if (first.rfind("xn--", 0) == 0 && first.find('.') == std::string::npos && text.size() > heading.size() &&
          text.compare(text.size() - heading.size(), heading.size(), heading) == 0)
        tld = first;
    } else if (Lower(line) == cc) {
      tld = cc;
    }
    // The same domain can turn up on several lines, so it is added once.
    if (!tld.empty() && std::find(tlds.begin(), tlds.end(), tld) == tlds.end()) tlds.push_back(tld);
  }
  if (tlds.empty())
    return base::Errorf("%s: no top-level domain of country %s", std::string(source), std::string(country));
  for (std::string& t : tlds) out.push_back(Root(std::move(t)));
  return nullptr;
}

base::Err ReadIpList(std::istream& in, std::string_view source, std::vector<IpRange>& out) {
  std::string raw;
  for (int lineNo = 1; std::getline(in, raw); ++lineNo) {
    std::string_view line = Content(raw);
    if (line.empty()) continue;
    bool ok;
    if (line.find(',') == std::string_view::npos) {
      ok = ParseCidr(line, out);
    } else {
      auto f = CsvFields(line);
      // The comma found above guarantees f[0] and f[1]; further columns are ignored.
      ok = SplitSpan(f[0], f[1], out);
    }
    if (!ok) return LineError(source, lineNo, line);
  }
  return nullptr;
}

base::Err ReadCountryRanges(std::istream& in, std::string_view source, std::string_view country,
                            std::vector<IpRange>& out) {
  std::string raw;
  for (int lineNo = 1; std::getline(in, raw); ++lineNo) {
    std::string_view line = Content(raw);
    if (line.empty()) continue;
    auto f = CsvFields(line);
    if (f.size() < 3) return LineError(source, lineNo, line);
    // Rows of other countries are skipped before their addresses are parsed, so a bad address
    // there is no error. If no row matches, the call still succeeds and adds nothing.
    if (!SameText(f[2], country)) continue;
    if (!SplitSpan(f[0], f[1], out)) return LineError(source, lineNo, line);
  }
  return nullptr;
}

}  // namespace velkin::geodata
