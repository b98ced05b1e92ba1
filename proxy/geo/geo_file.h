// geosite.dat and geoip.dat: protocol-buffer lists of named domain lists and
// named address lists, in the layout of the widely used community files.
//
//   GeoSiteList { repeated GeoSite entry = 1; }
//   GeoSite     { string country_code = 1; repeated Domain domain = 2; }
//   Domain      { Type type = 1; string value = 2; ... }   Type: Plain 0, Regex 1, RootDomain 2, Full 3
//   GeoIPList   { repeated GeoIP entry = 1; }
//   GeoIP       { string country_code = 1; repeated CIDR cidr = 2; ... }
//   CIDR        { bytes ip = 1; uint32 prefix = 2; }
//
// Fields this reader does not use (domain attributes, reverse_match) are skipped.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "proxy/geo.h"

namespace velkin::proxy::geo {

struct SiteDomain {
  enum Type : uint8_t { Plain = 0, Regex = 1, RootDomain = 2, Full = 3 };
  Type type = Plain;
  std::string value;
};

struct SiteList {
  std::string code;
  std::vector<SiteDomain> domains;
};

struct IpRange {
  std::string ip;  // 4 or 16 bytes, network order
  uint32_t prefix = 0;
};

struct IpList {
  std::string code;
  std::vector<IpRange> ranges;
};

// Decoding checks every field: a damaged file is an error naming the entry, never a crash.
base::Result<std::vector<SiteList>> DecodeGeoSite(std::span<const uint8_t> data);
base::Result<std::vector<IpList>> DecodeGeoIp(std::span<const uint8_t> data);
std::string EncodeGeoSite(const std::vector<SiteList>& lists);
std::string EncodeGeoIp(const std::vector<IpList>& lists);

// A domain as a routing entry: "keyword:", "domain:", "full:"; empty for Regex,
// which routing does not match.
std::string RoutingEntry(const SiteDomain& d);
// "10.0.0.0/8", "2001:db8::/32"; empty when the range is malformed.
std::string CidrText(const IpRange& r);

// The lists of geosite.dat and geoip.dat in one folder, read once. Names are
// matched without regard to case ("cn" finds "CN").
class DatGeoData : public GeoData {
 public:
  // Reads `<dir>/geosite.dat` and `<dir>/geoip.dat`. A file that is missing
  // leaves its kind empty (its names then fail); a damaged one is an error.
  static base::Result<std::shared_ptr<DatGeoData>> Load(const std::string& dir);
  static std::shared_ptr<DatGeoData> FromLists(std::vector<SiteList> sites, std::vector<IpList> ips);

  base::Result<std::vector<std::string>> sites(std::string_view name) const override;
  base::Result<std::vector<std::string>> ips(std::string_view name) const override;

 private:
  std::unordered_map<std::string, std::vector<std::string>> sites_;
  std::unordered_map<std::string, std::vector<std::string>> ips_;
  std::string siteSource_ = "geosite.dat", ipSource_ = "geoip.dat";
  bool haveSites_ = false, haveIps_ = false;
};

}  // namespace velkin::proxy::geo
