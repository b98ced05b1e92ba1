// HTTP/3 on a QUIC connection (nghttp3): the control and QPACK streams, and
// requests without a body, which carry the authentication.
#include <cstdlib>

#include "hysteria/quic_conn.h"
#include "net/run.h"

namespace velkin::hysteria {
namespace {

RequestState* reqOf(void* stream_user) { return static_cast<RequestState*>(stream_user); }

int h3AckedCb(nghttp3_conn*, int64_t, uint64_t, void*, void*) { return 0; }

int h3StreamCloseCb(nghttp3_conn*, int64_t, uint64_t, void*, void* su) {
  if (auto* r = reqOf(su)) {
    if (!r->done && !r->err) r->err = base::New("http/3 request stream closed early");
    r->changed->notify();
  }
  return 0;
}

int h3RecvDataCb(nghttp3_conn*, int64_t id, const uint8_t* data, size_t len, void* cu, void* su) {
  auto* d = implOf(cu);
  ngtcp2_conn_extend_max_stream_offset(d->conn, id, len);
  ngtcp2_conn_extend_max_offset(d->conn, len);
  if (auto* r = reqOf(su)) {
    if (r->resp.body.size() + len > r->max_body) {
      r->err = base::Errorf("http/3 response body over %d bytes", r->max_body);
      r->changed->notify();
      return 0;
    }
    r->resp.body.append(reinterpret_cast<const char*>(data), len);
  }
  return 0;
}

int h3DeferredCb(nghttp3_conn*, int64_t id, size_t consumed, void* cu, void*) {
  auto* d = implOf(cu);
  ngtcp2_conn_extend_max_stream_offset(d->conn, id, consumed);
  ngtcp2_conn_extend_max_offset(d->conn, consumed);
  return 0;
}

int h3HeaderCb(nghttp3_conn*, int64_t, int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value, uint8_t, void*, void* su) {
  auto* r = reqOf(su);
  if (!r) return 0;
  auto n = nghttp3_rcbuf_get_buf(name), v = nghttp3_rcbuf_get_buf(value);
  std::string key(reinterpret_cast<const char*>(n.base), n.len), val(reinterpret_cast<const char*>(v.base), v.len);
  if (key == ":status") {
    r->resp.status = std::atoi(val.c_str());
  } else if (r->resp.headers.size() < 256) {
    r->resp.headers.emplace_back(std::move(key), std::move(val));
  }
  return 0;
}

int h3EndHeadersCb(nghttp3_conn*, int64_t, int, void*, void* su) {
  if (auto* r = reqOf(su)) {
    r->headers_done = true;
    r->changed->notify();
  }
  return 0;
}

int h3EndStreamCb(nghttp3_conn*, int64_t, void*, void* su) {
  if (auto* r = reqOf(su)) {
    r->done = true;
    r->changed->notify();
  }
  return 0;
}

int h3StopSendingCb(nghttp3_conn*, int64_t id, uint64_t code, void* cu, void*) {
  ngtcp2_conn_shutdown_stream_write(implOf(cu)->conn, id, code);
  return 0;
}

int h3ResetCb(nghttp3_conn*, int64_t id, uint64_t code, void* cu, void*) {
  ngtcp2_conn_shutdown_stream_write(implOf(cu)->conn, id, code);
  return 0;
}

}  // namespace

Err QuicConn::Impl::setupH3() {
  nghttp3_callbacks cb{};
  cb.acked_stream_data = h3AckedCb;
  cb.stream_close = h3StreamCloseCb;
  cb.recv_data = h3RecvDataCb;
  cb.deferred_consume = h3DeferredCb;
  cb.recv_header = h3HeaderCb;
  cb.end_headers = h3EndHeadersCb;
  cb.end_stream = h3EndStreamCb;
  cb.stop_sending = h3StopSendingCb;
  cb.reset_stream = h3ResetCb;
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  settings.qpack_max_dtable_capacity = 0;
  settings.qpack_blocked_streams = 0;
  if (nghttp3_conn_client_new(&h3, &cb, &settings, nghttp3_mem_default(), this) != 0) return base::New("nghttp3 setup failed");
  int64_t ctrl = 0, enc = 0, dec = 0;
  if (ngtcp2_conn_open_uni_stream(conn, &ctrl, nullptr) != 0 || ngtcp2_conn_open_uni_stream(conn, &enc, nullptr) != 0 ||
      ngtcp2_conn_open_uni_stream(conn, &dec, nullptr) != 0)
    return base::New("peer allows too few unidirectional streams for http/3");
  if (nghttp3_conn_bind_control_stream(h3, ctrl) != 0 || nghttp3_conn_bind_qpack_streams(h3, enc, dec) != 0)
    return base::New("nghttp3 stream binding failed");
  return nullptr;
}

std::string H3Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return {};
}

net::Task<Result<H3Response>> QuicConn::Request(net::Ctx ctx, std::vector<std::pair<std::string, std::string>> headers,
                                                bool headers_only, size_t max_body) {
  auto s = shared_from_this();
  co_return co_await onStrand(impl_->strand, requestOn(s, ctx, std::move(headers), headers_only, max_body));
}

net::Task<Result<H3Response>> requestOn(std::shared_ptr<QuicConn> s, net::Ctx ctx,
                                        std::vector<std::pair<std::string, std::string>> headers, bool headers_only,
                                        size_t max_body) {
  {
    auto* d = s->impl();
    if (d->fail) co_return d->fail;
    if (!d->h3) co_return base::New("http/3 is not ready");
    int64_t sid = -1;
    // Bounded by the peer's stream limit updates and the context.
    while (ngtcp2_conn_open_bidi_stream(d->conn, &sid, nullptr) == NGTCP2_ERR_STREAM_ID_BLOCKED) {
      if (d->fail) co_return d->fail;
      if (!co_await d->state_changed->wait() || ctx->err()) co_return ctx->err() ? ctx->err() : net::Canceled();
    }
    if (sid < 0) co_return base::New("cannot open a request stream");
    auto req = std::make_shared<RequestState>();
    req->id = sid;
    req->max_body = max_body;
    req->changed = std::make_unique<Signal>(d->strand);
    d->requests[sid] = req;
    std::vector<nghttp3_nv> nva;
    for (auto& [k, v] : headers)
      nva.push_back(nghttp3_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(k.data())),
                               reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), k.size(), v.size(),
                               NGHTTP3_NV_FLAG_NONE});
    if (nghttp3_conn_submit_request(d->h3, sid, nva.data(), nva.size(), nullptr, req.get()) != 0)
      co_return base::New("http/3 request refused");
    d->kick();
    while (!req->err && !(headers_only ? req->headers_done : req->done)) {
      if (!co_await req->changed->wait() || ctx->err()) {
        nghttp3_conn_set_stream_user_data(d->h3, sid, nullptr);
        ngtcp2_conn_shutdown_stream(d->conn, sid, NGHTTP3_H3_REQUEST_CANCELLED);
        d->kick();
        co_return ctx->err() ? ctx->err() : net::Canceled();
      }
    }
    if (d->h3) nghttp3_conn_set_stream_user_data(d->h3, sid, nullptr);
    d->requests.erase(sid);
    if (req->err && !(headers_only && req->headers_done)) co_return req->err;
    co_return std::move(req->resp);
  }
}

}  // namespace velkin::hysteria
