// The HTTP proxy server of "http" inbounds: CONNECT tunnels, and requests with
// an absolute http:// URI forwarded one by one over a kept-alive client
// connection. Credentials come in Proxy-Authorization (Basic); without them
// the answer is 407.
#include <sys/socket.h>

#include <charconv>

#include "base/format.h"
#include "net/hostport.h"
#include "proxy/http_proxy.h"
#include "proxy/inbound.h"
#include "proxy/outbound.h"

namespace velkin::proxy {

namespace {

constexpr size_t kMaxLine = 8 * 1024;

// Buffered reading over a socket, with bytes read ahead kept for the next step.
class Reader {
 public:
  explicit Reader(Socket& s) : s_(s) {}
  // Reads through the empty line that ends a head; the head without it.
  // Empty on error or EOF; `tooLong` when the limit was hit.
  Task<std::optional<std::string>> head(size_t limit, bool* tooLong) {
    while (true) {
      auto end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string h = buf_.substr(0, end);
        buf_.erase(0, end + 4);
        co_return h;
      }
      // Tolerate blank lines before a request (RFC 9112, 2.2).
      while (buf_.rfind("\r\n", 0) == 0) buf_.erase(0, 2);
      if (buf_.size() > limit) {
        *tooLong = true;
        co_return std::nullopt;
      }
      if (!co_await fill()) co_return std::nullopt;
    }
  }
  Task<std::optional<std::string>> line() {
    while (true) {
      auto end = buf_.find("\r\n");
      if (end != std::string::npos) {
        std::string l = buf_.substr(0, end + 2);
        buf_.erase(0, end + 2);
        co_return l;
      }
      if (buf_.size() > kMaxLine || !co_await fill()) co_return std::nullopt;
    }
  }
  // Copies `n` bytes to `out`.
  Task<bool> copy(uint64_t n, Socket& out) {
    while (n > 0) {
      if (buf_.empty() && !co_await fill()) co_return false;
      size_t take = size_t(std::min<uint64_t>(n, buf_.size()));
      if (!co_await write(out, std::string_view(buf_).substr(0, take))) co_return false;
      buf_.erase(0, take);
      n -= take;
    }
    co_return true;
  }
  Task<bool> copyUntilEof(Socket& out) {
    while (true) {
      if (!buf_.empty() && !co_await write(out, buf_)) co_return false;
      buf_.clear();
      if (!co_await fill()) co_return true;
    }
  }
  // A chunked body, passed on as it is, with its sizes checked.
  Task<bool> copyChunked(Socket& out) {
    while (true) {
      auto l = co_await line();
      if (!l) co_return false;
      std::string_view sz(*l);
      sz = sz.substr(0, sz.find_first_of(";\r"));
      while (!sz.empty() && (sz.back() == ' ' || sz.back() == '\t')) sz.remove_suffix(1);
      uint64_t n = 0;
      auto [end, ec] = std::from_chars(sz.data(), sz.data() + sz.size(), n, 16);
      if (sz.empty() || sz.size() > 15 || ec != std::errc() || end != sz.data() + sz.size()) co_return false;
      if (!co_await write(out, *l)) co_return false;
      if (n == 0) break;
      if (!co_await copy(n, out)) co_return false;
      auto crlf = co_await line();
      if (!crlf || *crlf != "\r\n" || !co_await write(out, *crlf)) co_return false;
    }
    // Trailer lines up to the empty one.
    for (size_t i = 0; i < http::kMaxHeaders; i++) {
      auto l = co_await line();
      if (!l || !co_await write(out, *l)) co_return false;
      if (*l == "\r\n") co_return true;
    }
    co_return false;
  }
  std::string takeBuffered() { return std::move(buf_); }
  static Task<bool> write(Socket& s, std::string_view b) {
    asio::error_code ec;
    co_await asio::async_write(s, asio::buffer(b), asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }

 private:
  Task<bool> fill() {
    std::array<char, 16 * 1024> tmp;
    asio::error_code ec;
    size_t n = co_await s_.async_read_some(asio::buffer(tmp), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n == 0) co_return false;
    buf_.append(tmp.data(), n);
    co_return true;
  }
  Socket& s_;
  std::string buf_;
};

std::string simpleResponse(int status, std::string_view reason, std::string_view extra = {}, bool close = true) {
  std::string body = base::Sprintf("%d %s\n", status, reason);
  return base::Sprintf("HTTP/1.1 %d %s\r\n%sContent-Type: text/plain\r\nContent-Length: %d\r\n%s\r\n%s", status, reason,
                       extra, body.size(), close ? "Connection: close\r\n" : "", body);
}

int statusFor(const Err& err) {
  const DialError* d = base::As<DialError>(err);
  if (d && d->code() == "blocked") return 403;
  if (d && d->code() == "timeout") return 504;
  return 502;
}

std::string_view reasonFor(int status) {
  switch (status) {
    case 403: return "Forbidden";
    case 504: return "Gateway Timeout";
    default: return "Bad Gateway";
  }
}

// Waits for an outbound's answer about one connection.
struct Outcome {
  explicit Outcome(Executor ex) : wake(ex) { wake.expires_at(asio::steady_timer::time_point::max()); }
  asio::steady_timer wake;
  bool done = false;
  Err err;
  void set(Err e) {
    if (done) return;
    done = true;
    err = std::move(e);
    wake.cancel();
  }
  Task<Err> wait() {
    asio::error_code ec;
    while (!done) co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return err;
  }
};

}  // namespace

Task<void> ServeHttp(std::shared_ptr<InboundContext> ctx, std::unique_ptr<Socket> s, IpAddr peer, uint16_t peerPort) {
  auto ex = co_await asio::this_coro::executor;
  Runtime& rt = *ctx->rt;
  const InboundConfig& cfg = ctx->cfg;
  Reader in(*s);
  bool first = true;
  while (true) {
    // The first head must come within the handshake limit, later ones within the idle limit.
    auto limit = first ? std::max<uint32_t>(rt.policy.handshakeSec, 1) : std::max<uint32_t>(rt.policy.connIdleSec, 1);
    HandshakeDeadline deadline(ex, s.get(), std::chrono::seconds(limit));
    bool tooLong = false;
    auto text = co_await in.head(http::kMaxHead, &tooLong);
    deadline.disarm();
    first = false;
    if (!text) {
      if (tooLong) co_await Reader::write(*s, simpleResponse(431, "Request Header Fields Too Large"));
      co_return;
    }
    auto req = http::ParseRequest(*text);
    if (!req) {
      rt.log.debug("http inbound %q: client %s: %v", cfg.tag, peer.String(), req.error());
      co_await Reader::write(*s, simpleResponse(400, "Bad Request"));
      co_return;
    }
    if (!cfg.accounts.empty()) {
      const std::string* auth = req->get("Proxy-Authorization");
      auto creds = auth ? http::BasicCredentials(*auth) : std::nullopt;
      if (!creds || !AccountMatches(cfg.accounts, creds->first, creds->second)) {
        if (auth) rt.log.info("http inbound %q: client %s: wrong username or password", cfg.tag, peer.String());
        co_await Reader::write(*s, simpleResponse(407, "Proxy Authentication Required",
                                                  "Proxy-Authenticate: Basic realm=\"proxy\"\r\n"));
        co_return;
      }
    }
    if (req->method == "CONNECT") {
      auto hp = net::SplitHostPort(req->target);
      if (!hp.ok() || hp->host.empty() || hp->port == 0) {
        co_await Reader::write(*s, simpleResponse(400, "Bad Request"));
        co_return;
      }
      auto conn = std::make_shared<Connection>(ctx->rt, ex, cfg.tag, Destination::Make(hp->host, hp->port));
      conn->sourceIp = peer;
      conn->sourcePort = peerPort;
      conn->setPrefix(in.takeBuffered());
      conn->setStream(std::move(s));
      conn->allowEarlyReply();
      conn->onEstablished([](Connection& c, Err err) -> Task<void> {
        if (!c.stream()) co_return;
        if (err) {
          int st = statusFor(err);
          co_await Reader::write(*c.stream(), simpleResponse(st, reasonFor(st)));
        } else {
          co_await Reader::write(*c.stream(), "HTTP/1.1 200 Connection established\r\n\r\n");
        }
      });
      co_await rt.route(std::move(conn));
      co_return;
    }
    // A request to forward: it names its server in an absolute URI.
    auto target = http::ParseAbsoluteUri(req->target);
    auto framing = http::RequestFraming(*req);
    if (!target || !framing) {
      co_await Reader::write(*s, simpleResponse(400, "Bad Request"));
      co_return;
    }
    bool keepAlive = req->version == "HTTP/1.1" ? !req->hasToken("Connection", "close")
                                                : req->hasToken("Connection", "keep-alive") ||
                                                      req->hasToken("Proxy-Connection", "keep-alive");
    std::string method = req->method;
    req->target = target->path;
    req->remove("Proxy-Authorization");
    req->remove("Proxy-Connection");
    if (!req->has("Host")) {
      req->headers.emplace_back("Host", target->port == 80 ? target->host : base::Sprintf("%s:%d", target->host, target->port));
    }
    // The request goes out over one end of a local pair; routing and the
    // outbound take the other end like any connection.
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) {
      co_await Reader::write(*s, simpleResponse(500, "Internal Server Error"));
      co_return;
    }
    Socket up(ex, asio::generic::stream_protocol(AF_UNIX, 0), fds[1]);
    auto outcome = std::make_shared<Outcome>(ex);
    {
      auto conn = std::make_shared<Connection>(ctx->rt, ex, cfg.tag, Destination::Make(target->host, target->port));
      conn->sourceIp = peer;
      conn->sourcePort = peerPort;
      conn->setStream(std::make_unique<Socket>(ex, asio::generic::stream_protocol(AF_UNIX, 0), fds[0]));
      conn->onEstablished([outcome](Connection&, Err err) -> Task<void> {
        outcome->set(std::move(err));
        co_return;
      });
      conn->onAbandoned([outcome] { outcome->set(NewDialError("failed", "connection dropped")); });
      asio::co_spawn(ex, rt.route(std::move(conn)), asio::detached);
    }
    if (Err err = co_await outcome->wait()) {
      int st = statusFor(err);
      co_await Reader::write(*s, simpleResponse(st, reasonFor(st), {}, true));
      co_return;
    }
    // Request head and body to the server, while its answer may already come.
    bool sent = co_await Reader::write(up, http::Serialize(*req, true));
    if (sent && framing->kind == http::Framing::Length) sent = co_await in.copy(framing->length, up);
    if (sent && framing->kind == http::Framing::Chunked) sent = co_await in.copyChunked(up);
    if (!sent) co_return;
    Reader back(up);
    std::optional<http::Head> resp;
    while (true) {
      bool big = false;
      auto rtext = co_await back.head(http::kMaxHead, &big);
      auto parsed = rtext ? http::ParseResponse(*rtext) : base::Result<http::Head>(base::New("no response"));
      if (!parsed) {
        co_await Reader::write(*s, simpleResponse(502, "Bad Gateway"));
        co_return;
      }
      resp = std::move(*parsed);
      if (resp->status >= 200 || resp->status == 101) break;
      // Interim answers (100 Continue) pass through.
      if (!co_await Reader::write(*s, http::Serialize(*resp, false))) co_return;
    }
    if (resp->status == 101) {
      // Protocol switches are not carried over forwarded requests.
      co_await Reader::write(*s, simpleResponse(502, "Bad Gateway"));
      co_return;
    }
    auto rf = http::ResponseFraming(*resp, method);
    if (!rf) {
      co_await Reader::write(*s, simpleResponse(502, "Bad Gateway"));
      co_return;
    }
    if (resp->hasToken("Connection", "close") || rf->kind == http::Framing::UntilClose) keepAlive = false;
    resp->remove("Connection");
    resp->remove("Keep-Alive");
    resp->remove("Proxy-Connection");
    if (!keepAlive) resp->headers.emplace_back("Connection", "close");
    resp->version = "HTTP/1.1";  // a proxy answers in its own version
    if (!co_await Reader::write(*s, http::Serialize(*resp, false))) co_return;
    bool ok = true;
    if (rf->kind == http::Framing::Length) ok = co_await back.copy(rf->length, *s);
    if (rf->kind == http::Framing::Chunked) ok = co_await back.copyChunked(*s);
    if (rf->kind == http::Framing::UntilClose) ok = co_await back.copyUntilEof(*s);
    asio::error_code ec;
    up.close(ec);
    if (!ok || !keepAlive) {
      s->shutdown(asio::socket_base::shutdown_send, ec);
      co_return;
    }
  }
}

}  // namespace velkin::proxy
