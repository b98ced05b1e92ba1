/*
 * Turns the JSON configuration into typed structs and stops at the first error, whose text carries
 * the path of the offending value, such as "inbounds[0].port". ParseConfig parses the text and
 * ParseConfigJson walks the sections, calling one parse function per inbound, outbound or rule.
 * These share small readers that check type and range and leave the target alone when a key is
 * absent, so a default is whatever the target held before the call. Unknown keys are errors. Some
 * known keys are checked and then dropped, and "dns" and "fakedns" are passed on as raw JSON.
 */
#include "proxy/config.h"

#include <charconv>
#include <initializer_list>
#include <set>

#include "base/format.h"
#include "proxy/address.h"

namespace velkin::proxy {

using base::Errorf;
using base::JsonTypeName;

std::string_view LevelName(LogLevel l) {
  switch (l) {
    case LogLevel::Debug: return "debug";
    case LogLevel::Info: return "info";
    case LogLevel::Warning: return "warning";
    case LogLevel::Error: return "error";
    case LogLevel::None: return "none";
  }
  // Reached for a value outside the enum, which a cast can produce.
  return "none";
}

bool ValidInterfaceName(std::string_view n) {
  // Linux stores an interface name in 16 bytes including the terminating NUL, which leaves 15. It
  // also refuses "." and "..", because the names appear as directories in sysfs.
  if (n.empty() || n.size() > 15 || n == "." || n == "..") return false;
  for (char c : n)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.'))
      return false;
  return true;
}

namespace {

// The root has an empty path, so its keys print as "log" and not ".log". Deeper ones build up as
// in "inbounds[0].settings.udp".
std::string join(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}
std::string at(const std::string& path, size_t i) { return base::Sprintf("%s[%d]", path, i); }

Err typeErr(const std::string& path, std::string_view want, const Json& v) {
  return Errorf("%s: want %s, got %s", path, want, JsonTypeName(v));
}

// Fails on members outside `allowed`: a key the core does not know is a key it
// cannot honour (often a typo).
Err onlyKeys(const Json& obj, const std::string& path, std::initializer_list<std::string_view> allowed) {
  // An array would yield its indexes as keys here, so values read from the configuration go
  // through object() first.
  for (const auto& [k, v] : obj.items()) {
    bool ok = false;
    for (auto a : allowed) ok = ok || a == k;
    if (!ok) return Errorf("%s: unsupported key", join(path, k));
  }
  return nullptr;
}

// An explicit null counts as absent, so "tag": null equals leaving the tag out, and a required key
// set to null is reported as missing. The pointer refers into obj and is valid as long as obj is
// unchanged.
const Json* member(const Json& obj, std::string_view key) {
  auto it = obj.find(std::string(key));
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

Err object(const Json& v, const std::string& path) {
  return v.is_object() ? nullptr : typeErr(path, "object", v);
}

// An absent key leaves out untouched, so callers put the default there beforehand. "required"
// demands presence and not content: an empty string passes, and callers that need more test for it
// themselves.
Err str(const Json& obj, const std::string& path, std::string_view key, std::string& out, bool required = false) {
  const Json* v = member(obj, key);
  if (!v) return required ? Errorf("%s: missing", join(path, key)) : nullptr;
  if (!v->is_string()) return typeErr(join(path, key), "string", *v);
  out = v->get<std::string>();
  return nullptr;
}

Err boolean(const Json& obj, const std::string& path, std::string_view key, bool& out) {
  const Json* v = member(obj, key);
  if (!v) return nullptr;
  if (!v->is_boolean()) return typeErr(join(path, key), "boolean", *v);
  out = v->get<bool>();
  return nullptr;
}

// The result is narrowed to 32 bits, so max must not exceed 0xffffffff.
Err uinteger(const Json& obj, const std::string& path, std::string_view key, uint32_t& out, uint64_t max) {
  const Json* v = member(obj, key);
  if (!v) return nullptr;
  if (!v->is_number_integer()) return typeErr(join(path, key), "integer", *v);
  // The signed read catches negatives. A number above the int64 range turns negative in it and is
  // refused as well, so the unsigned read below sees a true value.
  if (v->get<int64_t>() < 0 || v->get<uint64_t>() > max)
    return Errorf("%s: %s out of range 0..%d", join(path, key), base::Dump(*v), max);
  out = uint32_t(v->get<uint64_t>());
  return nullptr;
}

Err strings(const Json& obj, const std::string& path, std::string_view key, std::vector<std::string>& out) {
  const Json* v = member(obj, key);
  if (!v) return nullptr;
  std::string p = join(path, key);
  if (!v->is_array()) return typeErr(p, "array of strings", *v);
  // A present key replaces the old contents, while an absent one keeps them. Callers that reuse a
  // vector for several keys have to clear it in between.
  out.clear();
  for (size_t i = 0; i < v->size(); i++) {
    if (!(*v)[i].is_string()) return typeErr(at(p, i), "string", (*v)[i]);
    out.push_back((*v)[i].get<std::string>());
  }
  return nullptr;
}

// A port given as a number or as its decimal text.
Err portValue(const Json& obj, const std::string& path, std::string_view key, uint16_t& out, bool required) {
  const Json* v = member(obj, key);
  std::string p = join(path, key);
  if (!v) return required ? Errorf("%s: missing", p) : nullptr;
  // 64 bits let "70000" parse and get the range error below instead of "bad port".
  uint64_t n = 0;
  if (v->is_number_integer()) {
    if (v->get<int64_t>() < 0) return Errorf("%s: port %d out of range", p, v->get<int64_t>());
    n = v->get<uint64_t>();
  } else if (v->is_string()) {
    const auto& s = v->get_ref<const std::string&>();
    // The whole text must be digits: "80x", " 80" and "-1" are all bad ports. Ports in rules are
    // read by ParsePorts, which does allow spaces.
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return Errorf("%s: bad port %q", p, s);
  } else {
    return typeErr(p, "port number", *v);
  }
  // Port 0 passes here; parseSocksClient refuses it on its own.
  if (n > 65535) return Errorf("%s: port %d out of range", p, n);
  out = uint16_t(n);
  return nullptr;
}

Err accounts(const Json& obj, const std::string& path, std::vector<Account>& out) {
  const Json* v = member(obj, "accounts");
  if (!v) return nullptr;
  std::string p = join(path, "accounts");
  if (!v->is_array()) return typeErr(p, "array", *v);
  for (size_t i = 0; i < v->size(); i++) {
    const Json& a = (*v)[i];
    std::string ap = at(p, i);
    if (Err e = object(a, ap)) return e;
    if (Err e = onlyKeys(a, ap, {"user", "pass"})) return e;
    Account acc;
    // Both keys must be present, though either may hold an empty string.
    if (Err e = str(a, ap, "user", acc.user, true)) return e;
    if (Err e = str(a, ap, "pass", acc.pass, true)) return e;
    out.push_back(std::move(acc));
  }
  return nullptr;
}

Err domainStrategy(const Json& obj, const std::string& path, DomainStrategy& out) {
  std::string s;
  if (Err e = str(obj, path, "domainStrategy", s)) return e;
  // Absent and empty both keep the earlier value. A freedom outbound calls this twice, for
  // "settings" and then for "sockopt", so the second must not reset what the first has set.
  if (s.empty()) return nullptr;
  if (s == "AsIs") out = DomainStrategy::AsIs;
  else if (s == "UseIP") out = DomainStrategy::UseIP;
  else if (s == "UseIPv4") out = DomainStrategy::UseIPv4;
  else if (s == "UseIPv6") out = DomainStrategy::UseIPv6;
  else return Errorf("%s: unknown value %q", join(path, "domainStrategy"), s);
  return nullptr;
}

Err networks(const Json& v, const std::string& path, uint8_t& out) {
  if (!v.is_string()) return typeErr(path, "string", v);
  // Starts from zero so that a default set by the caller is replaced and not added to: a preset of
  // both networks with "tcp" ends as kNetTcp alone.
  out = 0;
  std::string_view s = v.get_ref<const std::string&>();
  while (!s.empty()) {
    auto comma = s.find(',');
    std::string_view part = s.substr(0, comma);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    if (part == "tcp") out |= kNetTcp;
    else if (part == "udp") out |= kNetUdp;
    else return Errorf("%s: unknown network %q", path, part);
    // A trailing comma is accepted, since "tcp," leaves an empty rest that ends the loop. A lone
    // "," fails on its empty part as an unknown network.
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  if (out == 0) return Errorf("%s: empty", path);
  return nullptr;
}

// "gateway" entries: an address, optionally with its prefix length (without
// one, a /30 or /126 that leaves room for the inbound's second address).
std::optional<Prefix> gatewayAddress(std::string_view text) {
  auto slash = text.find('/');
  auto ip = IpAddr::Parse(text.substr(0, slash));
  if (!ip) return std::nullopt;
  Prefix g{ip->unmapped(), ip->unmapped().v6 ? 126 : 30};
  if (slash != std::string_view::npos) {
    auto range = Prefix::Parse(text);
    if (!range) return std::nullopt;
    g.bits = range->bits;
  }
  return g;
}

Err parseTun(const Json& st, const std::string& sp, InboundConfig::Tun& tun) {
  if (Err e = onlyKeys(st, sp, {"name", "mtu", "gateway", "dns", "autoSystemRoutingTable", "autoSystemWfpBlockLeak",
                                "autoOutboundsInterface"}))
    return e;
  if (Err e = str(st, sp, "name", tun.name)) return e;
  if (!tun.name.empty() && !ValidInterfaceName(tun.name)) return Errorf("%s: not an interface name: %q", join(sp, "name"), tun.name);
  // uinteger leaves this at 1500 when "mtu" is absent. The lower bound needs its own test because
  // uinteger checks just the upper one; values from 576 to 65535 pass.
  uint32_t mtu = 1500;
  if (Err e = uinteger(st, sp, "mtu", mtu, 65535)) return e;
  if (mtu < 576) return Errorf("%s: %d is below 576", join(sp, "mtu"), mtu);
  tun.mtu = int(mtu);
  std::vector<std::string> list;
  if (Err e = strings(st, sp, "gateway", list)) return e;
  for (size_t i = 0; i < list.size(); i++) {
    auto g = gatewayAddress(list[i]);
    if (!g) return Errorf("%s: not an address: %q", at(join(sp, "gateway"), i), list[i]);
    tun.gateway.push_back(*g);
  }
  // Without the clear, an absent "dns" would leave the gateway entries in the list and they would
  // be read as DNS servers.
  list.clear();
  if (Err e = strings(st, sp, "dns", list)) return e;
  for (size_t i = 0; i < list.size(); i++) {
    auto ip = IpAddr::Parse(list[i]);
    if (!ip) return Errorf("%s: not an IP address: %q", at(join(sp, "dns"), i), list[i]);
    tun.dns.push_back(ip->unmapped());
  }
  // Needed for the same reason: leftover DNS addresses have no prefix length and would fail as
  // routes.
  list.clear();
  if (Err e = strings(st, sp, "autoSystemRoutingTable", list)) return e;
  for (size_t i = 0; i < list.size(); i++) {
    auto r = Prefix::Parse(list[i]);
    if (!r) return Errorf("%s: not a CIDR range: %q", at(join(sp, "autoSystemRoutingTable"), i), list[i]);
    tun.routes.push_back(*r);
  }
  // Stored as given; just the type, a list of strings, is checked here.
  if (Err e = strings(st, sp, "autoSystemWfpBlockLeak", tun.wfpBlock)) return e;
  if (Err e = str(st, sp, "autoOutboundsInterface", tun.outboundsInterface)) return e;
  if (!tun.outboundsInterface.empty() && !ValidInterfaceName(tun.outboundsInterface))
    return Errorf("%s: not an interface name: %q", join(sp, "autoOutboundsInterface"), tun.outboundsInterface);
  return nullptr;
}

Err parseInbound(const Json& in, const std::string& p, InboundConfig& ib) {
  if (Err e = object(in, p)) return e;
  if (Err e = onlyKeys(in, p, {"tag", "protocol", "listen", "port", "settings", "sniffing"})) return e;
  if (Err e = str(in, p, "tag", ib.tag)) return e;
  if (Err e = str(in, p, "protocol", ib.protocol, true)) return e;
  if (Err e = str(in, p, "listen", ib.listen)) return e;
  // An empty or absent "listen" is allowed and stays empty. A host name is refused, since nothing
  // is looked up here.
  if (!ib.listen.empty() && !IpAddr::Parse(ib.listen)) return Errorf("%s: not an IP address: %q", join(p, "listen"), ib.listen);
  if (const Json* sn = member(in, "sniffing")) {
    std::string sp = join(p, "sniffing");
    if (Err e = object(*sn, sp)) return e;
    if (Err e = onlyKeys(*sn, sp, {"enabled", "destOverride", "routeOnly"})) return e;
    // Walks the members directly and not through member(), so a null here is a type error and not
    // an absent key. onlyKeys has already limited the names, which lets the last branch treat
    // whatever isn't "enabled" as "routeOnly".
    for (auto it = sn->begin(); it != sn->end(); ++it) {
      const std::string kp = join(sp, it.key());
      if (it.key() == "destOverride") {
        if (!it.value().is_array()) return Errorf("%s: want a list", kp);
        for (size_t i = 0; i < it.value().size(); ++i) {
          const Json& v = it.value()[i];
          // A value that isn't a string becomes an empty name, which fails the next test, and the
          // error then shows the original JSON.
          std::string name = v.is_string() ? v.get<std::string>() : "";
          if (name != "http" && name != "tls" && name != "quic" && name != "fakedns")
            return Errorf("%s[%d]: unsupported %s", kp, i, base::Dump(v));
          ib.sniffing.destOverride.push_back(name);
        }
      } else {
        if (!it.value().is_boolean()) return Errorf("%s: want boolean", kp);
        (it.key() == "enabled" ? ib.sniffing.enabled : ib.sniffing.routeOnly) = it.value().get<bool>();
      }
    }
  }
  // Missing settings are read as an empty object, so the same checks and defaults apply. It's
  // declared at this level because settings may point to it until the function returns.
  Json none = Json::object();
  const Json* settings = member(in, "settings");
  std::string sp = join(p, "settings");
  if (settings) {
    if (Err e = object(*settings, sp)) return e;
  } else {
    settings = &none;
  }
  if (ib.protocol == "socks") {
    // The port is read per protocol: socks and http can't do without one, while tun may leave it
    // out.
    if (Err e = portValue(in, p, "port", ib.port, true)) return e;
    if (Err e = onlyKeys(*settings, sp, {"auth", "accounts", "udp", "ip", "userLevel"})) return e;
    std::string auth = "noauth";
    if (Err e = str(*settings, sp, "auth", auth)) return e;
    if (auth == "password") ib.passwordAuth = true;
    else if (auth != "noauth") return Errorf("%s: unknown value %q", join(sp, "auth"), auth);
    if (Err e = accounts(*settings, sp, ib.accounts)) return e;
    // Tested after both keys are read, as it depends on the two together. Accounts given with
    // "noauth" are stored, but passwordAuth stays unchanged.
    if (ib.passwordAuth && ib.accounts.empty()) return Errorf("%s: missing (auth is \"password\")", join(sp, "accounts"));
    if (Err e = boolean(*settings, sp, "udp", ib.udp)) return e;
    // "ip" must be a string, but its value is dropped. "userLevel" is allowed and not read at all.
    std::string ip;
    if (Err e = str(*settings, sp, "ip", ip)) return e;
  } else if (ib.protocol == "http") {
    if (Err e = portValue(in, p, "port", ib.port, true)) return e;
    // "allowTransparent", "timeout" and "userLevel" are let through so that configurations with
    // them load, but nothing reads them.
    if (Err e = onlyKeys(*settings, sp, {"accounts", "allowTransparent", "timeout", "userLevel"})) return e;
    if (Err e = accounts(*settings, sp, ib.accounts)) return e;
  } else if (ib.protocol == "tun") {
    if (Err e = portValue(in, p, "port", ib.port, false)) return e;
    if (Err e = parseTun(*settings, sp, ib.tun)) return e;
  } else {
    return Errorf("%s: unsupported protocol %q", join(p, "protocol"), ib.protocol);
  }
  return nullptr;
}

Err parseSockopt(const Json& so, const std::string& op, OutboundConfig& ob) {
  if (Err e = object(so, op)) return e;
  if (Err e = onlyKeys(so, op, {"interface", "mark", "domainStrategy"})) return e;
  if (Err e = str(so, op, "interface", ob.interface)) return e;
  if (Err e = uinteger(so, op, "mark", ob.mark, 0xffffffffu)) return e;
  // "domainStrategy" is in the allowed list for all protocols, but just freedom takes it; the
  // others get the same message as for an unknown key. A value given here overrides the one from
  // the freedom settings, which were parsed earlier.
  if (ob.protocol == "freedom") {
    if (Err e = domainStrategy(so, op, ob.domainStrategy)) return e;
  } else if (member(so, "domainStrategy")) {
    return Errorf("%s: unsupported key", join(op, "domainStrategy"));
  }
  return nullptr;
}

// "tlsSettings" or "realitySettings" of a vless outbound.
Err parseSecurity(const Json& v, const std::string& p, bool reality, OutboundConfig::Vless& vl) {
  if (Err e = object(v, p)) return e;
  if (reality) {
    if (Err e = onlyKeys(v, p, {"serverName", "fingerprint", "publicKey", "shortId", "spiderX", "mldsa65Verify"}))
      return e;
    // The key must be present but isn't decoded here, so a malformed one passes this stage. The
    // same holds for the other texts of this block.
    if (Err e = str(v, p, "publicKey", vl.publicKey, true)) return e;
    if (Err e = str(v, p, "shortId", vl.shortId)) return e;
    if (Err e = str(v, p, "spiderX", vl.spiderX)) return e;
    if (Err e = str(v, p, "mldsa65Verify", vl.mldsa65Verify)) return e;
  } else if (Err e = onlyKeys(v, p, {"serverName", "fingerprint"})) {
    return e;
  }
  if (Err e = str(v, p, "serverName", vl.serverName)) return e;
  return str(v, p, "fingerprint", vl.fingerprint);
}

Err parseStreamSettings(const Json& out, const std::string& p, OutboundConfig& ob) {
  const Json* ss = member(out, "streamSettings");
  if (!ss) return nullptr;
  std::string sp = join(p, "streamSettings");
  if (Err e = object(*ss, sp)) return e;
  bool vless = ob.protocol == "vless";
  if (vless) {
    if (Err e = onlyKeys(*ss, sp, {"network", "security", "tlsSettings", "realitySettings", "sockopt"})) return e;
    std::string network;
    if (Err e = str(*ss, sp, "network", network)) return e;
    // "raw" and "tcp" are both accepted, as is leaving the key out. The name isn't stored, because
    // the choice makes no difference afterwards.
    if (!network.empty() && network != "raw" && network != "tcp")
      return Errorf("%s: unsupported network %q", join(sp, "network"), network);
    OutboundConfig::Vless& vl = ob.vless;
    if (Err e = str(*ss, sp, "security", vl.security)) return e;
    if (vl.security.empty()) vl.security = "none";
    if (vl.security != "none" && vl.security != "tls" && vl.security != "reality")
      return Errorf("%s: unsupported security %q", join(sp, "security"), vl.security);
    // Each block must agree with "security". With "tls", a "realitySettings" block is an error and
    // "tlsSettings" may be left out; with "reality", its block is required because it carries the
    // public key; with "none", neither may appear.
    for (const char* key : {"tlsSettings", "realitySettings"}) {
      bool reality = key[0] == 'r';
      const Json* v = member(*ss, key);
      if (!v) {
        if (reality && vl.security == "reality") return Errorf("%s: missing", join(sp, key));
        continue;
      }
      if (vl.security != (reality ? "reality" : "tls"))
        return Errorf("%s: given with security %q", join(sp, key), vl.security);
      if (Err e = parseSecurity(*v, join(sp, key), reality, vl)) return e;
    }
  } else if (Err e = onlyKeys(*ss, sp, {"sockopt"})) {
    return e;
  }
  // Comes last for all protocols; vless has its security settled by then, and the others can have
  // no other key here.
  if (const Json* so = member(*ss, "sockopt")) return parseSockopt(*so, join(sp, "sockopt"), ob);
  return nullptr;
}

// The flat form the engine writes: the server and its one user in "settings".
Err parseVlessClient(const Json& s, const std::string& sp, OutboundConfig& ob) {
  if (Err e = onlyKeys(s, sp, {"address", "port", "id", "flow", "encryption", "level"})) return e;
  if (Err e = str(s, sp, "address", ob.address, true)) return e;
  if (Err e = portValue(s, sp, "port", ob.port, true)) return e;
  if (Err e = str(s, sp, "id", ob.vless.id, true)) return e;
  if (Err e = str(s, sp, "flow", ob.vless.flow)) return e;
  if (Err e = str(s, sp, "encryption", ob.vless.encryption)) return e;
  if (ob.vless.encryption.empty()) ob.vless.encryption = "none";
  // The level is checked against 0..255 and dropped.
  uint32_t level = 0;
  return uinteger(s, sp, "level", level, 255);
}

Err parseFreedom(const Json& s, const std::string& sp, OutboundConfig& ob) {
  if (Err e = onlyKeys(s, sp, {"domainStrategy", "firewall", "userLevel"})) return e;
  if (Err e = domainStrategy(s, sp, ob.domainStrategy)) return e;
  const Json* fw = member(s, "firewall");
  if (!fw) return nullptr;
  std::string fp = join(sp, "firewall");
  if (!fw->is_array()) return typeErr(fp, "array", *fw);
  for (size_t i = 0; i < fw->size(); i++) {
    const Json& r = (*fw)[i];
    std::string rp = at(fp, i);
    if (Err e = object(r, rp)) return e;
    if (Err e = onlyKeys(r, rp, {"action", "network"})) return e;
    std::string action;
    if (Err e = str(r, rp, "action", action, true)) return e;
    if (action != "block") return Errorf("%s: unknown value %q", join(rp, "action"), action);
    // An entry without "network" blocks both. It's set anew for each entry, so one entry's
    // networks don't carry over to the next.
    uint8_t nets = kNetTcp | kNetUdp;
    if (const Json* n = member(r, "network")) {
      if (Err e = networks(*n, join(rp, "network"), nets)) return e;
    }
    // Entries add up: one that blocks tcp and another that blocks udp set both flags, and no entry
    // can clear a flag again.
    ob.blockTcp = ob.blockTcp || (nets & kNetTcp);
    ob.blockUdp = ob.blockUdp || (nets & kNetUdp);
  }
  return nullptr;
}

Err parseSocksClient(const Json& s, const std::string& sp, OutboundConfig& ob) {
  if (member(s, "servers")) {
    // The list form: one server with at most one user.
    if (Err e = onlyKeys(s, sp, {"servers"})) return e;
    // Indexing a const object needs the key to exist, which the test above ensures.
    const Json& list = s["servers"];
    std::string lp = join(sp, "servers");
    if (!list.is_array()) return typeErr(lp, "array", list);
    if (list.size() != 1) return Errorf("%s: exactly one server is supported, got %d", lp, list.size());
    const Json& srv = list[0];
    std::string p0 = at(lp, 0);
    if (Err e = object(srv, p0)) return e;
    if (Err e = onlyKeys(srv, p0, {"address", "port", "users"})) return e;
    if (Err e = str(srv, p0, "address", ob.address, true)) return e;
    if (Err e = portValue(srv, p0, "port", ob.port, true)) return e;
    if (const Json* users = member(srv, "users")) {
      std::string up = join(p0, "users");
      if (!users->is_array()) return typeErr(up, "array", *users);
      if (users->size() > 1) return Errorf("%s: at most one user is supported", up);
      // An empty list is the same as no "users" key: user and pass stay as they were. With an
      // entry, both keys are required.
      if (users->size() == 1) {
        const Json& u = (*users)[0];
        std::string u0 = at(up, 0);
        if (Err e = object(u, u0)) return e;
        if (Err e = onlyKeys(u, u0, {"user", "pass", "level"})) return e;
        if (Err e = str(u, u0, "user", ob.user, true)) return e;
        if (Err e = str(u, u0, "pass", ob.pass, true)) return e;
      }
    }
  } else {
    if (Err e = onlyKeys(s, sp, {"address", "port", "user", "pass"})) return e;
    if (Err e = str(s, sp, "address", ob.address, true)) return e;
    if (Err e = portValue(s, sp, "port", ob.port, true)) return e;
    if (Err e = str(s, sp, "user", ob.user)) return e;
    if (Err e = str(s, sp, "pass", ob.pass)) return e;
  }
  // These checks follow both forms, so the list form and the flat form obey the same limits.
  if (ob.address.empty()) return Errorf("%s: empty", join(sp, "address"));
  if (ob.port == 0) return Errorf("%s: port 0", join(sp, "port"));
  // SOCKS5 username/password authentication sends each length in a single byte, so 255 is the
  // longest it can carry.
  if (ob.user.size() > 255 || ob.pass.size() > 255) return Errorf("%s: user and pass are at most 255 bytes", sp);
  return nullptr;
}

Err parseRule(const Json& r, const std::string& p, RuleConfig& rule) {
  // Set first, so the rule keeps its position, such as "routing.rules[3]".
  rule.path = p;
  if (Err e = object(r, p)) return e;
  if (Err e = onlyKeys(r, p, {"type", "inboundTag", "domain", "domains", "ip", "port", "network", "process",
                              "source", "sourcePort", "outboundTag"}))
    return e;
  std::string type = "field";
  if (Err e = str(r, p, "type", type)) return e;
  if (type != "field") return Errorf("%s: unknown value %q", join(p, "type"), type);
  if (Err e = strings(r, p, "inboundTag", rule.inboundTag)) return e;
  if (Err e = strings(r, p, "domain", rule.domain)) return e;
  if (member(r, "domains")) {
    // A second vector is needed because strings() clears its target, which would lose the entries
    // of "domain". With both keys given, the lists are joined, "domain" first.
    std::vector<std::string> more;
    if (Err e = strings(r, p, "domains", more)) return e;
    rule.domain.insert(rule.domain.end(), more.begin(), more.end());
  }
  if (Err e = strings(r, p, "ip", rule.ip)) return e;
  if (Err e = strings(r, p, "source", rule.source)) return e;
  if (Err e = strings(r, p, "process", rule.process)) return e;
  if (const Json* v = member(r, "port")) {
    auto ports = ParsePorts(*v, join(p, "port"));
    if (!ports) return ports.error();
    rule.port = std::move(*ports);
  }
  if (const Json* v = member(r, "sourcePort")) {
    auto ports = ParsePorts(*v, join(p, "sourcePort"));
    if (!ports) return ports.error();
    rule.sourcePort = std::move(*ports);
  }
  if (const Json* v = member(r, "network")) {
    if (Err e = networks(*v, join(p, "network"), rule.network)) return e;
  }
  if (Err e = str(r, p, "outboundTag", rule.outboundTag, true)) return e;
  // str() accepts an empty string for a required key, so a rule without a target has to be caught
  // here.
  if (rule.outboundTag.empty()) return Errorf("%s: empty", join(p, "outboundTag"));
  return nullptr;
}

Err parsePolicy(const Json& v, const std::string& p, PolicyConfig& pol) {
  if (Err e = object(v, p)) return e;
  if (Err e = onlyKeys(v, p, {"levels", "system"})) return e;
  if (const Json* levels = member(v, "levels")) {
    std::string lp = join(p, "levels");
    if (Err e = object(*levels, lp)) return e;
    for (const auto& [k, lv] : levels->items()) {
      std::string kp = join(lp, k);
      if (Err e = object(lv, kp)) return e;
      if (Err e = onlyKeys(lv, kp, {"handshake", "connIdle", "uplinkOnly", "downlinkOnly", "bufferSize",
                                    "statsUserUplink", "statsUserDownlink"}))
        return e;
      // Every connection runs at level 0; other levels are checked but unused.
      PolicyConfig tmp = pol;
      // Writes for level "0" go to the real policy, those for other levels to a copy that is
      // thrown away. "8": {"connIdle": 30} changes nothing, but a value of 90000 there is still an
      // error, being above 86400.
      PolicyConfig& dst = k == "0" ? pol : tmp;
      constexpr uint64_t kDay = 86400;
      if (Err e = uinteger(lv, kp, "handshake", dst.handshakeSec, kDay)) return e;
      if (Err e = uinteger(lv, kp, "connIdle", dst.connIdleSec, kDay)) return e;
      if (Err e = uinteger(lv, kp, "uplinkOnly", dst.uplinkOnlySec, kDay)) return e;
      if (Err e = uinteger(lv, kp, "downlinkOnly", dst.downlinkOnlySec, kDay)) return e;
      // The buffer size and the per-user counters are checked for type and range, then dropped.
      uint32_t ignored = 0;
      if (Err e = uinteger(lv, kp, "bufferSize", ignored, 1u << 20)) return e;
      bool ignoredFlag = false;
      if (Err e = boolean(lv, kp, "statsUserUplink", ignoredFlag)) return e;
      if (Err e = boolean(lv, kp, "statsUserDownlink", ignoredFlag)) return e;
    }
  }
  if (const Json* sys = member(v, "system")) {
    std::string sp = join(p, "system");
    if (Err e = object(*sys, sp)) return e;
    if (Err e = onlyKeys(*sys, sp, {"statsOutboundUplink", "statsOutboundDownlink", "statsInboundUplink",
                                    "statsInboundDownlink"}))
      return e;
    if (Err e = boolean(*sys, sp, "statsOutboundUplink", pol.statsOutboundUplink)) return e;
    if (Err e = boolean(*sys, sp, "statsOutboundDownlink", pol.statsOutboundDownlink)) return e;
    // The outbound counters are kept, while the inbound ones are merely checked to be booleans.
    bool ignored = false;
    if (Err e = boolean(*sys, sp, "statsInboundUplink", ignored)) return e;
    if (Err e = boolean(*sys, sp, "statsInboundDownlink", ignored)) return e;
  }
  return nullptr;
}

Err parseLog(const Json& v, const std::string& p, LogConfig& log) {
  if (Err e = object(v, p)) return e;
  if (Err e = onlyKeys(v, p, {"loglevel", "access", "error", "dnsLog"})) return e;
  std::string level;
  if (Err e = str(v, p, "loglevel", level)) return e;
  if (level.empty() || level == "warning") log.level = LogLevel::Warning;
  else if (level == "debug") log.level = LogLevel::Debug;
  else if (level == "info") log.level = LogLevel::Info;
  else if (level == "error") log.level = LogLevel::Error;
  else if (level == "none") log.level = LogLevel::None;
  else return Errorf("%s: unknown value %q", join(p, "loglevel"), level);
  std::string access;
  if (Err e = str(v, p, "access", access)) return e;
  // Access lines go to the log hook; a file path other than "none" turns them on.
  log.access = !access.empty() && access != "none";
  // "error" and "dnsLog" are checked for their type, and their values have no effect on the
  // result.
  std::string errorFile;
  if (Err e = str(v, p, "error", errorFile)) return e;
  bool dnsLog = false;
  if (Err e = boolean(v, p, "dnsLog", dnsLog)) return e;
  return nullptr;
}

}  // namespace

// Takes a number or a list such as "53, 1000-2000", which gives {53, 53} and {1000, 2000}. The
// ranges keep their order and are neither sorted nor merged, so duplicates and overlaps stay.
// Unlike portValue, it refuses port 0.
Result<std::vector<PortRange>> ParsePorts(const Json& v, const std::string& path) {
  std::vector<PortRange> out;
  if (v.is_number_integer()) {
    int64_t n = v.get<int64_t>();
    // The message prints the original JSON, because a number beyond int64 would already be changed
    // in n.
    if (n < 1 || n > 65535) return Errorf("%s: port %s out of range", path, base::Dump(v));
    out.push_back({uint16_t(n), uint16_t(n)});
    return out;
  }
  if (!v.is_string()) return typeErr(path, "port text", v);
  std::string_view s = v.get_ref<const std::string&>();
  // Trims spaces, then requires that the rest is one whole number in 1..65535. It runs on each
  // side of the dash, so "80 - 90" works.
  auto num = [](std::string_view t, unsigned& n) {
    while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
    while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    return !t.empty() && ec == std::errc() && end == t.data() + t.size() && n >= 1 && n <= 65535;
  };
  std::string_view rest = s;
  // The body runs at least once, so empty text fails on its empty part instead of giving an empty
  // list. A trailing comma fails the same way: "80," leaves "" as a second part.
  while (true) {
    auto comma = rest.find(',');
    std::string_view part = rest.substr(0, comma);
    auto dash = part.find('-');
    unsigned lo = 0, hi = 0;
    // A single port becomes a range of one, with hi copied from lo. The split is at the first
    // dash, so "1-2-3" fails when "2-3" is read as a number.
    bool ok = dash == std::string_view::npos ? (num(part, lo) && (hi = lo, true))
                                              : num(part.substr(0, dash), lo) && num(part.substr(dash + 1), hi);
    // A reversed range such as "90-80" is an error and isn't swapped.
    if (!ok || hi < lo) return Errorf("%s: bad port %q", path, part);
    out.push_back({uint16_t(lo), uint16_t(hi)});
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

Result<OutboundConfig> ParseOutbound(const Json& out, const std::string& p) {
  OutboundConfig ob;
  if (Err e = object(out, p)) return e;
  if (Err e = onlyKeys(out, p, {"tag", "protocol", "settings", "streamSettings"})) return e;
  if (Err e = str(out, p, "tag", ob.tag)) return e;
  if (Err e = str(out, p, "protocol", ob.protocol, true)) return e;
  std::string sp = join(p, "settings");
  if (const Json* s = member(out, "settings")) {
    if (Err e = object(*s, sp)) return e;
    // The copy keeps the raw settings with the result, so they don't depend on the lifetime of the
    // input JSON.
    ob.settings = *s;
  }
  const Json& s = ob.settings;
  if (ob.protocol == "freedom") {
    if (Err e = parseFreedom(s, sp, ob)) return e;
  } else if (ob.protocol == "blackhole") {
    // "response" is let through without being read.
    if (Err e = onlyKeys(s, sp, {"response"})) return e;
  } else if (ob.protocol == "socks") {
    if (Err e = parseSocksClient(s, sp, ob)) return e;
  } else if (ob.protocol == "dns") {
    // Answered by the core's DNS; its settings belong to it.
    if (Err e = onlyKeys(s, sp, {"network", "address", "port", "nonIPQuery"})) return e;
  } else if (ob.protocol == "vless") {
    if (Err e = parseVlessClient(s, sp, ob)) return e;
  } else {
    return Errorf("%s: unsupported protocol %q", join(p, "protocol"), ob.protocol);
  }
  // Must follow the protocol settings: it branches on ob.protocol, and the "domainStrategy" of
  // "sockopt" has to be written after the one from "settings" to win over it.
  if (Err e = parseStreamSettings(out, p, ob)) return e;
  return ob;
}

Result<Config> ParseConfig(std::string_view text) {
  auto root = base::ParseJson(text);
  // Adds the prefix to syntax errors; those from ParseConfigJson already carry a path of their
  // own.
  if (!root) return Errorf("config: %w", root.error());
  return ParseConfigJson(*root);
}

Result<Config> ParseConfigJson(const Json& root) {
  Config cfg;
  if (Err e = object(root, "config")) return e;
  // The empty path makes an unknown top-level key print by its bare name.
  if (Err e = onlyKeys(root, "", {"log", "inbounds", "outbounds", "routing", "dns", "fakedns", "policy", "stats"}))
    return e;
  if (const Json* v = member(root, "log")) {
    if (Err e = parseLog(*v, "log", cfg.log)) return e;
  }
  std::set<std::string> tags;
  if (const Json* v = member(root, "inbounds")) {
    if (!v->is_array()) return typeErr("inbounds", "array", *v);
    for (size_t i = 0; i < v->size(); i++) {
      InboundConfig ib;
      std::string p = at("inbounds", i);
      if (Err e = parseInbound((*v)[i], p, ib)) return e;
      // insert() reports whether the tag was new. Untagged entries skip the test, so there may be
      // several of them.
      if (!ib.tag.empty() && !tags.insert(ib.tag).second) return Errorf("%s: duplicate tag %q", join(p, "tag"), ib.tag);
      cfg.inbounds.push_back(std::move(ib));
    }
  }
  // Inbound and outbound tags are separate name spaces: "a" may appear once in each.
  tags.clear();
  const Json* outs = member(root, "outbounds");
  // The key is required, but an empty array passes. "inbounds" may be left out altogether.
  if (!outs) return Errorf("outbounds: missing");
  if (!outs->is_array()) return typeErr("outbounds", "array", *outs);
  for (size_t i = 0; i < outs->size(); i++) {
    std::string p = at("outbounds", i);
    auto ob = ParseOutbound((*outs)[i], p);
    if (!ob) return ob.error();
    if (!ob->tag.empty() && !tags.insert(ob->tag).second) return Errorf("%s: duplicate tag %q", join(p, "tag"), ob->tag);
    cfg.outbounds.push_back(std::move(*ob));
  }
  if (const Json* v = member(root, "routing")) {
    if (Err e = object(*v, "routing")) return e;
    // "domainMatcher" is allowed but not read, so its value isn't checked either.
    if (Err e = onlyKeys(*v, "routing", {"domainStrategy", "rules", "domainMatcher"})) return e;
    std::string strategy;
    if (Err e = str(*v, "routing", "domainStrategy", strategy)) return e;
    if (strategy.empty() || strategy == "AsIs") cfg.routing.strategy = RouteStrategy::AsIs;
    else if (strategy == "IPIfNonMatch") cfg.routing.strategy = RouteStrategy::IPIfNonMatch;
    else if (strategy == "IPOnDemand") cfg.routing.strategy = RouteStrategy::IPOnDemand;
    else return Errorf("routing.domainStrategy: unknown value %q", strategy);
    if (const Json* rules = member(*v, "rules")) {
      if (!rules->is_array()) return typeErr("routing.rules", "array", *rules);
      for (size_t i = 0; i < rules->size(); i++) {
        RuleConfig rule;
        if (Err e = parseRule((*rules)[i], at("routing.rules", i), rule)) return e;
        // Rules are stored in the order in which they are written.
        cfg.routing.rules.push_back(std::move(rule));
      }
    }
  }
  if (const Json* v = member(root, "policy")) {
    if (Err e = parsePolicy(*v, "policy", cfg.policy)) return e;
  }
  // Its mere presence counts: "stats": {} turns them on, while null or no key leaves cfg.stats as
  // it was.
  if (const Json* v = member(root, "stats")) {
    if (Err e = object(*v, "stats")) return e;
    cfg.stats = true;
  }
  if (const Json* v = member(root, "dns")) {
    if (Err e = object(*v, "dns")) return e;
    // Stored unparsed, so mistakes inside the section aren't noticed here.
    cfg.dns = *v;
  }
  if (const Json* v = member(root, "fakedns")) {
    // Both a single object and a list are accepted, and the shape is kept, so whoever reads it has
    // to handle both.
    if (!v->is_array() && !v->is_object()) return typeErr("fakedns", "array or object", *v);
    cfg.fakedns = *v;
  }
  return cfg;
}

}  // namespace velkin::proxy
