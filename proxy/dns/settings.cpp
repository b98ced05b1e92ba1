/*
 * Turns the JSON of the "dns" and "fakedns" sections into settings structs. Both section parsers
 * treat null as an absent section, stop at the first error, and reject unknown keys so that a
 * misspelt option does not pass unnoticed. Servers written as a string and servers written as an
 * object both end in ParseServerAddress, and the callers put the key path in front of its errors.
 */
#include "proxy/dns/settings.h"

#include "base/format.h"
#include "net/hostport.h"
#include "proxy/address.h"

namespace velkin::proxy::dns {

using base::Errorf;
using base::Json;

base::Result<ServerSettings> ParseServerAddress(const std::string& address) {
  ServerSettings s;
  s.address = address;
  if (address == "fakedns") {
    s.kind = ServerSettings::Fake;
    return s;
  }
  std::string rest = address;
  if (rest.rfind("https://", 0) == 0) {
    s.kind = ServerSettings::Https;
    s.url = address;
    rest = rest.substr(8);
    // Without a slash, find returns npos and substr keeps the whole rest.
    rest = rest.substr(0, rest.find('/'));
    // Must be set before the split below, so that a port in the URL still wins.
    s.port = 443;
  } else if (rest.rfind("udp://", 0) == 0) {
    rest = rest.substr(6);
  } else if (rest.find("://") != std::string::npos) {
    return Errorf("unsupported server %q", address);
  }
  // A failed split is not an error here: it is taken to mean that no port was given, and the text
  // is used as the host.
  if (auto hp = net::SplitHostPort(rest); hp.ok()) {
    if (hp->port == 0) return Errorf("bad port in %q", address);
    s.host = std::move(hp->host);
    s.port = hp->port;
  } else {
    // Brackets without a port, as in "[::1]", are removed so that the host is the bare address.
    if (!rest.empty() && rest.front() == '[' && rest.back() == ']') rest = rest.substr(1, rest.size() - 2);
    s.host = rest;
  }
  if (s.host.empty() || s.host.find_first_of(" /") != std::string::npos) return Errorf("bad server %q", address);
  return s;
}

namespace {

// Appends to out; null counts as an empty list. On an error out may already hold earlier items,
// which does no harm because the caller then drops the whole server.
base::Err StringList(const Json& j, const std::string& path, std::vector<std::string>& out) {
  if (j.is_null()) return nullptr;
  if (!j.is_array()) return Errorf("%s: want a list", path);
  for (size_t i = 0; i < j.size(); ++i) {
    if (!j[i].is_string()) return Errorf("%s[%d]: want string", path, i);
    out.push_back(j[i].get<std::string>());
  }
  return nullptr;
}

}  // namespace

base::Result<Settings> ParseSettings(const Json& dns) {
  Settings s;
  if (dns.is_null()) return s;
  if (!dns.is_object()) return base::New("dns: want an object");
  for (auto it = dns.begin(); it != dns.end(); ++it) {
    const std::string& key = it.key();
    const Json& v = it.value();
    if (key == "tag") {
      if (!v.is_string()) return base::New("dns.tag: want string");
      s.tag = v.get<std::string>();
    } else if (key == "queryStrategy") {
      if (!v.is_string()) return base::New("dns.queryStrategy: want string");
      s.queryStrategy = v.get<std::string>();
      // Checked here so that later code sees one of these three values; without the key the
      // default UseIP stays.
      if (s.queryStrategy != "UseIP" && s.queryStrategy != "UseIPv4" && s.queryStrategy != "UseIPv6")
        return Errorf("dns.queryStrategy: unsupported %q", s.queryStrategy);
    } else if (key == "servers") {
      if (!v.is_array()) return base::New("dns.servers: want a list");
      for (size_t i = 0; i < v.size(); ++i) {
        std::string path = base::Sprintf("dns.servers[%d]", i);
        const Json& e = v[i];
        if (e.is_string()) {
          auto srv = ParseServerAddress(e.get<std::string>());
          if (!srv.ok()) return Errorf("%s: %w", path, srv.error());
          s.servers.push_back(std::move(*srv));
          continue;
        }
        if (!e.is_object()) return Errorf("%s: want a string or an object", path);
        if (!e.contains("address") || !e["address"].is_string()) return Errorf("%s.address: missing", path);
        std::string addr = e["address"].get<std::string>();
        // Joins a separate port to the address so that one parser handles both forms. An address
        // with a colon is bracketed first: "::1" with 5353 becomes "[::1]:5353", whose last colon
        // is then clearly the port's.
        if (e.contains("port") && e["port"].is_number_unsigned() && addr.find("://") == std::string::npos)
          addr = (addr.find(':') != std::string::npos ? "[" + addr + "]" : addr) + ":" +
                 std::to_string(e["port"].get<unsigned>());
        auto srv = ParseServerAddress(addr);
        if (!srv.ok()) return Errorf("%s.address: %w", path, srv.error());
        for (auto m = e.begin(); m != e.end(); ++m) {
          const std::string& k = m.key();
          if (k == "address" || k == "port") continue;
          if (k == "domains") {
            if (base::Err err = StringList(m.value(), path + ".domains", srv->domains)) return err;
          } else if (k == "expectedIPs") {
            if (base::Err err = StringList(m.value(), path + ".expectedIPs", srv->expectedIPs)) return err;
          } else if (k == "skipFallback") {
            if (!m.value().is_boolean()) return Errorf("%s.skipFallback: want boolean", path);
            srv->skipFallback = m.value().get<bool>();
          } else {
            return Errorf("%s.%s: unsupported key", path, k);
          }
        }
        s.servers.push_back(std::move(*srv));
      }
    } else {
      return Errorf("dns.%s: unsupported key", key);
    }
  }
  return s;
}

base::Result<std::vector<FakeSettings>> ParseFakeSettings(const Json& fakedns) {
  std::vector<FakeSettings> out;
  if (fakedns.is_null()) return out;
  // A single object is wrapped into a list, so its errors also read "fakedns[0]...".
  Json list = fakedns.is_array() ? fakedns : Json::array({fakedns});
  for (size_t i = 0; i < list.size(); ++i) {
    std::string path = base::Sprintf("fakedns[%d]", i);
    const Json& e = list[i];
    if (!e.is_object()) return Errorf("%s: want an object", path);
    FakeSettings f;
    if (!e.contains("ipPool") || !e["ipPool"].is_string()) return Errorf("%s.ipPool: missing", path);
    f.ipPool = e["ipPool"].get<std::string>();
    // The range is tested in 64 bits before narrowing; otherwise 4294967296 would silently become
    // 0.
    if (!e.contains("poolSize") || !e["poolSize"].is_number_unsigned() || e["poolSize"].get<uint64_t>() > 0xffffffffu)
      return Errorf("%s.poolSize: want a positive integer", path);
    f.poolSize = e["poolSize"].get<uint32_t>();
    for (auto m = e.begin(); m != e.end(); ++m)
      if (m.key() != "ipPool" && m.key() != "poolSize") return Errorf("%s.%s: unsupported key", path, m.key());
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace velkin::proxy::dns
