// A small HTTP/1.1 server for test peers: TLS (with the caller's certificate)
// or plain, on loopback, one request per connection ("Connection: close"), every
// request handed to one function that decides the answer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "net/context.h"
#include "net/tcp.h"

namespace velkin::testing {

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // the target without its query
  std::string query;   // without the "?"
  std::map<std::string, std::string> headers;  // lower-cased names; the last value of a name
  std::string body;
  bool tls = false;    // came over TLS
};

struct HttpReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Keep the connection open without answering until the client goes away or
  // the server stops (at most five minutes).
  bool hang = false;
  // Close the connection without answering.
  bool reset = false;
};

class HttpServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;

  // Listens on 127.0.0.1 (`port` 0: one the kernel picks). TLS when both files are
  // given (ALPN "http/1.1"), else plain HTTP. The handler runs on the server's
  // threads, one call per request, possibly several at once.
  static base::Result<std::unique_ptr<HttpServer>> Start(Handler handler, std::string certFile = {},
                                                         std::string keyFile = {}, uint16_t port = 0);
  // Ends the listener and every connection (hanging ones too) and waits for them.
  ~HttpServer();

  uint16_t port() const { return port_; }
  bool tls() const { return !cert_.empty(); }

  // Largest request body read; a longer one gets 413.
  static constexpr size_t kMaxBody = 1 << 20;

 private:
  HttpServer() = default;
  net::Task<void> acceptLoop();
  net::Task<void> serve(net::StreamPtr conn);

  Handler handler_;
  std::shared_ptr<net::TcpListener> listener_;
  net::Ctx ctx_;
  std::string cert_, key_;
  uint16_t port_ = 0;
  // Tasks still running; the destructor waits for them, since they use `this`.
  std::mutex mu_;
  std::condition_variable idle_;
  int tasks_ = 0;
  struct TaskGuard;
};

}  // namespace velkin::testing
