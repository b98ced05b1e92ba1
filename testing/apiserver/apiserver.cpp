/*
 * Runs an in-memory API server whose answers a test can steer. Each request reaches handle() on a
 * server thread, which records it, looks up a fault for the path and a handler for method and
 * path, and then answers from one or both. Sign-in takes two calls: login() stores a code under
 * the normalised address, and verify() checks and consumes it. `mu_` guards the tables, codes,
 * settings and record that test code and server threads share, and it is not recursive, so
 * handlers and callbacks that need it run after handle() or login() has released it.
 */
#include "testing/apiserver/apiserver.h"

#include <cctype>
#include <random>

#include "base/format.h"

namespace velkin::testing {

namespace {

using base::Json;

std::string normalEmail(const std::string& email) {
  size_t b = email.find_first_not_of(" \t\r\n");
  // Without this return, a blank text would pass npos to substr(), which throws.
  if (b == std::string::npos) return {};
  std::string s = email.substr(b, email.find_last_not_of(" \t\r\n") - b + 1);
  // tolower() is undefined for negative values, which a plain char above 0x7f can be; hence the
  // cast to unsigned char.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// One "@" with text on both sides, a dot inside the domain, no blanks.
bool plausibleEmail(const std::string& e) {
  size_t at = e.find('@');
  if (at == 0 || at == std::string::npos || e.find('@', at + 1) != std::string::npos) return false;
  std::string domain = e.substr(at + 1);
  size_t dot = domain.find('.');
  // back() is reached only when a dot was found, so the domain is not empty there.
  if (dot == 0 || dot == std::string::npos || domain.back() == '.') return false;
  return e.find_first_of(" \t\r\n") == std::string::npos;
}

// The generator is shared by all server threads, so it has a lock of its own. Leading zeros are
// kept: 42 becomes "000042".
std::string sixDigits() {
  static std::mutex mu;
  static std::mt19937 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  return base::Sprintf("%06d", std::uniform_int_distribution<int>(0, 999999)(gen));
}

// The request body as a JSON object, or null.
Json bodyObject(const HttpRequest& req) {
  auto j = base::ParseJson(req.body);
  // Malformed JSON and JSON that is not an object both become null, which textMember() reads as
  // every member missing. Handlers therefore need no separate path for a broken body.
  return j.ok() && j->is_object() ? *j : Json();
}

std::string textMember(const Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

HttpReply refusal(const std::string& code, int status = 200) {
  return ApiServer::JsonReply(Json{{"ok", false}, {"error", code}}, status);
}

// The normal answer made longer than the client reads, still one JSON object
// whose "ok" is true.
HttpReply oversized(HttpReply normal) {
  auto j = base::ParseJson(normal.body);
  Json obj = j.ok() && j->is_object() ? *j : Json{{"ok", true}};
  // The object is measured with an empty padding member in place, so its key and quotes are
  // already counted. Each 'x' then adds exactly one byte: if the measured text is 100 bytes,
  // 69,900 are added. The min() stops the subtraction from wrapping when the answer is already
  // longer than the target.
  obj["padding"] = "";
  size_t fill = ApiServer::kOversizeBytes - std::min(ApiServer::kOversizeBytes, base::Dump(obj).size());
  obj["padding"] = std::string(fill, 'x');
  normal.body = base::Dump(obj);
  return normal;
}

}  // namespace

HttpReply ApiServer::JsonReply(const Json& body, int status) {
  return HttpReply{status, {{"Content-Type", "application/json"}}, base::Dump(body)};
}

base::Result<std::unique_ptr<ApiServer>> ApiServer::Start(Options opts) {
  std::unique_ptr<ApiServer> s(new ApiServer());
  // The routes must be in place before the server starts, since a request may arrive at once. No
  // other thread exists for this object yet, so installRoutes() takes no lock.
  s->installRoutes();
  ApiServer* self = s.get();
  // The lambda holds a plain pointer. It stays valid when the unique_ptr is moved to the caller,
  // because the object itself does not move.
  auto http = HttpServer::Start([self](const HttpRequest& r) { return self->handle(r); }, opts.certFile,
                                opts.keyFile, opts.port);
  if (!http) return http.error();
  s->http_ = std::move(*http);
  return s;
}

ApiServer::~ApiServer() {
  // Connections end before the state their handlers use.
  http_.reset();
}

std::string ApiServer::origin() const {
  return std::string(http_->tls() ? "https" : "http") + "://127.0.0.1:" + std::to_string(http_->port());
}

uint16_t ApiServer::port() const { return http_->port(); }

void ApiServer::route(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(mu_);
  routes_[{method, path}] = std::move(handler);
}

void ApiServer::setFault(const std::string& path, Fault fault, std::string code) {
  std::lock_guard lock(mu_);
  // Faults are keyed by path alone, so they apply to every method. A second call replaces the
  // first.
  faults_[path] = {fault, std::move(code)};
}

void ApiServer::clearFaults() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

void ApiServer::setSubscriptionLink(std::string link) {
  std::lock_guard lock(mu_);
  link_ = std::move(link);
}

void ApiServer::setCode(std::string code) {
  std::lock_guard lock(mu_);
  fixedCode_ = std::move(code);
}

std::string ApiServer::codeFor(const std::string& email) const {
  std::lock_guard lock(mu_);
  // A code leaves the map when it is used or after too many wrong tries, so finding an entry means
  // it is still valid.
  auto it = codes_.find(normalEmail(email));
  return it == codes_.end() ? std::string() : it->second.code;
}

void ApiServer::onMail(std::function<void(const std::string&, const std::string&)> fn) {
  std::lock_guard lock(mu_);
  onMail_ = std::move(fn);
}

std::vector<HttpRequest> ApiServer::requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

std::vector<HttpRequest> ApiServer::requests(const std::string& path) const {
  std::lock_guard lock(mu_);
  std::vector<HttpRequest> out;
  for (const auto& r : seen_)
    if (r.path == path) out.push_back(r);
  return out;
}

void ApiServer::installRoutes() {
  routes_[{"POST", kLogin}] = [this](const HttpRequest& r) { return login(r); };
  routes_[{"POST", kVerify}] = [this](const HttpRequest& r) { return verify(r); };
  routes_[{"POST", kTelemetryChoice}] = [this](const HttpRequest& r) { return telemetryChoice(r); };
  // Delivered: any status below 500 counts, the body is not looked at.
  routes_[{"POST", kTelemetry}] = [](const HttpRequest&) { return JsonReply(Json{{"ok", true}}); };
  // No release published: nothing newer, no minimum.
  routes_[{"GET", kVersion}] = [](const HttpRequest&) {
    return JsonReply(Json{{"ok", true}, {"latest", nullptr}, {"min_version", nullptr}});
  };
}

HttpReply ApiServer::handle(const HttpRequest& req) {
  FaultSetting fault;
  Handler handler;
  {
    // Fault and handler are copied out and the lock released before either is used, because
    // login() and verify() lock `mu_` themselves and would deadlock. The copy also stays usable if
    // route() replaces the handler meanwhile.
    std::lock_guard lock(mu_);
    // Recorded before the fault is applied, so requests that are refused or left hanging show up
    // in requests() too.
    seen_.push_back(req);
    if (auto it = faults_.find(req.path); it != faults_.end()) fault = it->second;
    if (auto it = routes_.find({req.method, req.path}); it != routes_.end()) handler = it->second;
  }
  // The faults answered in this switch skip the handler and its effects: a refused login mails no
  // code, and EmptySubscriptionURL on verify leaves the code unused.
  switch (fault.fault) {
    case Fault::Refuse: return refusal(fault.code);
    case Fault::RefuseWithoutCode: return JsonReply(Json{{"ok", false}});
    case Fault::Html502:
      return HttpReply{502, {{"Content-Type", "text/html"}}, "<html><body><h1>502 Bad Gateway</h1></body></html>"};
    case Fault::Hang: return HttpReply{.hang = true};
    case Fault::EmptySubscriptionURL: return JsonReply(Json{{"ok", true}, {"subscription_url", ""}});
    default: break;
  }
  HttpReply reply = handler ? handler(req) : refusal("not_found", 404);
  // These two faults alter a finished reply, so the handler has already done its work; a login
  // answered with 500 still stores and mails a code.
  if (fault.fault == Fault::OkWithStatus500) reply.status = 500;
  if (fault.fault == Fault::Oversize) reply = oversized(std::move(reply));
  return reply;
}

HttpReply ApiServer::login(const HttpRequest& req) {
  std::string email = normalEmail(textMember(bodyObject(req), "email"));
  // A missing or non-text email arrives here as an empty string and gets the same refusal, with
  // status 200.
  if (!plausibleEmail(email)) return refusal("invalid_email");
  std::string code;
  std::function<void(const std::string&, const std::string&)> mail;
  {
    std::lock_guard lock(mu_);
    code = fixedCode_.empty() ? sixDigits() : fixedCode_;
    // A new login replaces the earlier code for the address and sets its count of wrong tries back
    // to zero.
    codes_[email] = Pending{code, 0};
    mail = onMail_;
  }
  // Called without the lock, so the callback may itself call codeFor() or other methods of this
  // server.
  if (mail) mail(email, code);
  return JsonReply(Json{{"ok", true}});
}

HttpReply ApiServer::verify(const HttpRequest& req) {
  Json body = bodyObject(req);
  std::string email = normalEmail(textMember(body, "email"));
  std::string code = textMember(body, "code");
  std::lock_guard lock(mu_);
  auto it = codes_.find(email);
  if (it == codes_.end()) return refusal("invalid_code");
  if (it->second.code != code) {
    // With a limit of 4, wrong tries one to four answer invalid_code. The fifth raises the count
    // to 5, which removes the code, and later tries answer invalid_code even with the right
    // digits.
    if (++it->second.wrong > kMaxWrongCodes) {
      codes_.erase(it);
      return refusal("too_many_attempts");
    }
    return refusal("invalid_code");
  }
  // A code works once; the same request sent again is refused.
  codes_.erase(it);
  return JsonReply(Json{{"ok", true}, {"subscription_url", link_}});
}

HttpReply ApiServer::telemetryChoice(const HttpRequest& req) {
  auto auth = req.headers.find("authorization");
  const std::string prefix = "Bearer ";
  // The header must begin with the prefix and have at least one character after it. The token's
  // value is not compared with anything.
  if (auth == req.headers.end() || auth->second.rfind(prefix, 0) != 0 || auth->second.size() == prefix.size())
    return refusal("unauthorized", 401);
  Json body = bodyObject(req);
  std::string choice = textMember(body, "choice"), source = textMember(body, "source");
  // Both members must hold one of their two exact values. The choice is only validated, not
  // stored; tests can read it back from requests().
  if ((choice != "yes" && choice != "no") || (source != "prompt" && source != "settings"))
    return refusal("bad_request", 400);
  return JsonReply(Json{{"ok", true}});
}

}  // namespace velkin::testing
