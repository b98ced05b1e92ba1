#include "net/http.h"
#include "net/hostport.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "base/format.h"
#include "net/errors.h"
#include "net/http1.h"
#include "net/http2.h"
#include "net/run.h"

namespace velkin::net {

namespace {

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

void Headers::Set(std::string name, std::string value) {
  Remove(name);
  Add(std::move(name), std::move(value));
}

void Headers::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualsNoCase(f.name, name); });
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualsNoCase(f.name, name); });
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualsNoCase(f.name, name)) return f.value;
  }
  return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (EqualsNoCase(f.name, name)) out.push_back(f.value);
  }
  return out;
}

void Body::watch(const asio::any_io_executor& ex) {
  if (!ctx_ || (watch_ex_ && watch_ex_ == ex)) return;
  watch_ex_ = ex;
  std::weak_ptr<Source> weak = src_;
  watch_ = ctx_->onDone([weak, ex] {
    asio::post(ex, [weak] {
      if (auto s = weak.lock()) s->Close();
    });
  });
}

Task<base::Result<size_t>> Body::Read(asio::mutable_buffer buf) {
  if (!src_) co_return base::New("read body: body is closed");
  if (done_) co_return size_t{0};
  if (ctx_) {
    if (auto e = ctx_->err()) co_return base::Errorf("read body: %w", e);
    watch(co_await asio::this_coro::executor);
  }
  auto n = co_await src_->Read(buf);
  if (!n.ok()) {
    if (auto e = ctx_ ? ctx_->err() : nullptr) {
      if (base::Is(e, DeadlineExceeded())) co_return base::Errorf("read body: i/o timeout: %w", e);
      co_return base::Errorf("read body: %w", e);
    }
    co_return n.error();
  }
  if (*n == 0 && buf.size() > 0) done_ = true;
  co_return n;
}

Task<base::Result<std::string>> Body::ReadUpTo(size_t max) {
  std::string out;
  std::vector<char> buf(std::min<size_t>(64 * 1024, std::max<size_t>(max, 1)));
  while (out.size() < max) {
    size_t want = std::min(buf.size(), max - out.size());
    auto n = co_await Read(asio::buffer(buf.data(), want));
    if (!n.ok()) co_return n.error();
    if (*n == 0) break;
    out.append(buf.data(), *n);
  }
  co_return out;
}

void Body::Close() {
  watch_.reset();
  if (src_) src_->Close();
  src_.reset();
  ctx_.reset();
}

namespace {

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The request and the response head on a connected stream.
Task<base::Result<Response>> Exchange(StreamPtr stream, bool h2, Ctx body_ctx, const Request& req, const Url& url,
                                      size_t max_header_bytes, Http2Shape shape = Http2Shape::Standard) {
  if (h2) co_return co_await http2::RoundTrip(stream, req, url, max_header_bytes, body_ctx, shape);
  auto wire = http1::SerializeRequest(req, url);
  if (!wire.ok()) {
    stream->Close();
    co_return wire.error();
  }
  if (auto e = co_await stream->Write(asio::buffer(*wire))) {
    stream->Close();
    co_return e;
  }
  auto reader = std::make_shared<http1::Reader>(stream);
  auto resp = co_await http1::ReadResponse(reader, req.method == "HEAD", max_header_bytes, body_ctx);
  if (!resp.ok()) {
    stream->Close();
    co_return resp.error();
  }
  resp->url = url;
  co_return resp;
}

// One exchange on a new connection: dial, TLS for https, then HTTP/2 or HTTP/1.1.
Task<base::Result<Response>> RoundTrip(Ctx head_ctx, Ctx body_ctx, const Request& req, const Url& url,
                                       const ClientOptions& opts) {
  DialFunc dial = opts.dial;
  if (!dial) dial = TcpDialer(DialOptions{.timeout = opts.connect_timeout});
  std::string address = JoinHostPort(url.host, url.EffectivePort());
  auto conn = co_await dial(head_ctx, "tcp", address);
  if (!conn.ok()) co_return conn.error();
  StreamPtr stream = *conn;
  bool h2 = false;
  if (url.scheme == "https") {
    TlsConfig tls = opts.tls;
    if (tls.server_name.empty()) tls.server_name = url.host;
    tls.alpn = opts.try_http2 ? std::vector<std::string>{"h2", "http/1.1"} : std::vector<std::string>{"http/1.1"};
    auto t = co_await TlsConnect(head_ctx, stream, tls);
    if (!t.ok()) co_return t.error();
    h2 = (*t)->Alpn() == "h2";
    stream = *t;
  }
  co_return co_await Exchange(stream, h2, body_ctx, req, url, opts.max_header_bytes);
}

Task<base::Result<Response>> DoImpl(Ctx req_ctx, Request req, ClientOptions opts) {
  auto url = ParseHttpUrl(req.url);
  if (!url.ok()) co_return url.error();
  Url current = *url;
  for (int hop = 0;; ++hop) {
    Ctx head_ctx = opts.header_timeout.count() > 0 ? WithTimeout(req_ctx, opts.header_timeout) : req_ctx;
    auto resp = co_await Run(head_ctx, RoundTrip(head_ctx, req_ctx, req, current, opts));
    if (!resp.ok()) {
      const auto& e = resp.error();
      std::string what = base::Sprintf("%s %s", req.method, current.String());
      if (base::Is(e, DeadlineExceeded()) && head_ctx != req_ctx && !req_ctx->done())
        co_return base::Errorf("%s: timeout awaiting response headers: %w", what, e);
      co_return base::Errorf("%s: %w", what, e);
    }
    if (!opts.follow_redirects || !IsRedirect(resp->status)) co_return resp;
    std::string location = resp->headers.Get("Location");
    if (location.empty()) co_return resp;
    if (hop >= opts.max_redirects) {
      resp->body->Close();
      co_return base::Errorf("%s %s: stopped after %d redirects", req.method, req.url, opts.max_redirects);
    }
    auto next = ResolveReference(current, location);
    resp->body->Close();
    if (!next.ok()) co_return base::Errorf("redirect from %s: %w", current.String(), next.error());
    // 301/302/303 turn into a GET without body (as browsers do); 307/308 repeat as is.
    if (resp->status == 303 || ((resp->status == 301 || resp->status == 302) && req.method == "POST")) {
      if (req.method != "HEAD") req.method = "GET";
      req.body.clear();
      req.headers.Remove("Content-Type");
    }
    // Credentials and a caller-chosen TLS name stay with the host they were meant for.
    if (next->host != current.host) {
      req.headers.Remove("Authorization");
      req.headers.Remove("Cookie");
      opts.tls.server_name.clear();
    }
    current = *next;
  }
}

}  // namespace

Task<base::Result<Response>> Do(Ctx ctx, Request req, ClientOptions opts) {
  Ctx req_ctx = opts.total_timeout.count() > 0 ? WithTimeout(ctx, opts.total_timeout) : WithCancel(ctx);
  auto r = co_await Run(req_ctx, DoImpl(req_ctx, std::move(req), std::move(opts)));
  if (!r.ok() && base::Is(r.error(), DeadlineExceeded()) && !base::As<NetError>(r.error()))
    co_return base::Errorf("http request: i/o timeout: %w", r.error());
  co_return r;
}

Task<base::Result<Response>> DoOnStream(Ctx ctx, StreamPtr stream, bool http2, Request req, StreamRequestOptions opts) {
  auto url = ParseHttpUrl(req.url);
  if (!url.ok()) {
    stream->Close();
    co_return url.error();
  }
  Ctx req_ctx = opts.total_timeout.count() > 0 ? WithTimeout(ctx, opts.total_timeout) : WithCancel(ctx);
  Ctx head_ctx = opts.header_timeout.count() > 0 ? WithTimeout(req_ctx, opts.header_timeout) : req_ctx;
  auto r = co_await Run(head_ctx, Exchange(stream, http2, req_ctx, req, *url, opts.max_header_bytes, opts.http2_shape));
  if (!r.ok()) {
    stream->Close();
    std::string what = base::Sprintf("%s %s", req.method, url->String());
    if (base::Is(r.error(), DeadlineExceeded()))
      co_return base::Errorf("%s: timeout awaiting response headers: %w", what, r.error());
    co_return base::Errorf("%s: %w", what, r.error());
  }
  co_return r;
}

}  // namespace velkin::net
