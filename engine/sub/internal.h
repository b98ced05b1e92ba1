// Steps of the subscription parser, exposed for the package's own tests.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "engine/sub/profile.h"

namespace velkin::sub {

// One share link split into its parts (no general URL parser: see splitURI).
struct rawURI {
  std::string scheme;  // lower-cased
  std::string user;    // percent-decoded user-info
  std::string host;    // without brackets
  std::string port;    // text, possibly empty or a port set
  std::string path;    // split off and ignored
  std::map<std::string, std::vector<std::string>> query;
  std::string fragment;  // percent-decoded when possible

  // The first value of a query key (matched case-sensitively), or "".
  const std::string& q(const std::string& key) const;
};

base::Result<rawURI> splitURI(std::string_view link);
base::Result<Server> parseHy2(const rawURI& u);
base::Result<Server> parseVLESS(const rawURI& u);
int64_t atoiMbps(std::string_view s);

// The lower-cased text before the first "://", or "".
std::string schemeOf(std::string_view line);

bool looksLikeClashYAML(std::string_view text);

// Servers and unsupported types of a Clash-style document; ErrNoServers when
// the document does not parse.
struct clashResult {
  std::vector<Server> servers;
  std::vector<std::string> unsupported;
};
base::Result<clashResult> parseClashYAML(std::string_view text);

// The URL in normalised form when it is an absolute http or https URL with a
// host, else "".
std::string httpURLOrEmpty(std::string_view text);

// Media type with parameters ("attachment; filename=x.yaml"): the lower-cased
// type and the parameters by lower-cased name; nullopt when it does not parse.
struct mediaType {
  std::string type;
  std::map<std::string, std::string> params;
};
std::optional<mediaType> parseMediaType(std::string_view text);

void detectPlaceholder(Profile& p);
bool isLoopbackHost(std::string_view host);
std::string locationOf(std::string_view name);
std::string serverID(const Server& s);

// Name, Location and ID of a freshly read server (the name is taken as given,
// or host:port when empty; `bracketIPv6` writes IPv6 hosts as "[h]:port").
void finishServer(Server& s, bool bracketIPv6);

}  // namespace velkin::sub
