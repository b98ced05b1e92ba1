// A parsed subscription: its servers and its metadata. A Profile is never changed
// once parsed; holders share it read-only (ProfilePtr).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"

namespace velkin::sub {

// Subscription metadata (from response headers and comment lines of the body).
struct Meta {
  std::string Title;
  int64_t Upload = 0;
  int64_t Download = 0;
  int64_t Total = 0;
  int64_t Expire = 0;
  int UpdateIntervalHours = 0;
  std::string WebPageURL;
  std::string SupportURL;
  std::string Announce;
  std::vector<std::string> Mirrors;
  std::string FileName;

  bool operator==(const Meta&) const = default;
};

// One proxy server. Fields after Port are used by one protocol only (the comment
// says which); they are left out of the JSON form when empty.
struct Server {
  std::string ID;
  std::string Name;
  std::string Location;
  std::string Protocol;  // "hysteria2" or "vless"
  std::string Host;      // name or IP literal, IPv6 without brackets
  int64_t Port = 0;

  // Hysteria2
  std::string HopPorts;
  std::string Auth;
  std::string SNI;  // both protocols
  bool Insecure = false;
  std::string PinSHA256;
  std::string Obfs;
  std::string ObfsPassword;
  int64_t UpMbps = 0;
  int64_t DownMbps = 0;

  // VLESS
  std::string UUID;
  std::string Flow;
  std::string Encryption;
  std::string Security;
  std::string Fingerprint;
  std::string PublicKey;
  std::string ShortID;
  std::string SpiderX;
  std::string PQV;
  std::string Network;

  bool operator==(const Server&) const = default;
};

struct Profile {
  std::vector<Server> Servers;
  std::vector<std::string> Unsupported;
  bool Placeholder = false;
  std::vector<std::string> PlaceholderMessages;
  std::string PlaceholderKind;  // "expired", "paused", "disabled" or "invalid"
  std::string ResumesOn;
  sub::Meta Meta;
  // Servers the body listed beyond the kMaxServers kept; not part of the JSON form.
  size_t DroppedServers = 0;

  bool operator==(const Profile&) const = default;
};

using ProfilePtr = std::shared_ptr<const Profile>;

inline constexpr const char* kProtocolHysteria2 = "hysteria2";
inline constexpr const char* kProtocolVLESS = "vless";

base::Json toJson(const Meta& m);
base::Json toJson(const Server& s);
base::Json toJson(const Profile& p);

base::Err decodeJson(const base::Json& j, Meta& m);
base::Err decodeJson(const base::Json& j, Server& s);
base::Err decodeJson(const base::Json& j, Profile& p);

}  // namespace velkin::sub
