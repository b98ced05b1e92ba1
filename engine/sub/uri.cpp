// Share links: "hy2://", "hysteria2://" and "vless://" lines.
#include <exception>

#include "engine/sub/internal.h"
#include "engine/sub/parse.h"
#include "engine/sub/text.h"

namespace velkin::sub {
namespace {

// Standard URL query rules: "&"-separated pairs, "+" as a space, strict
// percent escapes; a ";" inside a pair is refused.
bool parseQuery(std::string_view text, std::map<std::string, std::vector<std::string>>& out) {
  while (!text.empty()) {
    const size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) return false;
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    auto key = percentDecode(pair.substr(0, eq), true);
    auto value = percentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!key || !value) return false;
    out[*key].push_back(std::move(*value));
  }
  return true;
}

// A port number: a decimal integer from 1 to 65535.
std::optional<int64_t> portNumber(std::string_view text) {
  auto v = parseInt(text);
  if (!v || *v < 1 || *v > 65535) return std::nullopt;
  return v;
}

bool isTrueFlag(std::string_view v) { return v == "1" || asciiLower(v) == "true"; }

}  // namespace

const std::string& rawURI::q(const std::string& key) const {
  static const std::string kEmpty;
  auto it = query.find(key);
  return it == query.end() || it->second.empty() ? kEmpty : it->second.front();
}

base::Result<rawURI> splitURI(std::string_view link) {
  rawURI u;
  const size_t sep = link.find("://");
  if (sep == std::string_view::npos || sep == 0) return ErrBadURI;
  u.scheme = toLower(link.substr(0, sep));
  std::string_view rest = link.substr(sep + 3);

  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    const std::string_view raw = rest.substr(hash + 1);
    u.fragment = percentDecode(raw, false).value_or(std::string(raw));
    rest = rest.substr(0, hash);
  }
  if (const size_t qm = rest.find('?'); qm != std::string_view::npos) {
    if (!parseQuery(rest.substr(qm + 1), u.query)) return ErrBadURI;
    rest = rest.substr(0, qm);
  }
  if (const size_t slash = rest.find('/'); slash != std::string_view::npos) {
    u.path = std::string(rest.substr(slash));
    rest = rest.substr(0, slash);
  }
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) {
    auto user = percentDecode(rest.substr(0, at), false);
    if (!user) return ErrBadURI;
    u.user = std::move(*user);
    rest = rest.substr(at + 1);
  }
  if (!rest.empty() && rest[0] == '[') {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return ErrBadURI;
    u.host = std::string(rest.substr(1, close - 1));
    if (close + 1 < rest.size() && rest[close + 1] == ':') u.port = std::string(rest.substr(close + 2));
  } else if (const size_t colon = rest.find(':'); colon != std::string_view::npos) {
    u.host = std::string(rest.substr(0, colon));
    u.port = std::string(rest.substr(colon + 1));
  } else {
    u.host = std::string(rest);
  }
  if (u.host.empty()) return ErrBadURI;
  return u;
}

int64_t atoiMbps(std::string_view s) {
  std::string lower = toLower(s);
  std::string_view v = lower;
  constexpr std::string_view kUnit = "mbps";
  if (v.size() >= kUnit.size() && v.substr(v.size() - kUnit.size()) == kUnit) v.remove_suffix(kUnit.size());
  auto n = parseInt(trimSpace(v));
  return n && *n >= 0 ? *n : 0;
}

base::Result<Server> parseHy2(const rawURI& u) {
  Server s;
  s.Protocol = kProtocolHysteria2;
  s.Host = u.host;
  s.Auth = u.user;

  const std::string portText = u.port.empty() ? std::string("443") : u.port;
  if (portText.find_first_of(",-") != std::string::npos) {
    auto set = ParsePortSet(portText);
    if (!set) return set.error();
    s.Port = set->First;
    s.HopPorts = portText;
  } else {
    auto port = portNumber(portText);
    if (!port) return ErrBadURI;
    s.Port = *port;
  }
  if (const std::string& mport = u.q("mport"); !mport.empty() && s.HopPorts.empty()) {
    auto set = ParsePortSet(mport);
    if (!set) return set.error();
    s.HopPorts = std::to_string(s.Port) + "," + mport;
  }
  s.SNI = u.q("sni");
  if (s.SNI.empty()) s.SNI = u.q("peer");
  s.Insecure = isTrueFlag(u.q("insecure"));
  s.PinSHA256 = u.q("pinSHA256");
  s.Obfs = u.q("obfs");
  s.ObfsPassword = u.q("obfs-password");
  s.UpMbps = atoiMbps(u.q("upmbps"));
  s.DownMbps = atoiMbps(u.q("downmbps"));
  return s;
}

base::Result<Server> parseVLESS(const rawURI& u) {
  auto port = portNumber(u.port);
  if (u.user.empty() || !port) return ErrBadURI;
  Server s;
  s.Protocol = kProtocolVLESS;
  s.Host = u.host;
  s.Port = *port;
  s.UUID = u.user;
  s.Flow = u.q("flow");
  s.Encryption = u.q("encryption");
  s.Security = u.q("security");
  s.SNI = u.q("sni");
  s.Fingerprint = u.q("fp");
  s.PublicKey = u.q("pbk");
  s.ShortID = u.q("sid");
  s.SpiderX = u.q("spx");
  s.PQV = u.q("pqv");
  s.Network = u.q("type");
  if (s.Encryption.empty()) s.Encryption = "none";
  if (s.Network.empty()) s.Network = "tcp";
  if (s.Network != "tcp" && s.Network != "raw") return ErrUnsupportedScheme;
  if (s.Security == "reality" && s.PublicKey.empty()) return ErrBadURI;
  return s;
}

base::Result<Server> ParseURI(std::string_view line) {
  try {
    auto u = splitURI(trimSpace(line));
    if (!u) return u.error();
    base::Result<Server> parsed = ErrUnsupportedScheme;
    if (u->scheme == "hy2" || u->scheme == "hysteria2") {
      parsed = parseHy2(*u);
    } else if (u->scheme == "vless") {
      parsed = parseVLESS(*u);
    }
    if (!parsed) return parsed;
    Server s = std::move(parsed.value());
    s.Name = u->fragment;
    finishServer(s, true);
    return s;
  } catch (const std::exception&) {
    // Only allocation can throw here; a link that exhausts memory is not a link.
    return ErrBadURI;
  }
}

base::Result<PortSet> ParsePortSet(std::string_view text) {
  if (text.empty()) return ErrBadPortSet;
  PortSet set;
  bool first = true;
  while (true) {
    const size_t comma = text.find(',');
    const std::string_view item = trimSpace(text.substr(0, comma));
    const size_t dash = item.find('-');
    auto low = parseInt(item.substr(0, dash));
    auto high = dash == std::string_view::npos ? low : parseInt(item.substr(dash + 1));
    if (!low || !high || *low < 1 || *high > 65535 || *high < *low) return ErrBadPortSet;
    if (first) set.First = *low;
    first = false;
    set.Count += *high - *low + 1;
    if (comma == std::string_view::npos) break;
    text = text.substr(comma + 1);
  }
  return set;
}

std::string schemeOf(std::string_view line) {
  const size_t sep = line.find("://");
  return sep == std::string_view::npos ? std::string() : toLower(line.substr(0, sep));
}

}  // namespace velkin::sub
