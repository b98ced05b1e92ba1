#include "net/http2.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "base/format.h"
#include "net/errors.h"
#include "net/frame_cursor.h"

namespace velkin::net::http2 {

namespace {

constexpr size_t kReadChunk = 256 * 1024;
// Large windows keep a fast server from waiting on WINDOW_UPDATE; the memory
// held is still bounded by one socket read, since data is only read on demand.
constexpr int32_t kWindow = 16 * 1024 * 1024;

// The browser's preface: its settings, and a connection window of 15 MiB (65535 +
// the WINDOW_UPDATE of 15663105).
constexpr nghttp2_settings_entry kChromiumSettings[] = {
    {NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, 65536},
    {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
    {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 6291456},
    {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, 262144},
};
constexpr int32_t kChromiumConnectionWindow = 15 * 1024 * 1024;

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool ConnectionSpecific(const std::string& lname) {
  return lname == "host" || lname == "connection" || lname == "keep-alive" || lname == "proxy-connection" ||
         lname == "transfer-encoding" || lname == "upgrade" || lname == "te" || lname == "content-length";
}

base::Err H2Error(std::string detail, bool ended_early = false) {
  return std::make_shared<NetError>(NetError::Info{
      .op = "http2", .detail = std::move(detail), .end = ended_early ? EndKind::UnexpectedEof : EndKind::None});
}

size_t H2PayloadLength(const uint8_t* h) { return (size_t(h[0]) << 16) | (size_t(h[1]) << 8) | h[2]; }

// Follows the frame boundaries of what the server sends (RFC 9113 4.1: a
// 9-byte header with a 24-bit payload length, then the payload), so that reads
// can stop at a boundary and a DATA payload can be read where it belongs.
struct H2FrameCursor : FrameCursor<9, H2PayloadLength> {
  // Inside the payload of an unpadded DATA frame of `stream`: those bytes reach
  // the data callback unchanged and in place.
  bool in_plain_data(int32_t stream) const {
    if (body_left == 0 || header[3] != NGHTTP2_DATA || (header[4] & NGHTTP2_FLAG_PADDED)) return false;
    uint32_t id = (uint32_t(header[5] & 0x7f) << 24) | (uint32_t(header[6]) << 16) | (uint32_t(header[7]) << 8) |
                  header[8];
    return id == static_cast<uint32_t>(stream);
  }
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(StreamPtr s, size_t max_header_bytes, Http2Shape shape)
      : s_(std::move(s)), max_header_bytes_(max_header_bytes), shape_(shape) {}
  ~Session() {
    if (session_) nghttp2_session_del(session_);
  }

  base::Err init() {
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return H2Error("out of memory");
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Session::OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &Session::OnHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Session::OnFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Session::OnDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Session::OnStreamClose);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &Session::OnFrameSend);
    int rv = nghttp2_session_client_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return H2Error(nghttp2_strerror(rv));
    if (shape_ == Http2Shape::Chromium) {
      if ((rv = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, kChromiumSettings,
                                        std::size(kChromiumSettings))) != 0) {
        return H2Error(nghttp2_strerror(rv));
      }
      nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kChromiumConnectionWindow);
      return nullptr;
    }
    nghttp2_settings_entry iv[] = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kWindow)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(max_header_bytes_)},
    };
    if ((rv = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, 3)) != 0) return H2Error(nghttp2_strerror(rv));
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kWindow);
    return nullptr;
  }

  base::Err submit(const Request& req, const Url& url) {
    bool chromium = shape_ == Http2Shape::Chromium;
    std::string authority = req.headers.Has("Host") ? req.headers.Get("Host") : url.Authority();
    std::vector<std::pair<std::string, std::string>> fields;
    if (chromium) {
      fields = {{":method", req.method}, {":authority", authority}, {":scheme", url.scheme}, {":path", url.Target()}};
    } else {
      fields = {{":method", req.method}, {":scheme", url.scheme}, {":authority", authority}, {":path", url.Target()}};
    }
    for (const auto& f : req.headers.fields()) {
      std::string lname = Lower(f.name);
      if (ConnectionSpecific(lname)) continue;
      if (lname.empty() || lname.front() == ':') return base::Errorf("invalid header name %q", f.name);
      for (char c : f.value) {
        if (c == '\r' || c == '\n' || c == '\0') return base::Errorf("invalid value of header %s", f.name);
      }
      fields.emplace_back(lname, f.value);
    }
    bool wants_length = !req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
    if (wants_length) fields.emplace_back("content-length", std::to_string(req.body.size()));
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : fields) {
      nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    }
    body_ = req.body;
    nghttp2_data_provider prd{};
    prd.source.ptr = this;
    prd.read_callback = &Session::ReadRequestBody;
    // The browser marks its request exclusive on stream 0 with weight 256 (the
    // PRIORITY flag on HEADERS); nullptr leaves the flag off.
    nghttp2_priority_spec chromiumPriority;
    nghttp2_priority_spec_init(&chromiumPriority, 0, 256, 1);
    stream_id_ = nghttp2_submit_request(session_, chromium ? &chromiumPriority : nullptr, nva.data(), nva.size(),
                                        body_.empty() ? nullptr : &prd, this);
    if (stream_id_ < 0) return H2Error(nghttp2_strerror(stream_id_));
    return nullptr;
  }

  // Sends what nghttp2 has queued.
  Task<base::Err> flush() {
    out_.clear();
    for (;;) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) co_return H2Error(nghttp2_strerror(static_cast<int>(n)));
      if (n == 0) break;
      out_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
      if (out_.size() >= kReadChunk) {
        if (auto e = co_await s_->Write(asio::buffer(out_))) co_return e;
        out_.clear();
      }
    }
    if (!out_.empty()) {
      if (auto e = co_await s_->Write(asio::buffer(out_))) co_return e;
    }
    co_return nullptr;
  }

  // One round: send pending frames, read once (up to the next frame
  // boundary), process. The payload of a DATA frame of our stream is read
  // straight into the caller's buffer when a body read is waiting, and nghttp2
  // parses it there, so the data callback finds it in place.
  Task<base::Err> pump() {
    if (auto e = co_await flush()) co_return e;
    if (in_.empty()) in_.resize(kReadChunk);
    uint8_t* at = reinterpret_cast<uint8_t*>(in_.data());
    size_t room = std::min(in_.size(), cursor_.to_boundary());
    size_t target_room = target_.size() - target_used_;
    if (target_room > 0 && cursor_.in_plain_data(stream_id_)) {
      at = static_cast<uint8_t*>(target_.data()) + target_used_;
      room = std::min(target_room, cursor_.body_left);
    }
    auto n = co_await s_->ReadSome(asio::buffer(at, room));
    if (!n.ok()) co_return n.error();
    if (*n == 0) co_return H2Error("connection closed before the response ended", true);
    cursor_.feed(at, *n);
    ssize_t rv = nghttp2_session_mem_recv(session_, at, *n);
    if (rv < 0) co_return H2Error(nghttp2_strerror(static_cast<int>(rv)));
    auto sent = co_await flush();  // our GOAWAY, if the peer broke the protocol
    if (failure_) co_return failure_;
    if (sent) co_return sent;
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_) && !ended_)
      co_return H2Error("session ended before the response");
    co_return nullptr;
  }

  Task<base::Err> awaitHeaders() {
    if (auto e = co_await flush()) co_return e;
    while (!headers_done_) {
      if (failure_) co_return failure_;
      if (closed_) co_return H2Error("stream closed without a response", true);
      if (auto e = co_await pump()) co_return e;
    }
    co_return nullptr;
  }

  Task<base::Result<size_t>> readBody(asio::mutable_buffer buf) {
    if (buf.size() == 0) co_return size_t{0};
    if (data_.size() > data_pos_) {
      size_t n = std::min(buf.size(), data_.size() - data_pos_);
      std::memcpy(buf.data(), data_.data() + data_pos_, n);
      data_pos_ += n;
      co_return n;
    }
    data_.clear();
    data_pos_ = 0;
    // Data that arrives now goes straight into the caller's buffer; only what
    // does not fit is kept in data_.
    target_ = buf;
    target_used_ = 0;
    while (target_used_ == 0 && data_.empty()) {
      if (failure_ || ended_ || closed_) break;
      if (auto e = co_await pump()) {
        target_ = {};
        co_return e;
      }
    }
    target_ = {};
    if (target_used_ > 0) co_return target_used_;
    if (!data_.empty()) co_return co_await readBody(buf);
    if (failure_) co_return failure_;
    if (ended_) co_return size_t{0};
    co_return H2Error("stream closed before the body ended", true);
  }

  void close() { s_->Close(); }

  int status_ = 0;
  Headers headers_;

 private:
  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Session*>(user);
    if (frame->hd.stream_id == self->stream_id_ && !self->headers_done_) {
      self->pending_ = Headers();
      self->pending_status_ = 0;
      self->header_bytes_ = 0;
    }
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* self = static_cast<Session*>(user);
    if (frame->hd.stream_id != self->stream_id_ || frame->hd.type != NGHTTP2_HEADERS) return 0;
    self->header_bytes_ += namelen + valuelen + 32;
    if (self->header_bytes_ > self->max_header_bytes_) {
      self->failure_ = ProtocolError("http2", base::Sprintf("header section over %d bytes", self->max_header_bytes_));
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    std::string n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (self->headers_done_) return 0;  // trailers are not kept
    if (n == ":status") {
      int code = 0;
      for (char c : v) code = code * 10 + (c - '0');
      self->pending_status_ = code;
    } else if (!n.empty() && n.front() != ':') {
      self->pending_.Add(std::move(n), std::move(v));
    }
    return 0;
  }

  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Session*>(user);
    if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.last_stream_id < self->stream_id_ && !self->headers_done_) {
      self->failure_ = H2Error(base::Sprintf("server sent GOAWAY (%s) before answering",
                                             nghttp2_http2_strerror(frame->goaway.error_code)),
                               true);
    }
    if (frame->hd.stream_id != self->stream_id_) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && !self->headers_done_) {
      if (self->pending_status_ >= 100 && self->pending_status_ < 200) return 0;  // interim response
      self->status_ = self->pending_status_;
      self->headers_ = std::move(self->pending_);
      self->headers_done_ = true;
    }
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
      self->ended_ = true;
    return 0;
  }

  static int OnDataChunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len, void* user) {
    auto* self = static_cast<Session*>(user);
    if (stream_id != self->stream_id_) return 0;
    auto* next = static_cast<uint8_t*>(self->target_.data()) + self->target_used_;
    if (data == next) {  // read into place by pump()
      self->target_used_ += len;
      return 0;
    }
    size_t room = self->target_.size() - self->target_used_;
    size_t direct = std::min(room, len);
    if (direct > 0) {
      std::memcpy(static_cast<char*>(self->target_.data()) + self->target_used_, data, direct);
      self->target_used_ += direct;
    }
    self->data_.append(reinterpret_cast<const char*>(data) + direct, len - direct);
    return 0;
  }

  static int OnFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Session*>(user);
    if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR && !self->failure_) {
      self->failure_ = H2Error(base::Sprintf("the server broke the protocol (%s)",
                                             nghttp2_http2_strerror(frame->goaway.error_code)));
    }
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user) {
    auto* self = static_cast<Session*>(user);
    if (stream_id != self->stream_id_) return 0;
    self->closed_ = true;
    if (error_code != NGHTTP2_NO_ERROR && !self->ended_ && !self->failure_) {
      self->failure_ = H2Error(base::Sprintf("stream reset: %s", nghttp2_http2_strerror(error_code)), true);
    }
    return 0;
  }

  static ssize_t ReadRequestBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                                 nghttp2_data_source*, void* user) {
    auto* self = static_cast<Session*>(user);
    size_t n = std::min(length, self->body_.size() - self->body_pos_);
    std::memcpy(buf, self->body_.data() + self->body_pos_, n);
    self->body_pos_ += n;
    if (self->body_pos_ == self->body_.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  StreamPtr s_;
  size_t max_header_bytes_;
  Http2Shape shape_;
  nghttp2_session* session_ = nullptr;
  int32_t stream_id_ = -1;
  std::string body_;
  size_t body_pos_ = 0;
  std::string out_;
  std::vector<char> in_;
  Headers pending_;
  int pending_status_ = 0;
  size_t header_bytes_ = 0;
  bool headers_done_ = false;
  bool ended_ = false;
  bool closed_ = false;
  base::Err failure_;
  std::string data_;
  size_t data_pos_ = 0;
  asio::mutable_buffer target_;
  size_t target_used_ = 0;
  H2FrameCursor cursor_;
};

class H2Body : public Body::Source {
 public:
  explicit H2Body(std::shared_ptr<Session> s) : s_(std::move(s)) {}
  Task<base::Result<size_t>> Read(asio::mutable_buffer buf) override { co_return co_await s_->readBody(buf); }
  void Close() override { s_->close(); }

 private:
  std::shared_ptr<Session> s_;
};

}  // namespace

Task<base::Result<Response>> RoundTrip(StreamPtr s, const Request& req, const Url& url, size_t max_header_bytes,
                                       Ctx body_ctx, Http2Shape shape) {
  auto session = std::make_shared<Session>(s, max_header_bytes, shape);
  if (auto e = session->init()) co_return e;
  if (auto e = session->submit(req, url)) co_return e;
  if (auto e = co_await session->awaitHeaders()) co_return e;
  Response resp;
  resp.status = session->status_;
  resp.proto = "HTTP/2";
  resp.headers = session->headers_;
  resp.url = url;
  resp.body = std::make_unique<Body>(std::make_unique<H2Body>(session), std::move(body_ctx));
  co_return resp;
}

}  // namespace velkin::net::http2
