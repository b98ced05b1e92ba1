/*
 * Downloads a subscription body by trying successively wider options. FetchWithMirrors calls Fetch
 * for the main address and then for mirrors; Fetch calls fetchOnce with the browser-like client
 * and, if no usable HTTP answer came, again with the plain one. Errors travel back up as
 * FetchError codes, and those codes decide whether the next option is tried, so changing a code
 * string also changes the retry behaviour.
 */
#include "engine/sub/fetch.h"

#include "base/format.h"
#include "engine/sub/link.h"
#include "net/browsertls/stream.h"
#include "net/errors.h"
#include "net/hostport.h"
#include "net/http.h"
#include "net/resolve.h"
#include "net/run.h"
#include "net/url.h"

namespace velkin::sub {
namespace {

using base::Err;
using base::Result;
using net::Task;

std::shared_ptr<const net::browsertls::TrustStore> browserRoots(const FetchTrust& trust) {
  if (trust.extraRootsPEM.empty() && trust.systemRoots) return nullptr;  // the system store
  auto store = net::browsertls::TrustStore::Make(trust.systemRoots, trust.extraRootsPEM);
  return store ? *store : nullptr;
}

// Only a vague code gives way to the expired deadline: "reset" after the time-out becomes
// "timeout", while "cert" stays "cert" because it names the real cause.
Err failure(const net::Ctx& attempt, const Err& err) {
  std::string code = classify(err);
  // A deadline that ended the attempt may surface as a closed or cancelled
  // stream rather than as the deadline itself.
  if (code != "dns" && code != "cert" && code != "timeout" && base::Is(attempt->err(), net::DeadlineExceeded()))
    code = "timeout";
  return NewFetchError(code, err);
}

// The response of the browser-like path: our own TLS 1.3 client, then HTTP/2
// when the server picked "h2", else HTTP/1.1 with "Connection: close". No
// redirect is followed here.
Task<Result<net::Response>> browserRoundTrip(net::Ctx ctx, net::Request req, net::DialFunc dial,
                                             std::string serverName, std::string address, FetchTrust trust,
                                             std::chrono::milliseconds timeout) {
  net::browsertls::Config config;
  config.serverName = serverName;
  config.roots = browserRoots(trust);
  auto tls = co_await net::browsertls::DialTls(ctx, dial, address, std::move(config));
  if (!tls) co_return tls.error();
  bool h2 = (*tls)->Alpn() == "h2";
  net::StreamRequestOptions opts;
  opts.total_timeout = timeout;
  opts.http2_shape = net::Http2Shape::Chromium;  // the browser's hello, so the browser's HTTP/2 too
  co_return co_await net::DoOnStream(ctx, *tls, h2, std::move(req), opts);
}

// One attempt with one client. The reference parameters must outlive the task, which holds because
// Fetch awaits it while its own frame keeps the values.
Task<Result<FetchResult>> fetchOnce(net::Ctx ctx, const net::Url& url, const std::string& userAgent,
                                    const std::string& deviceId, net::DialFunc dial, std::chrono::milliseconds timeout,
                                    bool browserAllowed, const FetchTrust& trust) {
  // The time-out counts per attempt, so with the default 15 s a Fetch that uses both clients can
  // take about 30 s unless ctx ends sooner.
  net::Ctx attempt = net::WithTimeout(ctx, timeout);
  net::Request req;
  req.method = "GET";
  req.url = url.String();
  req.headers.Add("User-Agent", userAgent);
  if (!deviceId.empty()) req.headers.Add("x-hwid", deviceId);
  req.headers.Add("Accept", "*/*");

  if (!dial) {
    net::DialOptions opts;
    opts.timeout = timeout;
    dial = net::TcpDialer(opts);
  }
  std::string address = net::JoinHostPort(url.host, url.EffectivePort());

  Result<net::Response> resp = base::New("no response");
  // A plain http URL has no TLS hello to shape, so it takes the other branch on both attempts.
  if (url.scheme == "https" && browserAllowed) {
    resp = co_await browserRoundTrip(attempt, std::move(req), dial, url.host, address, trust, timeout);
  } else {
    net::ClientOptions opts;
    opts.dial = dial;
    opts.connect_timeout = timeout;
    opts.try_http2 = true;
    opts.tls.server_name = url.host;
    opts.tls.use_system_roots = trust.systemRoots;
    opts.tls.extra_roots_pem = trust.extraRootsPEM;
    opts.follow_redirects = true;
    opts.total_timeout = timeout;
    resp = co_await net::Do(attempt, std::move(req), opts);
  }
  if (!resp) co_return failure(attempt, resp.error());

  net::Response& r = *resp;
  // Anything but 200 is a failure, including 204 and a redirect that the browser path left
  // unfollowed.
  if (r.status != 200) {
    if (r.body) r.body->Close();
    co_return NewFetchError(httpCode(r.status), base::Sprintf("http %d", r.status));
  }
  FetchResult out;
  out.Status = 200;
  if (r.body) {
    // Reading one byte past the limit tells a body of exactly 4194304 bytes, which is accepted,
    // from a longer one that was cut off.
    auto body = co_await r.body->ReadUpTo(kMaxBodyBytes + 1);
    r.body->Close();
    if (!body) co_return failure(attempt, body.error());
    if (body->size() > kMaxBodyBytes)
      co_return NewFetchError("too_large", base::Sprintf("body over %d bytes", kMaxBodyBytes));
    out.Body = std::move(*body);
  }
  for (const auto& f : r.headers.fields()) {
    // Lower-casing comes before the insert so that "X-Twice" and "x-twice" meet under one key.
    std::string name = f.name;
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.Header.emplace(std::move(name), f.value);  // emplace keeps the first value
  }
  co_return out;
}

const FetchError* asFetchError(const Err& e) { return base::As<FetchError>(e); }

}  // namespace

// Expects a status other than 200: 503 gives "http_5xx", 302 gives "http_other".
std::string httpCode(int status) {
  if (status == 401 || status == 403 || status == 404 || status == 429) return base::Sprintf("http_%d", status);
  if (status >= 500) return "http_5xx";
  return "http_other";
}

std::string classify(const Err& err) {
  std::string_view c = net::Classify(err);
  return c.empty() ? "network" : std::string(c);
}

Task<Result<FetchResult>> Fetch(net::Ctx ctx, std::string url, std::string userAgent, std::string deviceId,
                                net::DialFunc dial, std::chrono::milliseconds timeout, FetchTrust trust) {
  if (timeout <= std::chrono::milliseconds::zero()) timeout = kDefaultFetchTimeout;
  auto parsed = net::ParseHttpUrl(url);
  if (!parsed) co_return NewFetchError("bad_url", "invalid subscription url");

  auto first = co_await fetchOnce(ctx, *parsed, userAgent, deviceId, dial, timeout, true, trust);
  if (first) co_return first;
  if (const FetchError* fe = asFetchError(first.error())) {
    const std::string& code = fe->Code();
    // Matches the "http_" prefix, so every status code ends the fetch here; only failures without
    // a usable answer reach the plain client.
    if (code.rfind("http_", 0) == 0 || code == "too_large") co_return first;  // the server answered
  }
  co_return co_await fetchOnce(ctx, *parsed, userAgent, deviceId, dial, timeout, false, trust);
}

Task<Result<FetchResult>> FetchWithMirrors(net::Ctx ctx, std::string url, std::vector<std::string> mirrors,
                                           std::string userAgent, std::string deviceId, net::DialFunc dial,
                                           std::chrono::milliseconds timeout, FetchTrust trust) {
  auto main = co_await Fetch(ctx, url, userAgent, deviceId, dial, timeout, trust);
  if (main) co_return main;
  if (const FetchError* fe = asFetchError(main.error())) {
    const std::string& code = fe->Code();
    // Other codes, such as "http_429", "http_5xx" or "too_large", go on to the mirrors.
    if (code == "http_401" || code == "http_403" || code == "http_404") co_return main;
  }
  auto mainURL = parseLinkURL(url);
  if (!mainURL) co_return main;
  for (const auto& mirror : mirrors) {
    auto m = parseLinkURL(mirror);
    if (!m || m->host.empty()) continue;
    linkURL target = *mainURL;
    target.scheme = m->scheme;
    target.host = m->host;
    target.hasAuthority = true;
    auto got = co_await Fetch(ctx, target.withoutFragment(), userAgent, deviceId, dial, timeout, trust);
    if (got) co_return got;
  }
  co_return main;
}

}  // namespace velkin::sub
