/*
 * Sends one API request and turns what comes back into an error or a JSON object. Service::apiDo
 * builds the request, picks a dialer and blocks in net::RunSync while apiExchange makes one or two
 * attempts through apiAttempt; apiResult then judges the last answer. An attempt that got bytes
 * counts as successful whatever its HTTP status, so a refusal by the service ends the exchange,
 * and a second attempt follows only a transport or read failure.
 */
#include "engine/api/api_client.h"

#include "base/format.h"
#include "engine/api/error.h"
#include "engine/api/service.h"
#include "net/run.h"

namespace velkin::api {

using base::Json;

namespace {

// The members of the reply envelope that decide the outcome.
struct envelope {
  // Stays false when the reply has no "ok", so {"error":""} with status 200 is a refusal with the
  // code http_200.
  bool OK = false;
  std::string Error;
};

base::Err decodeJson(const Json& j, envelope& e) {
  base::ObjectDecoder d(j, "envelope");
  d.field("ok", e.OK).field("error", e.Error);
  return d.error();
}

}  // namespace

net::Task<base::Result<apiAnswer>> apiAttempt(net::Ctx ctx, apiRequest req, net::DialFunc dial,
                                              std::chrono::milliseconds limit) {
  net::Ctx attempt = net::WithTimeout(ctx, limit);
  net::Request r;
  r.method = req.method;
  r.url = req.url;
  if (req.body) {
    r.body = *req.body;
    r.headers.Add("Content-Type", "application/json");
  }
  if (!req.token.empty()) r.headers.Add("Authorization", "Bearer " + req.token);
  r.headers.Add("Accept", "application/json");
  r.headers.Add("User-Agent", req.userAgent);

  // A client of its own for this request: HTTP/2 offered, the connection closed
  // with the body, nothing taken from the environment, no redirect followed.
  net::ClientOptions opts;
  opts.dial = std::move(dial);
  opts.try_http2 = true;
  opts.total_timeout = limit;
  auto resp = co_await net::Do(attempt, std::move(r), std::move(opts));
  if (!resp) co_return resp.error();
  auto bytes = co_await resp->body->ReadUpTo(kAPIReplyLimit);
  // Closed before the read is checked, so a failed read leaves no open body behind.
  resp->body->Close();
  if (!bytes) co_return bytes.error();
  co_return apiAnswer{resp->status, std::move(*bytes)};
}

net::Task<base::Result<apiAnswer>> apiExchange(net::Ctx ctx, apiRequest req, net::DialFunc tunnelDial,
                                               std::chrono::milliseconds limit) {
  if (tunnelDial) {
    // Passes a copy of req, because the direct attempt may still need it. With apiDo's limit, two
    // attempts can take 2 x 20 = 40 seconds if ctx allows.
    auto viaTunnel = co_await apiAttempt(ctx, req, std::move(tunnelDial), limit);
    if (viaTunnel) co_return viaTunnel;
  }
  co_return co_await apiAttempt(ctx, std::move(req), {}, limit);
}

base::Err apiResult(const base::Result<apiAnswer>& answer, Json* reply) {
  if (!answer) return NewError(kCodeNetwork, base::Text(answer.error()), answer.error());
  auto parsed = base::ParseJson(answer->bytes);
  envelope env;
  if (!parsed || !parsed->is_object() || decodeJson(*parsed, env))
    return NewError(kCodeHTTPOther, base::Sprintf("unexpected response (%d)", answer->status));
  if (!env.OK) {
    std::string code = env.Error.empty() ? base::Sprintf("http_%d", answer->status) : env.Error;
    return NewError(std::move(code), "request refused");
  }
  // Reached on success alone, so after an error *reply is unchanged.
  if (reply) *reply = std::move(*parsed);
  return nullptr;
}

std::string Service::apiOrigin() const { return opts_.APIBase.empty() ? VELKIN_API_ORIGIN : opts_.APIBase; }

base::Err Service::apiDo(const net::Ctx& ctx, const std::string& method, const std::string& path,
                         const std::string& token, const Json* request, Json* reply) const {
  std::shared_ptr<core::Tunnel> eng;
  {
    std::lock_guard lock(mu_);
    // The copy lets mu_ go before the network wait and keeps this tunnel alive, here and in the
    // dialer below, even if eng_ is replaced meanwhile.
    eng = eng_;
  }
  apiRequest req{method, apiOrigin() + path, token, std::nullopt, UserAgent()};
  if (request) req.body = base::Dump(*request);
  // While a tunnel runs, the request leaves through the server in use.
  net::DialFunc tunnelDial;
  if (eng->Running()) {
    tunnelDial = [eng](net::Ctx c, std::string network, std::string address) {
      return eng->Dial(std::move(c), std::move(network), std::move(address));
    };
  }
  auto answer = net::RunSync(ctx, apiExchange(ctx, std::move(req), std::move(tunnelDial), kAPIAttemptLimit));
  return apiResult(answer, reply);
}

}  // namespace velkin::api
