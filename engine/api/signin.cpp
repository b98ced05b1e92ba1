#include "engine/api/signin.h"

#include "engine/api/api_client.h"
#include "engine/api/error.h"
#include "engine/api/service.h"
#include "engine/sub/link.h"

namespace velkin::api {

using base::Json;

std::string subToken(std::string_view link) {
  auto u = sub::parseLinkURL(link);
  if (!u) return {};
  size_t at = u->path.find("/s/");
  if (at == std::string::npos) return {};
  std::string_view rest = std::string_view(u->path).substr(at + 3);
  size_t b = rest.find_first_not_of('/');
  if (b == std::string_view::npos) return {};
  return std::string(rest.substr(b, rest.find_last_not_of('/') - b + 1));
}

base::Err Service::RequestCode(const net::Ctx& ctx, const std::string& email) {
  Json body{{"email", email}};
  return apiDo(ctx, "POST", kPathLogin, "", &body, nullptr);
}

std::string Service::SubscriptionURL() const {
  std::lock_guard lock(mu_);
  return acct_.URL;
}

base::Result<std::string> Service::bearer() const {
  std::string link = SubscriptionURL();
  if (link.empty()) return NewError("no_account", "no account");
  std::string token = subToken(link);
  if (token.empty()) return NewError(kCodeBadLink, "account link has no token");
  return token;
}

}  // namespace velkin::api
