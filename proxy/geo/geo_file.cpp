/*
 * Turns geosite.dat and geoip.dat into lookup tables of routing strings, and writes the same
 * layout back. A shared decoder walks the outer entries and hands each repeated item to a small
 * function for domains or for address ranges; errors pick up the entry and item position on the
 * way down. Load reads both files, decodes those that exist and passes the lists to FromLists,
 * which lowercases the codes and converts the items to text. The maps are filled once there, and
 * lookups only read them, lowercasing the requested name to match.
 */
#include "proxy/geo/geo_file.h"

#include <cctype>
#include <fstream>
#include <iterator>

#include "base/format.h"
#include "proxy/address.h"
#include "proxy/geo/protowire.h"

namespace velkin::proxy::geo {
namespace {

using base::Errorf;

// 512 MiB; ReadFile compares the file size with it before allocating the buffer.
constexpr size_t kMaxFile = size_t(512) << 20;

std::string Lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values, which a plain char can hold for bytes from 0x80
  // up, hence the cast.
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Calls `fn(field)` for every field of `data`; stops at the first error or at a false from fn.
template <class Fn>
base::Err EachField(std::span<const uint8_t> data, const char* what, Fn&& fn) {
  pb::Reader r(data);
  pb::Field f;
  // Input that ends exactly between two fields is a normal end, so empty data gives no fields and
  // no error.
  while (!r.done()) {
    // The offset is where the reader stopped, which may lie inside the broken field and counts
    // from the start of this nested message, not of the file.
    if (!r.next(f)) return Errorf("%s at byte %d: %s", what, r.offset(), r.error());
    if (base::Err e = fn(f)) return e;
  }
  return nullptr;
}

// A known field number with another wire type is an error, unlike an unknown number, which the
// callers skip.
base::Err WantBytes(const pb::Field& f, const char* what) {
  if (f.type != pb::Bytes) return Errorf("%s: field %d has the wrong wire type", what, f.number);
  return nullptr;
}

}  // namespace

namespace {

// Both files are a list of entries (field 1), each with a country code (field 1)
// and repeated items (field 2). `decodeItem(bytes, where, list)` decodes one item
// into the list; `items(list)` is the list's item vector.
template <class List, class Items, class DecodeItem>
base::Result<std::vector<List>> DecodeCodedLists(std::span<const uint8_t> data, const char* kind,
                                                 const char* itemName, Items items, DecodeItem decodeItem) {
  std::vector<List> out;
  base::Err err = EachField(data, kind, [&](const pb::Field& top) -> base::Err {
    if (top.number != 1) return nullptr;
    // Entries count from 0, so the third one reports itself as "geosite entry 2".
    std::string where = base::Sprintf("%s entry %d", kind, out.size());
    if (base::Err e = WantBytes(top, where.c_str())) return e;
    List list;
    base::Err e = EachField(top.bytes, where.c_str(), [&](const pb::Field& f) -> base::Err {
      if (f.number != 1 && f.number != 2) return nullptr;
      if (base::Err e2 = WantBytes(f, where.c_str())) return e2;
      if (f.number == 1) {
        // A repeated code replaces the earlier one. The code may also come after the items, which
        // is why it is checked only once the whole entry has been read.
        list.code = std::string(f.text());
        return nullptr;
      }
      // The size before the item is added is its index, giving for example "geoip entry 0 cidr 5".
      std::string itemWhere = base::Sprintf("%s %s %d", where, itemName, items(list).size());
      return decodeItem(f.bytes, itemWhere, list);
    });
    if (e) return e;
    if (list.code.empty()) return Errorf("%s: no country code", where);
    out.push_back(std::move(list));
    return nullptr;
  });
  if (err) return err;
  return out;
}

}  // namespace

base::Result<std::vector<SiteList>> DecodeGeoSite(std::span<const uint8_t> data) {
  return DecodeCodedLists<SiteList>(
      data, "geosite", "domain", [](SiteList& l) -> auto& { return l.domains; },
      [](std::span<const uint8_t> bytes, const std::string& where, SiteList& list) -> base::Err {
        SiteDomain d;
        base::Err e = EachField(bytes, where.c_str(), [&](const pb::Field& g) -> base::Err {
          if (g.number == 1) {
            // The range is checked before the cast, so only the four declared enum values can
            // reach RoutingEntry.
            if (g.type != pb::Varint || g.varint > 3) return Errorf("%s: bad type", where);
            d.type = SiteDomain::Type(g.varint);
          } else if (g.number == 2) {
            if (base::Err e2 = WantBytes(g, where.c_str())) return e2;
            d.value = std::string(g.text());
          }
          return nullptr;
        });
        if (e) return e;
        // Checked after the loop because the fields can come in any order. An absent type leaves
        // the domain Plain.
        if (d.value.empty()) return Errorf("%s: empty value", where);
        list.domains.push_back(std::move(d));
        return nullptr;
      });
}

base::Result<std::vector<IpList>> DecodeGeoIp(std::span<const uint8_t> data) {
  return DecodeCodedLists<IpList>(
      data, "geoip", "cidr", [](IpList& l) -> auto& { return l.ranges; },
      [](std::span<const uint8_t> bytes, const std::string& where, IpList& list) -> base::Err {
        IpRange r;
        base::Err e = EachField(bytes, where.c_str(), [&](const pb::Field& g) -> base::Err {
          if (g.number == 1) {
            if (base::Err e2 = WantBytes(g, where.c_str())) return e2;
            r.ip = std::string(g.text());
          } else if (g.number == 2) {
            if (g.type != pb::Varint) return Errorf("%s: prefix has the wrong wire type", where);
            // A plain cast would turn 2^32 + 8 into 8 and accept it. Clamping to 255 keeps it
            // above 128, the longest valid prefix, so the check below refuses it.
            r.prefix = g.varint > 255 ? 255 : uint32_t(g.varint);
          }
          return nullptr;
        });
        if (e) return e;
        // The address length decides the family and must be known before the prefix can be judged:
        // 4 bytes allow up to 32 bits, 16 bytes up to 128.
        if (r.ip.size() != 4 && r.ip.size() != 16) return Errorf("%s: address of %d bytes", where, r.ip.size());
        if (r.prefix > r.ip.size() * 8) return Errorf("%s: prefix %d too long", where, r.prefix);
        list.ranges.push_back(std::move(r));
        return nullptr;
      });
}

// Messages are built from the inside out, since a length-delimited field needs the size of its
// content first.
std::string EncodeGeoSite(const std::vector<SiteList>& lists) {
  std::string out;
  for (const SiteList& l : lists) {
    std::string site;
    pb::PutBytesField(site, 1, l.code);
    for (const SiteDomain& d : l.domains) {
      std::string dom;
      // Plain is 0, the protobuf default, so it is left out and the decoder's initial value
      // restores it.
      if (d.type != SiteDomain::Plain) pb::PutVarintField(dom, 1, d.type);
      pb::PutBytesField(dom, 2, d.value);
      pb::PutBytesField(site, 2, dom);
    }
    pb::PutBytesField(out, 1, site);
  }
  return out;
}

std::string EncodeGeoIp(const std::vector<IpList>& lists) {
  std::string out;
  for (const IpList& l : lists) {
    std::string entry;
    pb::PutBytesField(entry, 1, l.code);
    for (const IpRange& r : l.ranges) {
      std::string c;
      pb::PutBytesField(c, 1, r.ip);
      // As with the domain type, a prefix of 0 is omitted and read back as the default.
      if (r.prefix) pb::PutVarintField(c, 2, r.prefix);
      pb::PutBytesField(entry, 2, c);
    }
    pb::PutBytesField(out, 1, entry);
  }
  return out;
}

std::string RoutingEntry(const SiteDomain& d) {
  std::string v = Lower(d.value);
  switch (d.type) {
    case SiteDomain::Plain: return "keyword:" + v;
    case SiteDomain::RootDomain: return "domain:" + v;
    case SiteDomain::Full: return "full:" + v;
    case SiteDomain::Regex: return "";
  }
  return "";
}

std::string CidrText(const IpRange& r) {
  IpAddr a;
  if (r.ip.size() == 4) {
    a.v6 = false;
  } else if (r.ip.size() == 16) {
    a.v6 = true;
  } else {
    return "";
  }
  // FromLists also takes ranges that never passed the decoder, so the limits are checked here
  // again.
  if (r.prefix > r.ip.size() * 8) return "";
  for (size_t i = 0; i < r.ip.size(); ++i) a.bytes[i] = uint8_t(r.ip[i]);
  return a.String() + "/" + std::to_string(r.prefix);
}

std::shared_ptr<DatGeoData> DatGeoData::FromLists(std::vector<SiteList> sites, std::vector<IpList> ips) {
  auto g = std::make_shared<DatGeoData>();
  g->haveSites_ = true;
  g->haveIps_ = true;
  for (const SiteList& l : sites) {
    // Codes that differ only in case share one key and their items are joined. The key is created
    // even if no item converts, so a list of nothing but Regex is found and empty, not unknown.
    auto& v = g->sites_[Lower(l.code)];
    for (const SiteDomain& d : l.domains)
      if (std::string e = RoutingEntry(d); !e.empty()) v.push_back(std::move(e));
  }
  for (const IpList& l : ips) {
    auto& v = g->ips_[Lower(l.code)];
    for (const IpRange& r : l.ranges)
      if (std::string c = CidrText(r); !c.empty()) v.push_back(std::move(c));
  }
  return g;
}

namespace {

// Reads a whole file; `missing` is set when it does not exist.
base::Result<std::string> ReadFile(const std::string& path, bool& missing) {
  missing = false;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    missing = true;
    return std::string();
  }
  in.seekg(0, std::ios::end);
  std::streamoff size = in.tellg();
  // tellg gives -1 on failure; testing for a negative size first keeps the cast from making it a
  // huge number.
  if (size < 0 || size_t(size) > kMaxFile) return Errorf("%s: too large or unreadable", path);
  in.seekg(0);
  std::string data(size_t(size), '\0');
  if (!in.read(data.data(), size)) return Errorf("%s: read failed", path);
  return data;
}

// The span only borrows the string, which must outlive the decoding. The decoded lists hold copies
// and do not depend on it afterwards.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

base::Result<std::shared_ptr<DatGeoData>> DatGeoData::Load(const std::string& dir) {
  std::string sitePath = dir + "/geosite.dat", ipPath = dir + "/geoip.dat";
  bool siteMissing, ipMissing;
  auto siteData = ReadFile(sitePath, siteMissing);
  if (!siteData.ok()) return siteData.error();
  auto ipData = ReadFile(ipPath, ipMissing);
  if (!ipData.ok()) return ipData.error();
  std::vector<SiteList> sites;
  std::vector<IpList> ips;
  if (!siteMissing) {
    auto s = DecodeGeoSite(Bytes(*siteData));
    if (!s.ok()) return Errorf("%s: %w", sitePath, s.error());
    sites = std::move(*s);
  }
  if (!ipMissing) {
    auto i = DecodeGeoIp(Bytes(*ipData));
    if (!i.ok()) return Errorf("%s: %w", ipPath, i.error());
    ips = std::move(*i);
  }
  auto g = FromLists(std::move(sites), std::move(ips));
  // FromLists marks both kinds as present, so this must come after it. Otherwise a missing file
  // would be reported as "no list" rather than "not found".
  g->haveSites_ = !siteMissing;
  g->haveIps_ = !ipMissing;
  g->siteSource_ = sitePath;
  g->ipSource_ = ipPath;
  return g;
}

base::Result<std::vector<std::string>> DatGeoData::sites(std::string_view name) const {
  if (!haveSites_) return Errorf("%s not found", siteSource_);
  auto it = sites_.find(Lower(name));
  if (it == sites_.end()) return Errorf("no list %q in %s", name, siteSource_);
  return it->second;
}

base::Result<std::vector<std::string>> DatGeoData::ips(std::string_view name) const {
  if (!haveIps_) return Errorf("%s not found", ipSource_);
  auto it = ips_.find(Lower(name));
  if (it == ips_.end()) {
    // Reached only when the file has no list of that name, so a "private" list in geoip.dat takes
    // precedence over the built-in ranges.
    if (Lower(name) == "private") return PrivateRanges();
    return Errorf("no list %q in %s", name, ipSource_);
  }
  return it->second;
}

}  // namespace velkin::proxy::geo
