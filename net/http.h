// The HTTP client: HTTP/1.1 (own strict, bounded parser) and HTTP/2 (nghttp2,
// when ALPN picks "h2"), over any stream given by a dial function.
//
// Every request uses a connection of its own, closed when the response body is
// closed; no proxy is taken from the environment; redirects are followed only
// when asked. Limits: time until the response headers arrive, total time
// (body reading included), header section size; the body reader takes a byte
// limit from the caller.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "net/context.h"
#include "net/stream.h"
#include "net/tcp.h"
#include "net/tls.h"
#include "net/url.h"

namespace velkin::net {

// Header fields in order; names compare without regard to letter case.
class Headers {
 public:
  struct Field {
    std::string name, value;
  };
  void Add(std::string name, std::string value) { fields_.push_back({std::move(name), std::move(value)}); }
  // Replaces every field of that name with one.
  void Set(std::string name, std::string value);
  void Remove(std::string_view name);
  bool Has(std::string_view name) const;
  // The first value, or empty.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  const std::vector<Field>& fields() const { return fields_; }
  size_t size() const { return fields_.size(); }

 private:
  std::vector<Field> fields_;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;    // Host, Content-Length and Connection are set by the client
  std::string body;   // sent with a Content-Length when not empty (or for POST/PUT/PATCH)
};

struct ClientOptions {
  // Opens the connection ("tcp", "host:port"); none: plain TCP with
  // connect_timeout (0: only the request's own limits apply).
  DialFunc dial;
  std::chrono::milliseconds connect_timeout{0};
  // Offer "h2" by ALPN on https; HTTP/1.1 otherwise.
  bool try_http2 = true;
  // TLS settings for https; server_name defaults to the URL's host, alpn is
  // set by the client.
  TlsConfig tls;
  // Follow 301, 302, 303, 307 and 308 (at most max_redirects times).
  bool follow_redirects = false;
  int max_redirects = 10;
  // From the start of the request until the response headers have arrived; 0 = none.
  std::chrono::milliseconds header_timeout{0};
  // The whole request including reading the body; 0 = none.
  std::chrono::milliseconds total_timeout{0};
  // Upper bound of the response's header section (status line, fields, trailers).
  size_t max_header_bytes = 256 * 1024;
};

// The response body: read it, then close it (the destructor closes too). Reads
// run under the request's context and total limit.
class Body {
 public:
  class Source {
   public:
    virtual ~Source() = default;
    // 0 = end of body.
    virtual Task<base::Result<size_t>> Read(asio::mutable_buffer buf) = 0;
    virtual void Close() = 0;
  };

  Body(std::unique_ptr<Source> src, Ctx ctx) : src_(std::move(src)), ctx_(std::move(ctx)) {}
  ~Body() { Close(); }
  Body(const Body&) = delete;
  Body& operator=(const Body&) = delete;

  // Up to buf.size() bytes; 0 at the end of the body.
  Task<base::Result<size_t>> Read(asio::mutable_buffer buf);
  // Reads until the end or until `max` bytes are read, whichever is first
  // (ask for limit + 1 to detect a body over the limit).
  Task<base::Result<std::string>> ReadUpTo(size_t max);
  void Close();

 private:
  void watch(const asio::any_io_executor& ex);

  std::shared_ptr<Source> src_;
  Ctx ctx_;
  bool done_ = false;
  // Ends a pending read when the context ends, by closing the source on the
  // reading task's executor (cheaper per read than Run).
  Context::Registration watch_;
  asio::any_io_executor watch_ex_;
};

struct Response {
  int status = 0;
  std::string reason;  // HTTP/1.1 only
  std::string proto;   // "HTTP/1.1", "HTTP/1.0" or "HTTP/2"
  Headers headers;
  std::unique_ptr<Body> body;
  Url url;             // the URL that answered (after redirects)
};

// Sends one request and returns the response once its headers have arrived.
Task<base::Result<Response>> Do(Ctx ctx, Request req, ClientOptions opts = {});

// What an HTTP/2 connection looks like from its first frames: this client's own
// preface, or the Chromium browser's (SETTINGS 1:65536 2:0 4:6291456 6:262144, a
// connection window raised by 15663105, pseudo-headers :method :authority :scheme
// :path, and HEADERS with an exclusive priority of weight 256 on stream 0), for a
// stream whose TLS handshake is already the browser's.
enum class Http2Shape { Standard, Chromium };

struct StreamRequestOptions {
  std::chrono::milliseconds header_timeout{0};
  std::chrono::milliseconds total_timeout{0};
  size_t max_header_bytes = 256 * 1024;
  Http2Shape http2_shape = Http2Shape::Standard;
};

// One request on a stream the caller connected (and, for https, already ran
// its own TLS handshake on, e.g. a browser-like one): HTTP/2 when `http2`
// (the protocol ALPN chose), else HTTP/1.1 with "Connection: close". The URL
// gives the request target, the Host/:authority and the scheme; nothing is
// dialled and no redirect is followed. The stream belongs to the response body
// afterwards (closing the body closes it); on failure it is closed.
Task<base::Result<Response>> DoOnStream(Ctx ctx, StreamPtr stream, bool http2, Request req,
                                        StreamRequestOptions opts = {});

}  // namespace velkin::net
