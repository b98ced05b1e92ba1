// A small HTTP/1.1 web site for tests, on plain sockets and a thread per
// connection, so it shares no code with the HTTP clients and proxies it serves:
// a probe endpoint that answers 204, any status on request, bodies of a given
// size, uploads, and a page that never answers. Every answer closes its
// connection.
//
//   GET /generate_204    204 No Content
//   GET /status/N        status N, empty body (a Location for 3xx)
//   GET /bytes/N         200 with N bytes of PatternBytes; with "?rate=R" they are
//                        sent at R bytes per second
//   GET /from            200 "This request came from IP.\n" with the client's address
//                        (through a tunnel: the server's)
//   POST /upload         200 with the number of body bytes read (Content-Length)
//   GET /hang            reads the request and never answers (until the site stops)
//   anything else        200 "hello from the test site\n"
//
// The query is not part of the path that selects the answer and is counted.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace velkin::testkit {

inline constexpr const char* kSiteHello = "hello from the test site\n";

// `n` bytes of a fixed, position-dependent pattern (a shifted, cut or repeated
// range shows).
std::string PatternBytes(size_t n);

class WebSite {
 public:
  // Listens on `ip` (an IPv4 address; "0.0.0.0" for all) with a port from the
  // kernel. The socket belongs to the network namespace of the calling thread.
  // Null when it cannot listen; `why` says why.
  static std::unique_ptr<WebSite> Start(const std::string& ip = "127.0.0.1", std::string* why = nullptr);
  ~WebSite();
  WebSite(const WebSite&) = delete;
  WebSite& operator=(const WebSite&) = delete;

  uint16_t port() const { return port_; }
  // "http://IP:PORT" + path (IP as given to Start).
  std::string url(const std::string& path) const;
  // How many requests asked for `path` (the path of the request line).
  int requests(const std::string& path) const;
  // Requests at /hang now waiting.
  int hanging() const { return hanging_; }

 private:
  WebSite() = default;
  void serve(int fd, const std::string& peer);

  std::string ip_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> hanging_{0};
  mutable std::mutex mu_;
  std::condition_variable idle_;
  int serving_ = 0;  // connections being served, each on a detached thread
  std::map<std::string, int> requests_;
  std::thread accept_;
};

}  // namespace velkin::testkit
