// velkin-geodata: builds geosite.dat and geoip.dat from plain text lists.
//
//   velkin-geodata site OUT NAME=FILE...   FILE: one entry a line, "full:", "domain:",
//                                          "keyword:", "regexp:" or a bare domain
//                                          (same as "domain:"); '#' starts a comment
//   velkin-geodata ip OUT NAME=FILE...     FILE: one range a line, "CIDR" or
//                                          "first,last" (CSV; extra columns ignored)
//
// An ip file always gets a "private" list of the reserved ranges unless one is given.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "proxy/address.h"
#include "proxy/geo.h"
#include "proxy/geo/geo_file.h"

using namespace velkin::proxy;
using namespace velkin::proxy::geo;

namespace {

std::string Trim(std::string s) {
  size_t hash = s.find('#');
  if (hash != std::string::npos) s.resize(hash);
  size_t a = s.find_first_not_of(" \t\r\n"), b = s.find_last_not_of(" \t\r\n");
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

bool SiteLine(const std::string& line, SiteDomain& d) {
  struct Kind {
    const char* prefix;
    SiteDomain::Type type;
  } kinds[] = {{"full:", SiteDomain::Full}, {"domain:", SiteDomain::RootDomain},
               {"keyword:", SiteDomain::Plain}, {"regexp:", SiteDomain::Regex}};
  d.type = SiteDomain::RootDomain;
  d.value = line;
  for (const Kind& k : kinds) {
    if (line.rfind(k.prefix, 0) == 0) {
      d.type = k.type;
      d.value = line.substr(std::string(k.prefix).size());
    }
  }
  return !d.value.empty() && d.value.find(':') == std::string::npos;
}

IpRange Range(const IpAddr& a, int prefix) {
  IpRange r;
  r.ip.assign(reinterpret_cast<const char*>(a.bytes.data()), a.v6 ? 16 : 4);
  r.prefix = uint32_t(prefix);
  return r;
}

bool ParseCidr(const std::string& text, std::vector<IpRange>& out) {
  size_t slash = text.find('/');
  auto a = IpAddr::Parse(text.substr(0, slash));
  if (!a) return false;
  int bits = a->v6 ? 128 : 32;
  int prefix = bits;
  if (slash != std::string::npos) {
    try {
      prefix = std::stoi(text.substr(slash + 1));
    } catch (...) {
      return false;
    }
    if (prefix < 0 || prefix > bits) return false;
  }
  out.push_back(Range(*a, prefix));
  return true;
}

// Splits first..last into the fewest CIDR blocks (big-endian byte arithmetic).
bool ParseSpan(const std::string& firstText, const std::string& lastText, std::vector<IpRange>& out) {
  auto first = IpAddr::Parse(firstText), last = IpAddr::Parse(lastText);
  if (!first || !last || first->v6 != last->v6) return false;
  int n = first->v6 ? 16 : 4, bits = n * 8;
  std::array<uint8_t, 16> cur = first->bytes, end = last->bytes;
  auto less = [&](const std::array<uint8_t, 16>& x, const std::array<uint8_t, 16>& y) {
    for (int i = 0; i < n; ++i)
      if (x[i] != y[i]) return x[i] < y[i];
    return false;
  };
  if (less(end, cur)) return false;
  for (int guard = 0; guard < 512; ++guard) {
    // Largest block starting at cur: as many trailing zero bits as cur has,
    // shrunk until its last address is within end.
    int tz = 0;
    while (tz < bits && !(cur[n - 1 - tz / 8] >> (tz % 8) & 1)) ++tz;
    int size = tz;
    for (; size > 0; --size) {
      std::array<uint8_t, 16> top = cur;
      for (int b = 0; b < size; ++b) top[n - 1 - b / 8] |= uint8_t(1 << (b % 8));
      if (!less(end, top)) break;
    }
    IpAddr a = *first;
    a.bytes = cur;
    out.push_back(Range(a, bits - size));
    std::array<uint8_t, 16> top = cur;
    for (int b = 0; b < size; ++b) top[n - 1 - b / 8] |= uint8_t(1 << (b % 8));
    if (!less(top, end)) return true;
    // cur = top + 1
    cur = top;
    for (int i = n - 1; i >= 0; --i)
      if (++cur[i] != 0) break;
  }
  return false;
}

bool IpLine(const std::string& line, std::vector<IpRange>& out) {
  size_t comma = line.find(',');
  if (comma == std::string::npos) return ParseCidr(line, out);
  std::string first = Trim(line.substr(0, comma));
  std::string rest = line.substr(comma + 1);
  std::string last = Trim(rest.substr(0, rest.find(',')));
  auto strip = [](std::string s) {
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
    return s;
  };
  return ParseSpan(strip(first), strip(last), out);
}

int Fail(const std::string& msg) {
  std::cerr << "velkin-geodata: " << msg << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || (std::string(argv[1]) != "site" && std::string(argv[1]) != "ip"))
    return Fail("usage: velkin-geodata site|ip OUT NAME=FILE...");
  bool site = std::string(argv[1]) == "site";
  std::vector<SiteList> sites;
  std::vector<IpList> ips;
  bool havePrivate = false;
  for (int i = 3; i < argc; ++i) {
    std::string arg = argv[i];
    size_t eq = arg.find('=');
    if (eq == std::string::npos || eq == 0) return Fail("want NAME=FILE, got " + arg);
    std::string name = arg.substr(0, eq), path = arg.substr(eq + 1);
    std::ifstream in(path);
    if (!in) return Fail(path + ": cannot open");
    for (char& c : name) c = char(std::toupper(static_cast<unsigned char>(c)));
    if (name == "PRIVATE") havePrivate = true;
    SiteList sl{name, {}};
    IpList il{name, {}};
    std::string raw;
    for (int lineNo = 1; std::getline(in, raw); ++lineNo) {
      std::string line = Trim(raw);
      if (line.empty()) continue;
      bool ok;
      if (site) {
        SiteDomain d;
        ok = SiteLine(line, d);
        if (ok) sl.domains.push_back(std::move(d));
      } else {
        ok = IpLine(line, il.ranges);
      }
      if (!ok) return Fail(path + ":" + std::to_string(lineNo) + ": cannot read " + line);
    }
    if (site) sites.push_back(std::move(sl));
    else ips.push_back(std::move(il));
  }
  if (!site && !havePrivate) {
    IpList priv{"PRIVATE", {}};
    for (const std::string& c : PrivateRanges())
      if (!ParseCidr(c, priv.ranges)) return Fail("bad built-in range " + c);
    ips.push_back(std::move(priv));
  }
  std::string data = site ? EncodeGeoSite(sites) : EncodeGeoIp(ips);
  std::string tmp = std::string(argv[2]) + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out.write(data.data(), std::streamsize(data.size()))) return Fail(tmp + ": write failed");
  }
  if (std::rename(tmp.c_str(), argv[2]) != 0) return Fail(std::string(argv[2]) + ": rename failed");
  return 0;
}
