#include "engine/api/signin.h"

#include "engine/api/api_client.h"
#include "engine/api/device_id.h"
#include "engine/api/error.h"
#include "engine/api/service.h"
#include "engine/sub/link.h"

namespace velkin::api {

using base::Json;

namespace {

// What a verification answers besides the envelope.
struct verifyReply {
  std::string SubscriptionURL;
};

base::Err decodeJson(const Json& j, verifyReply& r) {
  base::ObjectDecoder d(j, "verifyReply");
  d.field("subscription_url", r.SubscriptionURL);
  return d.error();
}

}  // namespace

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

base::Err Service::VerifyCode(const net::Ctx& ctx, const std::string& email, const std::string& code,
                              const std::string& deviceName, const std::string& deviceID) {
  std::string raw = deviceID.empty() ? platformID_() : deviceID;
  Json body{{"email", email}, {"code", code}, {"device_name", deviceName}};
  {
    std::lock_guard lock(mu_);
    body["install_id"] = hwid_;
  }
  if (std::string hashed = HashDeviceID(raw); !hashed.empty()) body["device_id"] = hashed;

  Json replyObj;
  if (base::Err e = apiDo(ctx, "POST", kPathVerify, "", &body, &replyObj)) return e;
  verifyReply reply;
  if (base::Err e = decodeJson(replyObj, reply)) return e;
  if (reply.SubscriptionURL.empty()) return NewError(kCodeHTTPOther, "no subscription link in response");
  return SetLink(ctx, reply.SubscriptionURL);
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
