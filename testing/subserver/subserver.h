// A subscription server for tests: HTTP/1.1 over TLS (or plain), on loopback,
// answering each path as told and recording what it was asked.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "testing/httpserver/http_server.h"

namespace velkin::testing {

class SubServer {
 public:
  struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool hang = false;   // accept the request and never answer
    bool reset = false;  // close the connection without answering
  };
  struct Seen {
    std::string method, target;
    std::map<std::string, std::string> headers;  // lower-cased names
  };

  // TLS when both files are given (TLS 1.2 and 1.3, ALPN "http/1.1"), else plain HTTP.
  static base::Result<std::unique_ptr<SubServer>> Start(std::string certFile = {}, std::string keyFile = {});
  ~SubServer();

  // Answers requests for `path` (the target without its query). Unknown paths get 404.
  void route(const std::string& path, Reply reply);
  uint16_t port() const { return http_->port(); }
  // Requests received so far, in order.
  std::vector<Seen> requests() const;
  size_t hits(const std::string& path) const;

 private:
  SubServer() = default;
  HttpReply answer(const HttpRequest& req);

  std::unique_ptr<HttpServer> http_;
  mutable std::mutex mu_;
  std::map<std::string, Reply> routes_;
  std::vector<Seen> seen_;
};

}  // namespace velkin::testing
