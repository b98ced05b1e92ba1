// What every server gets after it is read: display name, location, stable ID;
// and the placeholder check over a whole profile.
#include <arpa/inet.h>
#include <openssl/sha.h>

#include <cstring>

#include "base/format.h"
#include "engine/sub/internal.h"
#include "engine/sub/text.h"

namespace velkin::sub {

bool isLoopbackHost(std::string_view host) {
  if (asciiLower(host) == "localhost") return true;
  // No address literal is this long, so longer names skip the copy that inet_pton needs for its
  // terminating NUL.
  if (host.size() > 64) return false;
  const std::string text(host);
  unsigned char v4[4];
  if (inet_pton(AF_INET, text.c_str(), v4) == 1) return v4[0] == 127;
  unsigned char v6[16];
  if (inet_pton(AF_INET6, text.c_str(), v6) != 1) return false;
  static const unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(v6, kLoopback6, 16) == 0) return true;
  // An IPv4-mapped address (::ffff:127.x.y.z) is the IPv4 address.
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(v6, kMapped, 12) == 0 && v6[12] == 127;
}

// Takes the part after a separator: "Fast · Germany (8)" first loses "(8)", then gives "Germany".
// Without a separator the whole remaining name is the location.
std::string locationOf(std::string_view name) {
  std::string_view t = trimSpace(name);
  if (t.ends_with(")")) {
    // A name that is nothing but "(1)" keeps its parentheses, since cutting there would leave it
    // empty.
    const size_t open = t.rfind('(');
    if (open != std::string_view::npos && open > 0) t = trimSpace(t.substr(0, open));
  }
  // Order in this list beats position in the name: "A - B | C" is cut at " | " and gives "C". Only
  // the first match of a separator counts, so "A | B | C" gives "B | C".
  for (std::string_view sep : {std::string_view(" \u00B7 "), std::string_view(" | "), std::string_view(" - ")}) {
    if (const size_t at = t.find(sep); at != std::string_view::npos) {
      return std::string(trimSpace(t.substr(at + sep.size())));
    }
  }
  return std::string(t);
}

// Hashes protocol, lower-cased host, port and credential, and keeps the first 5 digest bytes as 10
// hex digits. The name is left out, so a renamed server keeps its ID, and entries that differ only
// in other fields share one.
std::string serverID(const Server& s) {
  const bool vless = s.Protocol == kProtocolVLESS;
  const std::string identity =
      base::Sprintf("%s|%s|%d|%s", s.Protocol, toLower(s.Host), s.Port, vless ? s.UUID : s.Auth);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(identity.data()), identity.size(), digest);
  static const char* kHex = "0123456789abcdef";
  std::string id = vless ? "vl-" : "hy2-";
  for (int i = 0; i < 5; ++i) {
    id += kHex[digest[i] >> 4];
    id += kHex[digest[i] & 0xF];
  }
  return id;
}

// The name must be settled first because the location is cut from it. An unnamed server at
// 2001:db8::1, port 443, becomes "[2001:db8::1]:443" with bracketIPv6 set.
void finishServer(Server& s, bool bracketIPv6) {
  if (s.Name.empty()) {
    const bool bracket = bracketIPv6 && s.Host.find(':') != std::string::npos;
    s.Name = (bracket ? "[" + s.Host + "]" : s.Host) + ":" + std::to_string(s.Port);
  }
  s.Location = locationOf(s.Name);
  s.ID = serverID(s);
}

void detectPlaceholder(Profile& p) {
  // Without this an empty list would pass the loop below and be marked as a placeholder.
  if (p.Servers.empty()) return;
  for (const Server& s : p.Servers) {
    if (!isLoopbackHost(s.Host)) return;
  }
  // Reached only when every host is loopback; a single real server leaves the profile untouched.
  p.Placeholder = true;
  p.PlaceholderMessages.clear();
  for (const Server& s : p.Servers) p.PlaceholderMessages.push_back(s.Name);
  // The names were copied just above, so the servers can go now; their names live on as messages.
  p.Servers.clear();
  p.PlaceholderKind = "expired";
  for (const std::string& msg : p.PlaceholderMessages) {
    const std::string lower = toLower(msg);
    auto has = [&](std::string_view w) { return lower.find(w) != std::string::npos; };
    // "paused" overrides any earlier kind. "disabled" and "invalid" only replace the initial
    // "expired", so the first of those two to appear holds until a pause is found.
    if (has("fair-use") || has("fair use") || has("paused")) {
      p.PlaceholderKind = "paused";
    } else if (p.PlaceholderKind == "expired" && has("disabled")) {
      p.PlaceholderKind = "disabled";
    } else if (p.PlaceholderKind == "expired" && (has("not valid") || has("invalid"))) {
      p.PlaceholderKind = "invalid";
    }
    constexpr std::string_view kResumes = "Resumes ";
    std::string_view t = trimSpace(msg);
    if (t.starts_with(kResumes)) {
      t.remove_prefix(kResumes.size());
      // "Resumes 2027-01-01: top up" gives "2027-01-01"; without a colon the whole rest is taken.
      if (const size_t colon = t.find(':'); colon != std::string_view::npos && colon > 0) t = t.substr(0, colon);
      p.ResumesOn = std::string(trimSpace(t));
      p.PlaceholderKind = "paused";
    }
  }
}

}  // namespace velkin::sub
