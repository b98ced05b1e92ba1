/*
 * Tests parsed results against a fixed set of rules and reports the first broken one as a short
 * text; an empty string means that all hold. The result checks pass a success on to the profile or
 * server check, and on failure accept just the errors the parser is expected to give. The profile
 * check runs the server check on each server, then the rules that span the profile, and last a
 * JSON round trip.
 */
#include "engine/sub/invariants.h"

#include "base/json.h"
#include "engine/sub/errors.h"
#include "engine/sub/internal.h"
#include "engine/sub/parse.h"

namespace velkin::sub {
namespace {

// The ID must be the protocol's prefix and exactly ten lower-case hex digits: "vl-0123456789"
// passes with 3 + 10 characters, an upper-case "A" fails. Any protocol but VLESS gets "hy2-", so
// checkServer must refuse unknown protocols first.
bool wellFormedID(const std::string& id, const std::string& protocol) {
  const std::string prefix = protocol == kProtocolVLESS ? "vl-" : "hy2-";
  if (id.size() != prefix.size() + 10 || id.compare(0, prefix.size(), prefix) != 0) return false;
  for (size_t i = prefix.size(); i < id.size(); ++i) {
    const char c = id[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool isHTTPURL(const std::string& u) { return u.starts_with("http://") || u.starts_with("https://"); }

}  // namespace

std::string checkServer(const Server& s) {
  if (s.Protocol != kProtocolHysteria2 && s.Protocol != kProtocolVLESS) return "protocol " + s.Protocol;
  if (!wellFormedID(s.ID, s.Protocol)) return "id " + s.ID;
  // The shape test above would pass a well-formed ID that belongs to another server; recomputing
  // it ties the ID to this one.
  if (s.ID != serverID(s)) return "id does not match the identity";
  if (s.Host.empty()) return "empty host";
  if (s.Port < 1 || s.Port > 65535) return "port " + std::to_string(s.Port);
  if (s.Name.empty()) return "empty name";
  if (s.Location != locationOf(s.Name)) return "location does not follow the name";
  if (!s.HopPorts.empty()) {
    auto set = ParsePortSet(s.HopPorts);
    if (!set) return "hop ports " + s.HopPorts;
    if (set->First != s.Port) return "hop ports do not start at the port";
  }
  if (s.UpMbps < 0 || s.DownMbps < 0) return "negative bandwidth";
  if (s.Protocol == kProtocolVLESS) {
    if (s.Encryption.empty()) return "vless without encryption";
    if (s.Network != "tcp" && s.Network != "raw") return "vless network " + s.Network;
  } else if (!s.UUID.empty() || !s.Flow.empty() || !s.PublicKey.empty()) {
    // Only Hysteria2 gets here, because the first check leaves just two protocols.
    return "hysteria2 with vless fields";
  }
  return "";
}

std::string checkProfile(const Profile& p) {
  for (const Server& s : p.Servers) {
    if (std::string why = checkServer(s); !why.empty()) return s.Name + ": " + why;
  }
  // A profile has either servers or a placeholder explaining why there are none. Each branch
  // refuses the other's fields, so a reader can rely on the flag alone.
  if (p.Placeholder) {
    if (!p.Servers.empty()) return "placeholder with servers";
    if (p.PlaceholderMessages.empty()) return "placeholder without messages";
    const std::string& k = p.PlaceholderKind;
    if (k != "expired" && k != "paused" && k != "disabled" && k != "invalid") return "placeholder kind " + k;
    if (!p.ResumesOn.empty() && k != "paused") return "resume date without pause";
  } else {
    if (p.Servers.empty()) return "no servers and no placeholder";
    if (!p.PlaceholderMessages.empty() || !p.PlaceholderKind.empty() || !p.ResumesOn.empty()) {
      return "placeholder fields on an ordinary profile";
    }
  }
  const Meta& m = p.Meta;
  if (m.Upload < 0 || m.Download < 0 || m.Total < 0 || m.Expire < 0) return "negative counter";
  // 8760 hours are 365 days. Zero passes because ParseMeta leaves it when no usable interval was
  // given.
  if (m.UpdateIntervalHours < 0 || m.UpdateIntervalHours > 8760) return "update interval";
  if (!m.WebPageURL.empty() && !isHTTPURL(m.WebPageURL)) return "web page url " + m.WebPageURL;
  if (!m.SupportURL.empty() && !isHTTPURL(m.SupportURL)) return "support url " + m.SupportURL;
  for (const std::string& u : m.Mirrors) {
    if (!u.starts_with("https://") || u.ends_with("/")) return "mirror " + u;
    // A kept mirror is already in normal form (a query or fragment may lose
    // its last "/" and so end in a bare marker, which normalising drops).
    if (u.find_first_of("?#") == std::string::npos && httpURLOrEmpty(u) != u) return "mirror not normalised " + u;
  }
  // The JSON form is stable: written, read back and written again it is the same.
  const std::string once = base::Dump(toJson(p));
  Profile back;
  if (base::Err e = base::DecodeText(once, back)) return "json: " + base::Text(e);
  // Comparing texts also shows a field that was written but lost on reading, as it would be
  // missing from the second text.
  if (base::Dump(toJson(back)) != once) return "json form is not stable";
  return "";
}

std::string checkBodyResult(const base::Result<Profile>& r) {
  if (r.ok()) return checkProfile(r.value());
  const base::Err& e = r.error();
  // These three are normal outcomes for bad input; any other error counts as a broken rule.
  if (base::Is(e, ErrEmpty) || base::Is(e, ErrHTML) || base::Is(e, ErrNoServers)) return "";
  return "unexpected body error " + base::Text(e);
}

std::string checkURIResult(const base::Result<Server>& r) {
  if (r.ok()) return checkServer(r.value());
  const base::Err& e = r.error();
  if (base::Is(e, ErrBadURI) || base::Is(e, ErrBadPortSet) || base::Is(e, ErrUnsupportedScheme)) return "";
  return "unexpected link error " + base::Text(e);
}

}  // namespace velkin::sub
