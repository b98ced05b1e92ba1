// Clash-style YAML documents: a top-level "proxies" list of mappings.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <unordered_map>

#include "engine/sub/errors.h"
#include "engine/sub/internal.h"
#include "engine/sub/parse.h"
#include "engine/sub/text.h"
#include "engine/sub/yaml_tree.h"

namespace velkin::sub {
namespace {

// A scalar resolved by the YAML 1.2 core schema.
struct Scalar {
  enum class Kind { Null, Bool, Int, Float, String } kind = Kind::Null;
  bool b = false;
  int64_t i = 0;
  bool intOverflow = false;  // an integer too large for 64 bits (text kept)
  double f = 0;
  std::string text;  // the scalar as written
};

bool allDigits(std::string_view s, bool hex, bool octal) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = octal ? (c >= '0' && c <= '7')
                          : (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
    if (!ok) return false;
  }
  return true;
}

Scalar resolvePlain(const std::string& t) {
  Scalar s;
  s.text = t;
  if (t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL") return s;
  if (t == "true" || t == "True" || t == "TRUE" || t == "false" || t == "False" || t == "FALSE") {
    s.kind = Scalar::Kind::Bool;
    s.b = t[0] == 't' || t[0] == 'T';
    return s;
  }
  auto asInt = [&](std::string_view digits, int base, bool negative) {
    s.kind = Scalar::Kind::Int;
    uint64_t u = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
    const uint64_t limit = negative ? 9223372036854775808ULL : 9223372036854775807ULL;
    if (ec != std::errc() || p != digits.data() + digits.size() || u > limit) {
      s.intOverflow = true;
      return s;
    }
    s.i = negative ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
    return s;
  };
  std::string_view v = t;
  bool negative = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    negative = v[0] == '-';
    v.remove_prefix(1);
  }
  if (allDigits(v, false, false)) return asInt(v, 10, negative);
  if (t.starts_with("0x") && allDigits(std::string_view(t).substr(2), true, false)) {
    return asInt(std::string_view(t).substr(2), 16, false);
  }
  if (t.starts_with("0o") && allDigits(std::string_view(t).substr(2), false, true)) {
    return asInt(std::string_view(t).substr(2), 8, false);
  }
  const std::string lower = asciiLower(v);
  if (lower == ".inf" && (v == ".inf" || v == ".Inf" || v == ".INF")) {
    s.kind = Scalar::Kind::Float;
    s.f = negative ? -INFINITY : INFINITY;
    return s;
  }
  if (t == ".nan" || t == ".NaN" || t == ".NAN") {
    s.kind = Scalar::Kind::Float;
    s.f = NAN;
    return s;
  }
  if (isDecimalFloat(t)) {
    if (auto f = parseFloat(t)) {
      s.kind = Scalar::Kind::Float;
      s.f = *f;
      return s;
    }
  }
  s.kind = Scalar::Kind::String;
  return s;
}

Scalar resolve(const YNode& n) {
  Scalar s;
  if (!n.isScalar()) return s;
  if (n.str) {
    s.kind = Scalar::Kind::String;
    s.text = n.value;
    return s;
  }
  return resolvePlain(n.value);
}

std::string floatText(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, f);
  return ec == std::errc() ? std::string(buf, p) : std::string();
}

// Text form of a value; collections in YAML flow style ("[a, b]", "{k: v}"),
// cut off after a few KiB so that aliases cannot blow it up.
void valueText(const YNode& n, std::string& out, int depth) {
  constexpr size_t kLimit = 4096;
  if (out.size() > kLimit) return;
  if (n.isSeq() || n.isMap()) {
    const bool map = n.isMap();
    out += map ? '{' : '[';
    for (size_t i = 0; i < n.items.size(); ++i) {
      if (out.size() > kLimit || depth > 16) break;
      if (i > 0) out += map && i % 2 == 1 ? ": " : ", ";
      valueText(*n.items[i], out, depth + 1);
    }
    out += map ? '}' : ']';
  } else if (n.isScalar()) {
    const Scalar s = resolve(n);
    switch (s.kind) {
      case Scalar::Kind::Null: break;
      case Scalar::Kind::Bool: out += s.b ? "true" : "false"; break;
      case Scalar::Kind::Int: out += s.intOverflow ? s.text : std::to_string(s.i); break;
      case Scalar::Kind::Float: out += floatText(s.f); break;
      case Scalar::Kind::String: out += s.text; break;
    }
  }
}

// The value's text: strings as they are, numbers in decimal, booleans as
// "true"/"false", null and missing as "".
std::string text(const YNode& n) {
  std::string out;
  valueText(n, out, 0);
  return out;
}

int64_t num(const YNode& n) {
  const Scalar s = resolve(n);
  switch (s.kind) {
    case Scalar::Kind::Int:
      return s.intOverflow ? 0 : s.i;
    case Scalar::Kind::Float:
      if (std::isnan(s.f) || s.f >= 9223372036854775808.0 || s.f < -9223372036854775808.0) return 0;
      return static_cast<int64_t>(s.f);
    case Scalar::Kind::String:
      return parseInt(s.text).value_or(0);
    default:
      return 0;
  }
}

int64_t mbps(const YNode& n) {
  if (const int64_t v = num(n); v > 0) return v;
  std::string t = text(n);
  std::erase(t, ' ');
  return atoiMbps(t);
}

bool flag(const YNode& n) {
  const Scalar s = resolve(n);
  if (s.kind == Scalar::Kind::Bool) return s.b;
  return s.kind == Scalar::Kind::String && (s.text == "true" || s.text == "1");
}

// Members read from the proxy entries of one document, merged ones and those
// of aliased entries included. Aliases make a short text stand for a large
// tree, and merge keys follow them: without a bound, a few hundred bytes of
// nested "<<: [*a, *a, ...]" ask for billions of reads. A real subscription
// needs a small fraction of this; a document that needs more is refused as one
// that does not parse.
constexpr size_t kMemberReadLimit = 2'000'000;

struct ReadBudget {
  size_t left = kMemberReadLimit;
  bool spent = false;
  // Takes one read; false once the budget is gone.
  bool take() {
    if (left == 0) {
      spent = true;
      return false;
    }
    --left;
    return true;
  }
};

// One proxy entry's members by key: the first of repeated keys, then the
// members merged in with "<<" (a mapping or a list of mappings), which never
// replace keys of the entry itself.
class Entry {
 public:
  Entry(const YNode& map, ReadBudget& budget) : budget_(budget) { add(map, 0); }
  const YNode& operator[](const std::string& key) const {
    auto it = members_.find(key);
    return it == members_.end() ? kUndefinedNode : *it->second;
  }
  std::string str(const std::string& key) const { return text((*this)[key]); }
  ReadBudget& budget() const { return budget_; }

 private:
  void add(const YNode& map, int depth) {
    if (!map.isMap() || depth > 8) return;
    std::vector<const YNode*> merges;
    for (size_t i = 0; i + 1 < map.items.size(); i += 2) {
      if (!budget_.take()) return;
      const YNode& key = *map.items[i];
      if (!key.isScalar()) continue;
      if (key.value == "<<" && !key.str) {
        merges.push_back(map.items[i + 1]);
      } else {
        members_.emplace(key.value, map.items[i + 1]);
      }
    }
    for (const YNode* m : merges) {
      if (m->isSeq()) {
        for (const YNode* item : m->items) {
          if (!budget_.take()) return;
          add(*item, depth + 1);
        }
      } else {
        add(*m, depth + 1);
      }
    }
  }

  ReadBudget& budget_;
  std::unordered_map<std::string, const YNode*> members_;
};

void readVLESS(const Entry& e, Server& s, std::vector<std::string>& unsupported, bool& keep) {
  s.Protocol = kProtocolVLESS;
  s.Host = e.str("server");
  s.Port = num(e["port"]);
  s.UUID = e.str("uuid");
  s.Flow = e.str("flow");
  s.SNI = e.str("servername");
  s.Fingerprint = e.str("client-fingerprint");
  s.Network = e.str("network");
  if (s.Network.empty()) s.Network = "tcp";
  s.Encryption = "none";
  if (const YNode& reality = e["reality-opts"]; reality.isMap()) {
    const Entry r(reality, e.budget());
    s.Security = "reality";
    s.PublicKey = r.str("public-key");
    s.ShortID = r.str("short-id");
  } else if (flag(e["tls"])) {
    s.Security = "tls";
  } else {
    s.Security = "none";
  }
  if (s.Network != "tcp") {
    unsupported.push_back("vless-" + s.Network);
    keep = false;
  }
}

void readHy2(const Entry& e, Server& s) {
  s.Protocol = kProtocolHysteria2;
  s.Host = e.str("server");
  s.Port = num(e["port"]);
  s.Auth = e.str("password");
  s.SNI = e.str("sni");
  s.Insecure = flag(e["skip-cert-verify"]);
  s.Obfs = e.str("obfs");
  s.ObfsPassword = e.str("obfs-password");
  s.UpMbps = mbps(e["up"]);
  s.DownMbps = mbps(e["down"]);
  s.PinSHA256 = e.str("fingerprint");
  std::string ports = e.str("ports");
  if (!ports.empty()) {
    std::replace(ports.begin(), ports.end(), '/', ',');
    if (ParsePortSet(ports)) s.HopPorts = std::to_string(s.Port) + "," + ports;
  }
}

}  // namespace

bool looksLikeClashYAML(std::string_view text) {
  for (int piece = 1; piece <= 200; ++piece) {
    const size_t nl = piece < 200 ? text.find('\n') : std::string_view::npos;
    if (trimSpace(text.substr(0, nl)).starts_with("proxies:")) return true;
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return false;
}

base::Result<clashResult> parseClashYAML(std::string_view body) {
  try {
    ProxiesDocument doc;
    if (!doc.read(body)) return ErrNoServers;
    clashResult out;
    const YNode* proxies = &doc.proxies();
    if (proxies->isNull() || proxies->kind == YNode::Kind::Undefined) return out;
    if (!proxies->isSeq()) return ErrNoServers;
    for (const YNode* item : proxies->items) {
      if (!item->isMap() && !item->isNull()) return ErrNoServers;
    }
    ReadBudget budget;
    for (const YNode* item : proxies->items) {
      const Entry e(*item, budget);
      if (budget.spent) return ErrNoServers;
      const std::string type = toLower(e.str("type"));
      Server s;
      bool keep = true;
      if (type == "vless") {
        readVLESS(e, s, out.unsupported, keep);
      } else if (type == "hysteria2" || type == "hy2") {
        readHy2(e, s);
      } else {
        out.unsupported.push_back(type);
        continue;
      }
      if (budget.spent) return ErrNoServers;
      if (!keep || s.Host.empty() || s.Port < 1 || s.Port > 65535) continue;
      s.Name = e.str("name");
      finishServer(s, false);
      out.servers.push_back(std::move(s));
    }
    return out;
  } catch (const std::exception&) {
    // Only allocation failure is left to throw here.
    return ErrNoServers;
  }
}

}  // namespace velkin::sub
