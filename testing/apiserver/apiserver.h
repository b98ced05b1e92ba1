// A fake of the service's HTTPS API for tests and the demo: sign-in with mailed
// codes kept in memory, the telemetry requests, the update check (always "no
// update"), switches that make a path refuse or misbehave, and a record of every
// request with its headers and body.
//
// Routes are a table of (method, path) to handler; `route` adds or replaces one,
// so checks of further requests (update releases, downloads) plug in beside the
// built-in ones.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "testing/httpserver/http_server.h"

namespace velkin::testing {

class ApiServer {
 public:
  static constexpr const char* kLogin = "/api/app/v1/login";
  static constexpr const char* kVerify = "/api/app/v1/verify";
  static constexpr const char* kTelemetryChoice = "/api/app/v1/telemetry-choice";
  static constexpr const char* kTelemetry = "/api/app/v1/telemetry";
  static constexpr const char* kVersion = "/api/app/v1/version";

  // Wrong codes allowed for one mailed code; the next wrong one ends the code.
  static constexpr int kMaxWrongCodes = 4;
  // Size of the body of Fault::Oversize (the client reads at most 65,536 bytes).
  static constexpr size_t kOversizeBytes = 70000;

  // How a path misbehaves (set with setFault).
  enum class Fault {
    None,
    Refuse,                // 200 {"ok":false,"error":<code>}
    RefuseWithoutCode,     // 200 {"ok":false}
    OkWithStatus500,       // the normal answer ("ok" true and all) with status 500
    Html502,               // 502 with an HTML page
    Oversize,              // the normal answer padded to kOversizeBytes, still valid JSON
    Hang,                  // never answers
    EmptySubscriptionURL,  // 200 {"ok":true,"subscription_url":""}
  };

  struct Options {
    std::string certFile, keyFile;  // TLS with these; both empty: plain HTTP
    uint16_t port = 0;              // 0: a port the kernel picks
  };

  using Handler = std::function<HttpReply(const HttpRequest&)>;

  static base::Result<std::unique_ptr<ApiServer>> Start(Options opts);
  ~ApiServer();

  // "https://127.0.0.1:<port>" (or http), the client's API origin.
  std::string origin() const;
  uint16_t port() const;

  // Adds or replaces the handler of (method, path).
  void route(const std::string& method, const std::string& path, Handler handler);

  // Makes every request for `path` misbehave until cleared; `code` is the refusal
  // code of Fault::Refuse.
  void setFault(const std::string& path, Fault fault, std::string code = {});
  void clearFaults();

  // The link that a successful verification answers with.
  void setSubscriptionLink(std::string link);
  // Every code mailed from now on is `code` (empty: six random digits again).
  void setCode(std::string code);
  // The code last mailed to `email` and still valid (letter case and surrounding
  // blanks of the address do not matter); empty when none.
  std::string codeFor(const std::string& email) const;
  // Called for every code "mailed" (on the server's threads).
  void onMail(std::function<void(const std::string& email, const std::string& code)> fn);

  // Requests received so far, in order; with a path, only those for it.
  std::vector<HttpRequest> requests() const;
  std::vector<HttpRequest> requests(const std::string& path) const;

  // A reply with a JSON body.
  static HttpReply JsonReply(const base::Json& body, int status = 200);

 private:
  ApiServer() = default;
  HttpReply handle(const HttpRequest& req);
  HttpReply login(const HttpRequest& req);
  HttpReply verify(const HttpRequest& req);
  HttpReply telemetryChoice(const HttpRequest& req);
  void installRoutes();

  struct Pending {
    std::string code;
    int wrong = 0;
  };
  struct FaultSetting {
    Fault fault = Fault::None;
    std::string code;
  };

  std::unique_ptr<HttpServer> http_;
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Handler> routes_;  // (method, path)
  std::map<std::string, FaultSetting> faults_;
  std::map<std::string, Pending> codes_;  // by normalised address
  std::string link_;
  std::string fixedCode_;
  std::function<void(const std::string&, const std::string&)> onMail_;
  std::vector<HttpRequest> seen_;
};

}  // namespace velkin::testing
