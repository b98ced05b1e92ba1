// velkin-geodata: builds geosite.dat and geoip.dat from plain text lists and
// published data sets.
//
//   velkin-geodata site OUT NAME=[FORMAT:]FILE...
//     list     (default) one entry a line: "full:", "domain:", "keyword:", "regexp:"
//              or a bare domain (same as "domain:"); '#' starts a comment
//     adblock  the whole-domain rules ("||host^") of an Adblock Plus filter list
//     psl      the top-level domains a Public Suffix List file gives to the
//              country whose code is NAME
//   velkin-geodata ip OUT NAME=[FORMAT:]FILE...
//     list     (default) one range a line, "CIDR" or CSV "first,last[,...]"
//     country  CSV "first,last,CODE" rows whose CODE is NAME
//
//   velkin-geodata count site|ip FILE      prints each list's name and size
//
// Arguments with the same NAME (any case) add to one list. An ip file always
// gets a "private" list of the reserved ranges unless one is given. The output
// is written to OUT.tmp and renamed, so a failed run leaves no half file.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "base/format.h"
#include "proxy/geo.h"
#include "proxy/geo/geo_file.h"
#include "tools/geodata/readers.h"

using namespace velkin;
using namespace velkin::geodata;
using proxy::geo::IpList;
using proxy::geo::SiteList;

namespace {

int Fail(const std::string& msg) {
  std::cerr << "velkin-geodata: " << msg << "\n";
  return 1;
}

std::string Upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Reads one NAME=[FORMAT:]FILE source into `domains` or `ranges`.
base::Err ReadSource(bool site, const std::string& name, const std::string& spec, std::vector<SiteDomain>& domains,
                     std::vector<IpRange>& ranges) {
  static const std::map<std::string, std::vector<std::string>> formats = {
      {"site", {"list", "adblock", "psl"}}, {"ip", {"list", "country"}}};
  std::string format = "list", path = spec;
  size_t colon = spec.find(':');
  if (colon != std::string::npos) {
    const auto& known = formats.at(site ? "site" : "ip");
    if (std::find(known.begin(), known.end(), spec.substr(0, colon)) != known.end()) {
      format = spec.substr(0, colon);
      path = spec.substr(colon + 1);
    }
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Errorf("%s: cannot open", path);
  if (format == "adblock") return ReadAdblock(in, path, domains);
  if (format == "psl") return ReadPublicSuffixCountry(in, path, name, domains);
  if (format == "country") return ReadCountryRanges(in, path, name, ranges);
  return site ? ReadDomainList(in, path, domains) : ReadIpList(in, path, ranges);
}

// Prints "geosite CN 3" lines for each list of a geosite.dat or geoip.dat.
int Count(bool site, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(path + ": cannot open");
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  if (!site) {
    auto lists = proxy::geo::DecodeGeoIp(bytes);
    if (!lists.ok()) return Fail(path + ": " + base::Text(lists.error()));
    for (const IpList& l : *lists) std::cout << "geoip " << l.code << " " << l.ranges.size() << "\n";
  } else {
    auto lists = proxy::geo::DecodeGeoSite(bytes);
    if (!lists.ok()) return Fail(path + ": " + base::Text(lists.error()));
    for (const SiteList& l : *lists) std::cout << "geosite " << l.code << " " << l.domains.size() << "\n";
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "count" && (std::string(argv[2]) == "site" || std::string(argv[2]) == "ip"))
    return Count(std::string(argv[2]) == "site", argv[3]);
  if (argc < 3 || (std::string(argv[1]) != "site" && std::string(argv[1]) != "ip"))
    return Fail("usage: velkin-geodata site|ip OUT NAME=[FORMAT:]FILE... | count site|ip FILE");
  bool site = std::string(argv[1]) == "site";
  std::vector<SiteList> sites;
  std::vector<IpList> ips;
  for (int i = 3; i < argc; ++i) {
    std::string arg = argv[i];
    size_t eq = arg.find('=');
    if (eq == std::string::npos || eq == 0) return Fail("want NAME=FILE, got " + arg);
    std::string name = arg.substr(0, eq);
    std::string code = Upper(name);
    // Same name, same list: several sources add to it.
    std::vector<SiteDomain> unusedDomains;
    std::vector<IpRange> unusedRanges;
    std::vector<SiteDomain>* domains = &unusedDomains;
    std::vector<IpRange>* ranges = &unusedRanges;
    if (site) {
      auto it = std::find_if(sites.begin(), sites.end(), [&](const SiteList& l) { return l.code == code; });
      if (it == sites.end()) it = sites.insert(sites.end(), SiteList{code, {}});
      domains = &it->domains;
    } else {
      auto it = std::find_if(ips.begin(), ips.end(), [&](const IpList& l) { return l.code == code; });
      if (it == ips.end()) it = ips.insert(ips.end(), IpList{code, {}});
      ranges = &it->ranges;
    }
    if (base::Err err = ReadSource(site, name, arg.substr(eq + 1), *domains, *ranges)) return Fail(base::Text(err));
  }
  if (!site && std::none_of(ips.begin(), ips.end(), [](const IpList& l) { return l.code == "PRIVATE"; })) {
    IpList priv{"PRIVATE", {}};
    for (const std::string& c : proxy::PrivateRanges())
      if (!ParseCidr(c, priv.ranges)) return Fail("bad built-in range " + c);
    ips.push_back(std::move(priv));
  }
  std::string data = site ? proxy::geo::EncodeGeoSite(sites) : proxy::geo::EncodeGeoIp(ips);
  std::string tmp = std::string(argv[2]) + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out.write(data.data(), std::streamsize(data.size())) || !out.flush()) {
      std::remove(tmp.c_str());
      return Fail(tmp + ": write failed");
    }
  }
  if (std::rename(tmp.c_str(), argv[2]) != 0) return Fail(std::string(argv[2]) + ": rename failed");
  return 0;
}
