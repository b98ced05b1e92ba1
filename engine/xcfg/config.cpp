#include "engine/xcfg/config.h"

#include <algorithm>
#include <charconv>
#include <exception>

#include "base/format.h"
#include "engine/xcfg/addr.h"
#include "net/hostport.h"

namespace velkin::xcfg {

namespace {

constexpr const char* kDefaultRemoteDNSAddr = "https://1.1.1.1/dns-query";
constexpr int kDefaultMTU = 1500;
constexpr int kMinMTU = 1280;
constexpr int kMaxMTU = 9000;

Object strings(const std::vector<std::string>& v) {
  Object arr = Object::array();
  for (const auto& s : v) arr.push_back(s);
  return arr;
}

Object fieldRule(Object match, std::string_view outbound) {
  match["type"] = "field";
  match["outboundTag"] = std::string(outbound);
  return match;
}

// Decimal digits only, no sign, no spaces; nullopt when out of range.
std::optional<int> decimal(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

Object sniffing(const Settings& s) {
  Object sn;
  sn["enabled"] = true;
  if (s.FakeDNS) {
    sn["destOverride"] = {"http", "tls", "quic", "fakedns"};
    sn["routeOnly"] = false;
  } else {
    sn["destOverride"] = {"http", "tls", "quic"};
    sn["routeOnly"] = true;
  }
  return sn;
}

Object tunInbound(const Settings& s, const Object& sniff) {
  Object st;
  st["name"] = s.TunName;
  st["mtu"] = s.MTU == 0 ? kDefaultMTU : std::clamp(s.MTU, kMinMTU, kMaxMTU);
  if (!s.TunGateway.empty()) st["gateway"] = strings(s.TunGateway);
  if (!s.TunDNS.empty()) st["dns"] = strings(s.TunDNS);
  if (s.TunAutoRoute) {
    Object routes = Object::array();
    // IPv6 is routed in whether or not it is allowed: with it off, the block rule
    // for "::/0" drops it inside, where otherwise it would leave past the tunnel.
    routes.push_back("0.0.0.0/0");
    routes.push_back("::/0");
    for (const auto& r : s.TunExtraRoutes) routes.push_back(r);
    st["autoSystemRoutingTable"] = std::move(routes);
    if (!s.TunWfpBlock.empty()) st["autoSystemWfpBlockLeak"] = strings(s.TunWfpBlock);
    if (!s.BindInterface.empty()) st["autoOutboundsInterface"] = s.BindInterface;
  }
  Object in;
  in["tag"] = kTagTunIn;
  in["protocol"] = "tun";
  in["port"] = 0;
  in["sniffing"] = sniff;
  in["settings"] = std::move(st);
  return in;
}

// The SOCKS and HTTP inbounds of the local proxies.
void addLocalInbounds(Object& inbounds, const Settings& s, int socksPort, int httpPort, const Object& sniff) {
  const char* listen = s.ShareLAN ? "0.0.0.0" : "127.0.0.1";
  Object accounts;
  if (!s.ProxyUser.empty()) accounts = Object::array({{{"user", s.ProxyUser}, {"pass", s.ProxyPass}}});

  Object socks;
  socks["tag"] = kTagSocksIn;
  socks["protocol"] = "socks";
  socks["listen"] = listen;
  socks["port"] = socksPort;
  socks["sniffing"] = sniff;
  socks["settings"]["udp"] = true;
  if (accounts.is_null()) {
    socks["settings"]["auth"] = "noauth";
  } else {
    socks["settings"]["auth"] = "password";
    socks["settings"]["accounts"] = accounts;
  }
  inbounds.push_back(std::move(socks));

  Object http;
  http["tag"] = kTagHTTPIn;
  http["protocol"] = "http";
  http["listen"] = listen;
  http["port"] = httpPort;
  http["sniffing"] = sniff;
  http["settings"] = Object::object();
  if (!accounts.is_null()) http["settings"]["accounts"] = accounts;
  inbounds.push_back(std::move(http));
}

Object directOutbound(const Settings& s) {
  Object sockopt;
  sockopt["domainStrategy"] = s.IPv6 ? "UseIP" : "UseIPv4";
  if (!s.BindInterface.empty()) sockopt["interface"] = s.BindInterface;
  Object o;
  o["tag"] = kTagDirect;
  o["protocol"] = "freedom";
  o["streamSettings"]["sockopt"] = std::move(sockopt);
  return o;
}

Object blockOutbound() {
  Object o;
  o["tag"] = kTagBlock;
  o["protocol"] = "freedom";
  o["settings"]["firewall"] = Object::array({{{"action", "block"}, {"network", "tcp,udp"}}});
  return o;
}

Object dnsOutbound() {
  Object o;
  o["tag"] = kTagDNSOut;
  o["protocol"] = "dns";
  return o;
}

base::Result<Object> hysteriaOutbound(const Bridge* bridge, const sub::Server& server) {
  if (!bridge) return base::Errorf("hysteria server %s has no bridge", server.ID);
  auto hp = net::SplitHostPortText(bridge->Addr);
  if (!hp) return base::Errorf("bridge address %q of server %s: not host:port", bridge->Addr, server.ID);
  auto port = decimal(hp->port);
  if (!port || *port < 1 || *port > 65535)
    return base::Errorf("bridge address %q of server %s: bad port", bridge->Addr, server.ID);
  Object o;
  o["tag"] = server.ID;
  o["protocol"] = "socks";
  o["settings"] = {{"address", hp->host}, {"port", *port}, {"user", bridge->User}, {"pass", bridge->Pass}};
  return o;
}

Object vlessOutbound(const sub::Server& server, const Settings& s) {
  const std::string fingerprint = server.Fingerprint.empty() ? "chrome" : server.Fingerprint;
  Object stream;
  // Only the raw TCP transport is supported; the server's own network value is ignored.
  stream["network"] = "raw";
  if (server.Security == "tls") {
    stream["security"] = "tls";
    stream["tlsSettings"] = {{"serverName", server.SNI}, {"fingerprint", fingerprint}};
  } else if (server.Security == "reality") {
    Object rs;
    rs["serverName"] = server.SNI;
    rs["fingerprint"] = fingerprint;
    rs["publicKey"] = server.PublicKey;
    rs["shortId"] = server.ShortID;
    if (!server.SpiderX.empty()) rs["spiderX"] = server.SpiderX;
    if (!server.PQV.empty()) rs["mldsa65Verify"] = server.PQV;
    stream["security"] = "reality";
    stream["realitySettings"] = std::move(rs);
  } else {
    stream["security"] = "none";
  }
  if (!s.BindInterface.empty()) stream["sockopt"]["interface"] = s.BindInterface;

  Object o;
  o["tag"] = server.ID;
  o["protocol"] = "vless";
  o["settings"] = {{"address", server.Host},
                   {"port", server.Port},
                   {"id", server.UUID},
                   {"flow", server.Flow},
                   {"encryption", server.Encryption.empty() ? "none" : server.Encryption}};
  o["streamSettings"] = std::move(stream);
  return o;
}

Object logConfig(const Settings& s) {
  return {{"loglevel", s.LogLevel.empty() ? std::string(kDefaultLogLevel) : s.LogLevel},
          {"access", "none"},
          {"dnsLog", false}};
}

Object policyConfig() {
  Object p;
  p["levels"]["0"] = {{"handshake", 6}, {"connIdle", 300}};
  p["system"] = {{"statsOutboundUplink", true}, {"statsOutboundDownlink", true}};
  return p;
}

base::Result<std::string> buildLocked(const std::vector<sub::Server>& servers, const Bridges& bridges,
                                      int socksPort, int httpPort, const Settings& s) {
  Object outbounds = Object::array();
  outbounds.push_back(directOutbound(s));
  for (const auto& server : servers) {
    auto it = bridges.find(server.ID);
    auto ob = Outbound(it == bridges.end() ? nullptr : &it->second, server, s);
    if (!ob) return ob.error();
    outbounds.push_back(std::move(*ob));
  }
  outbounds.push_back(blockOutbound());
  outbounds.push_back(dnsOutbound());

  const Object sniff = sniffing(s);
  Object inbounds = Object::array();
  if (s.Mode == kModeTun) inbounds.push_back(tunInbound(s, sniff));
  if (socksPort >= 1) addLocalInbounds(inbounds, s, socksPort, httpPort, sniff);

  Object cfg;
  cfg["outbounds"] = std::move(outbounds);
  cfg["inbounds"] = std::move(inbounds);
  cfg["log"] = logConfig(s);
  cfg["routing"] = {{"domainStrategy", "IPIfNonMatch"}, {"rules", rules(s)}};
  cfg["dns"] = dnsConfig(s);
  cfg["stats"] = Object::object();
  cfg["policy"] = policyConfig();
  if (s.FakeDNS) cfg["fakedns"] = Object::array({{{"ipPool", kFakeDNSPool}, {"poolSize", 65535}}});
  // Object keeps its keys sorted; invalid UTF-8 in a setting is replaced, never thrown.
  return cfg.dump(2, ' ', false, Object::error_handler_t::replace);
}

}  // namespace

base::Result<std::string> Build(const std::vector<sub::Server>& servers, const Bridges& bridges, int socksPort,
                                int httpPort, const Settings& settings) {
  try {
    return buildLocked(servers, bridges, socksPort, httpPort, settings);
  } catch (const std::exception& e) {
    return base::Errorf("build proxy core configuration: %s", e.what());
  }
}

base::Result<Object> Outbound(const Bridge* bridge, const sub::Server& server, const Settings& settings) {
  try {
    if (server.Protocol == sub::kProtocolHysteria2) return hysteriaOutbound(bridge, server);
    if (server.Protocol == sub::kProtocolVLESS) return vlessOutbound(server, settings);
    return base::Errorf("unsupported protocol %q", server.Protocol);
  } catch (const std::exception& e) {
    return base::Errorf("build outbound %s: %s", server.ID, e.what());
  }
}

bool validPort(std::string_view text) {
  auto dash = text.find('-');
  auto low = decimal(text.substr(0, dash));
  auto high = dash == std::string_view::npos ? low : decimal(text.substr(dash + 1));
  return low && high && *low >= 1 && *high <= 65535 && *high >= *low;
}

std::optional<Object> userRule(std::string_view type, std::string_view rawValue, std::string_view action) {
  if (action != kTagProxy && action != kTagDirect && action != kTagBlock) return std::nullopt;
  const std::string value(trimSpace(rawValue));
  if (value.empty()) return std::nullopt;
  Object r;
  if (type == "ip") {
    if (!isCIDR(value) && !isIP(value)) return std::nullopt;
    r["ip"] = {value};
  } else if (type == "port") {
    if (!validPort(value)) return std::nullopt;
    r["port"] = value;
  } else if (type == "domain") {
    r["domain"] = {"full:" + value};
  } else if (type == "suffix") {
    r["domain"] = {"domain:" + (value.front() == '.' ? value.substr(1) : value)};
  } else if (type == "keyword") {
    r["domain"] = {"keyword:" + value};
  } else if (type == "process") {
    r["process"] = {value};
  } else {
    return std::nullopt;
  }
  return fieldRule(std::move(r), action);
}

Object rules(const Settings& s) {
  Object out = Object::array();
  auto add = [&](Object match, const char* outbound) { out.push_back(fieldRule(std::move(match), outbound)); };

  // DNS first: nothing a user writes may send the core's own queries elsewhere.
  if (s.Mode == kModeTun) add({{"inboundTag", {kTagTunIn}}, {"port", "53"}}, kTagDNSOut);
  if (auto direct = directDNSAddrs(s); !direct.empty())
    add({{"inboundTag", {kTagDNSInternal}}, {"ip", strings(direct)}}, kTagDirect);
  add({{"inboundTag", {kTagDNSInternal}}}, kTagProxy);

  for (const auto& r : s.Rules) {
    if (auto rule = userRule(r.Type, r.Value, r.Action)) out.push_back(std::move(*rule));
  }

  if (!s.IPv6) add({{"ip", {"::/0"}}}, kTagBlock);
  if (s.BlockAds) add({{"domain", {"geosite:category-ads-all"}}}, kTagBlock);
  if (s.BypassLAN) {
    add({{"ip", {"geoip:private"}}}, kTagDirect);
    add({{"domain", {"full:localhost", "domain:local", "domain:lan"}}}, kTagDirect);
  }
  for (const auto& route : s.ExcludedRoutes) {
    if (isCIDR(route)) add({{"ip", {route}}}, kTagDirect);
  }
  if (s.ChinaDirect) {
    add({{"domain", {"geosite:cn"}}}, kTagDirect);
    add({{"ip", {"geoip:cn"}}}, kTagDirect);
  }
  if (s.BlockQUIC == "on") add({{"network", "udp"}, {"port", "443"}}, kTagBlock);
  add({{"network", "tcp,udp"}}, kTagProxy);
  return out;
}

Object dnsConfig(const Settings& s) {
  Object servers = Object::array();
  if (s.ChinaDirect && !s.DirectDNS.empty()) {
    servers.push_back({{"address", coreDNSAddr(s.DirectDNS)},
                       {"domains", {"geosite:cn"}},
                       {"expectedIPs", {"geoip:cn"}},
                       {"skipFallback", true}});
  }
  if (s.FakeDNS) servers.push_back("fakedns");
  servers.push_back(coreDNSAddr(s.RemoteDNS.empty() ? std::string_view(kDefaultRemoteDNSAddr) : s.RemoteDNS));
  return {{"tag", kTagDNSInternal}, {"queryStrategy", s.IPv6 ? "UseIP" : "UseIPv4"}, {"servers", servers}};
}

std::vector<std::string> directDNSAddrs(const Settings& s) {
  std::vector<std::string> out;
  for (std::string_view server : {std::string_view(s.DirectDNS), std::string_view(kFixedDirectDNS)}) {
    std::string host = dnsHost(server);
    if (isIP(host)) out.push_back(std::move(host));
  }
  return out;
}

std::string dnsHost(std::string_view server) {
  std::string_view rest = trimSpace(server);
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) rest = rest.substr(scheme + 3);
  if (auto slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
  std::string host = std::string(rest);
  if (auto hp = net::SplitHostPortText(rest)) host = hp->host;
  auto b = host.find_first_not_of("[]");
  if (b == std::string::npos) return {};
  auto e = host.find_last_not_of("[]");
  return host.substr(b, e - b + 1);
}

std::string coreDNSAddr(std::string_view server) {
  std::string_view s = trimSpace(server);
  if (s.starts_with("udp://")) s.remove_prefix(6);
  return std::string(s);
}

}  // namespace velkin::xcfg
