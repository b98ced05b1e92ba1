#include "testing/httpserver/http_server.h"

#include <cctype>
#include <charconv>

#include "base/format.h"
#include "net/run.h"
#include "net/tls.h"

namespace velkin::testing {

namespace {

constexpr size_t kMaxHead = 64 * 1024;
constexpr std::chrono::minutes kHangLimit{5};

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trimmed(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 413: return "Content Too Large";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    default: return "Status";
  }
}

HttpReply plain(int status, std::string text) {
  HttpReply r;
  r.status = status;
  r.body = std::move(text);
  return r;
}

std::string render(const HttpReply& r) {
  std::string out = base::Sprintf("HTTP/1.1 %d %s\r\nContent-Length: %d\r\nConnection: close\r\n", r.status,
                                  reason(r.status), r.body.size());
  for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
  out += "\r\n";
  out += r.body;
  return out;
}

// Splits the head (request line and fields, without the blank line) into `req`;
// false when it is not a request.
bool parseHead(const std::string& head, HttpRequest& req) {
  size_t lineEnd = head.find("\r\n");
  std::string line = head.substr(0, lineEnd);
  size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return false;
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t q = req.target.find('?');
  req.path = req.target.substr(0, q);
  req.query = q == std::string::npos ? "" : req.target.substr(q + 1);
  for (size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2; pos < head.size();) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    std::string field = head.substr(pos, end - pos);
    size_t colon = field.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    req.headers[lower(field.substr(0, colon))] = trimmed(field.substr(colon + 1));
    pos = end + 2;
  }
  return true;
}

net::TlsServerConfig serverTls(const std::string& cert, const std::string& key) {
  return net::TlsServerConfig{cert, key, {"http/1.1"}};
}

// The request's Content-Length (0 without one); false when it is not a number.
bool contentLength(const HttpRequest& req, size_t& out) {
  auto it = req.headers.find("content-length");
  out = 0;
  if (it == req.headers.end()) return true;
  const std::string& v = it->second;
  auto res = std::from_chars(v.data(), v.data() + v.size(), out);
  return res.ec == std::errc() && res.ptr == v.data() + v.size();
}

}  // namespace

struct HttpServer::TaskGuard {
  HttpServer* s;
  explicit TaskGuard(HttpServer* srv) : s(srv) {}
  ~TaskGuard() {
    std::lock_guard lock(s->mu_);
    if (--s->tasks_ == 0) s->idle_.notify_all();
  }
};

base::Result<std::unique_ptr<HttpServer>> HttpServer::Start(Handler handler, std::string certFile,
                                                            std::string keyFile, uint16_t port) {
  auto listener = net::TcpListener::Listen("127.0.0.1:" + std::to_string(port));
  if (!listener) return listener.error();
  std::unique_ptr<HttpServer> s(new HttpServer());
  s->handler_ = std::move(handler);
  s->listener_ = *listener;
  s->port_ = s->listener_->Port();
  s->cert_ = std::move(certFile);
  s->key_ = std::move(keyFile);
  s->ctx_ = net::WithCancel(net::Background());
  s->tasks_ = 1;
  net::Spawn(s->listener_->Executor(), s->ctx_, s->acceptLoop());
  return s;
}

HttpServer::~HttpServer() {
  // Ending the context ends the accept loop (which closes the listener on its
  // own strand) and every connection's task, hanging ones included.
  ctx_->cancel();
  std::unique_lock lock(mu_);
  idle_.wait_for(lock, std::chrono::seconds(10), [this] { return tasks_ == 0; });
}

net::Task<void> HttpServer::acceptLoop() {
  TaskGuard guard(this);
  // Bounded by the server's lifetime: the destructor ends the context.
  while (!ctx_->err()) {
    auto conn = co_await net::Run(ctx_, listener_->Accept());
    if (!conn) break;
    {
      std::lock_guard lock(mu_);
      ++tasks_;
    }
    net::StreamPtr stream = *conn;
    net::Spawn(stream->GetExecutor(), ctx_, serve(stream));
  }
  listener_->Close();
}

net::Task<void> HttpServer::serve(net::StreamPtr conn) {
  TaskGuard guard(this);
  if (!cert_.empty()) {
    auto tls = co_await net::TlsAccept(ctx_, conn, serverTls(cert_, key_));
    if (!tls) co_return;
    conn = *tls;
  }
  std::string data;
  std::vector<char> buf(16 * 1024);
  size_t headEnd;
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
    auto n = co_await net::Run(ctx_, conn->ReadSome(asio::buffer(buf)));
    if (!n || *n == 0 || data.size() > kMaxHead) {
      conn->Close();
      co_return;
    }
    data.append(buf.data(), *n);
  }
  HttpRequest req;
  req.tls = !cert_.empty();
  HttpReply reply;
  if (!parseHead(data.substr(0, headEnd), req)) {
    reply = plain(400, "bad request");
  } else if (req.headers.count("transfer-encoding")) {
    reply = plain(501, "chunked request bodies are not supported");
  } else {
    size_t length = 0;
    if (!contentLength(req, length)) {
      reply = plain(400, "bad content-length");
    } else if (length > kMaxBody) {
      reply = plain(413, "body too large");
    } else {
      req.body = data.substr(headEnd + 4);
      while (req.body.size() < length) {
        auto n = co_await net::Run(ctx_, conn->ReadSome(asio::buffer(buf)));
        if (!n || *n == 0) {
          conn->Close();
          co_return;
        }
        req.body.append(buf.data(), *n);
      }
      req.body.resize(length);
      reply = handler_(req);
    }
  }
  if (reply.reset) {
    conn->Close();
    co_return;
  }
  if (reply.hang) {
    // Holds the connection until the client gives up or the server stops, and
    // at most kHangLimit.
    net::Ctx hold = net::WithTimeout(ctx_, kHangLimit);
    while (true) {
      auto n = co_await net::Run(hold, conn->ReadSome(asio::buffer(buf)));
      if (!n || *n == 0) break;
    }
    conn->Close();
    co_return;
  }
  std::string out = render(reply);
  (void)co_await net::Run(ctx_, conn->Write(asio::buffer(out)));
  (void)co_await net::Run(ctx_, conn->ShutdownWrite());
  conn->Close();
}

}  // namespace velkin::testing
