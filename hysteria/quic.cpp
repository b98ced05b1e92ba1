#include "hysteria/quic.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "base/format.h"
#include "base/random.h"
#include "net/errors.h"
#include "hysteria/byte_queue.h"
#include "hysteria/gso.h"
#include "hysteria/packet_buffer.h"
#include "hysteria/strand.h"
#include "net/run.h"

namespace velkin::hysteria {

namespace {

constexpr uint64_t kStreamWindow = 8 << 20;
constexpr uint64_t kConnWindow = 20 << 20;
constexpr size_t kMaxUnsent = 8 << 20;       // per stream, before Write waits
constexpr size_t kMaxQueuedDatagrams = 1024;  // each way; more are dropped
constexpr size_t kPacketBuf = 65536;
// Packets the reader takes in one go before it lets queued work (the writer,
// stream calls, timers) run, when the socket never runs dry.
constexpr int kReadBurst = 64;

ngtcp2_tstamp now() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

const Err& errConnClosed() {
  static const Err* e = new Err(base::New("quic connection closed"));  // never destroyed: used by run-loop threads at exit
  return *e;
}

}  // namespace

// A writer parked until the stream has room again or fails. The timer belongs
// to the writer's executor; the connection wakes it by posting there.
struct Waiter {
  explicit Waiter(asio::any_io_executor e) : ex(e), timer(e, asio::steady_timer::time_point::max()) {}
  asio::any_io_executor ex;
  asio::steady_timer timer;
};

// What the stream's user writes, handed to the connection's strand without
// waiting for it: a write only queues its bytes here (and queues their
// pick-up on the strand, one at a time), and waits only while too much is
// unacknowledged.
struct Sender {
  std::mutex mu;  // guards everything below
  std::deque<std::string> incoming;  // written, not yet picked up by the strand
  uint64_t written = 0;              // bytes accepted by Write
  uint64_t acked = 0;                // bytes acknowledged by the peer
  bool shut = false;                 // ShutdownWrite was called
  bool pickup_posted = false;
  Err err;                            // the stream or the connection failed
  std::shared_ptr<Waiter> waiting;    // the writer to wake, while it waits
  std::shared_ptr<Waiter> waiter;     // kept for the next wait on the same executor
};

struct StreamState {
  int64_t id = -1;
  Sender tx;
  // Sending (on the strand): chunks stay where they are until acknowledged
  // (ngtcp2 refers to them).
  std::deque<std::string> chunks;
  uint64_t chunks_base = 0;  // stream offset of chunks.front()
  uint64_t queued = 0;       // stream offset after the last queued byte
  uint64_t sent = 0;         // stream offset handed to ngtcp2
  bool fin_wanted = false, fin_sent = false, blocked = false;
  // Receiving: in blocks, so reading never moves what is still unread.
  ByteQueue rbuf;
  bool rfin = false;
  Err err;  // reset by the peer or the connection ended
  std::unique_ptr<Signal> readable;
};

namespace {

// The wake runs on the waiter's executor, where its timer lives.
void wake(std::shared_ptr<Waiter> w) {
  if (w) asio::post(w->ex, [w] { w->timer.expires_at(asio::steady_timer::time_point::min()); });
}

// On the strand: writes fail from now on with `e` (the first error stays),
// a waiting writer at once.
void failWrites(StreamState& s, const Err& e) {
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lock(s.tx.mu);
    if (!s.tx.err) s.tx.err = e;
    w = std::move(s.tx.waiting);
  }
  wake(std::move(w));
}

// On the strand: the stream has failed (the first error stays).
void failStream(StreamState& s, const Err& e) {
  if (!s.err) s.err = e;
  failWrites(s, s.err);
}

}  // namespace

struct RequestState {
  int64_t id = -1;
  H3Response resp;
  bool headers_done = false, done = false;
  size_t max_body = 0;
  Err err;
  std::unique_ptr<Signal> changed;
};

struct QuicConn::Impl {
  asio::any_io_executor strand;
  PacketConnPtr pconn;
  QuicOptions opts;
  asio::ip::udp::endpoint peer;
  sockaddr_storage local_sa{}, remote_sa{};
  socklen_t local_len = 0, remote_len = 0;
  ngtcp2_path path{};
  ngtcp2_crypto_conn_ref ref{};
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  gnutls_certificate_credentials_t cred = nullptr;
  nghttp3_conn* h3 = nullptr;
  std::map<int64_t, std::shared_ptr<StreamState>> streams;
  std::map<int64_t, std::shared_ptr<RequestState>> requests;
  std::deque<std::string> dgram_out, dgram_in;
  std::unique_ptr<Signal> state_changed;  // handshake, close, datagram in, streams allowed
  std::unique_ptr<asio::steady_timer> timer;
  bool handshake_done = false, writing = false, write_again = false, closed = false;
  bool write_posted = false;  // a writer start is queued on the strand
  bool timer_armed = false;
  ngtcp2_tstamp timer_at = 0;  // when the armed timer fires
  ngtcp2_tstamp pace_at = 0;   // when the next burst is due, after one cut short for pacing
  // The one writer's packet buffer: made once, not per kick (the writer runs
  // after nearly every packet read).
  PacketBuffer wbuf = PacketBuffer(kPacketBuf);
  Err fail;
  Err tls_verify_err;
  // What GnuTLS checks the certificate against when the server name is an IP
  // address: it keeps pointers to both for the whole handshake, so they live
  // here, with the connection.
  std::string verify_ip;
  gnutls_typed_vdata_st verify_data{};
  std::chrono::steady_clock::time_point next_send{};
  std::weak_ptr<QuicConn> self;

  ~Impl() {
    if (h3) nghttp3_conn_del(h3);
    if (conn) ngtcp2_conn_del(conn);
    if (tls) gnutls_deinit(tls);
    if (cred) gnutls_certificate_free_credentials(cred);
  }

  void notifyAll() {
    state_changed->notify();
    for (auto& [id, s] : streams) s->readable->notify();
    for (auto& [id, r] : requests) r->changed->notify();
  }

  void die(Err e) {
    if (fail) return;
    fail = e ? e : errConnClosed();
    closed = true;
    for (auto& [id, s] : streams) failStream(*s, fail);
    for (auto& [id, r] : requests)
      if (!r->err) r->err = fail;
    if (timer) timer->cancel();
    if (pconn) pconn->Close();
    notifyAll();
  }

  Err liberr(const char* op, int rv) {
    if (tls_verify_err) return tls_verify_err;
    if (rv == NGTCP2_ERR_CRYPTO) {
      uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
      return net::TlsError(op, base::Sprintf("tls handshake failed (alert %d)", alert));
    }
    if (rv == NGTCP2_ERR_IDLE_CLOSE) return base::New("quic connection idle timeout");
    if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) return base::New("quic handshake timeout");
    if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) {
      const ngtcp2_connection_close_error* ce = nullptr;
      ngtcp2_connection_close_error cerr;
      ngtcp2_conn_get_connection_close_error(conn, &cerr);
      ce = &cerr;
      return base::Errorf("quic connection closed by peer (code 0x%x)", ce->error_code);
    }
    return base::Errorf("%s: %s", op, std::string(ngtcp2_strerror(rv)));
  }

  // ---- writing ----
  void kick();
  net::Task<void> writer();
  net::Task<void> reader();
  void armTimer();
  // Fills `buf` with the next packet; 0 when nothing is left; <0 fatal.
  ngtcp2_ssize nextPacket(uint8_t* buf, size_t len, ngtcp2_tstamp ts);

  // ---- HTTP/3 ----
  Err setupH3();
};

// Coroutines get their state as parameters (copied into the frame), never as
// lambda captures, which would dangle once the lambda object is gone.
net::Task<void> runWriter(std::shared_ptr<QuicConn> s) { co_await s->impl()->writer(); }
net::Task<void> runReader(std::shared_ptr<QuicConn> s) { co_await s->impl()->reader(); }
net::Task<void> sendLast(PacketConnPtr pconn, std::shared_ptr<std::vector<uint8_t>> buf, size_t n, asio::ip::udp::endpoint peer) {
  co_await pconn->WriteTo(asio::buffer(buf->data(), n), peer);
  pconn->Close();
}
net::Task<Err> waitHandshake(std::shared_ptr<QuicConn> conn, net::Ctx ctx) {
  auto* d = conn->impl();
  while (!d->handshake_done && !d->fail) {
    if (!co_await d->state_changed->wait() || ctx->err()) break;
  }
  if (d->handshake_done && !d->fail) co_return nullptr;
  co_return d->fail ? d->fail : (ctx->err() ? ctx->err() : base::New("quic handshake interrupted"));
}
net::Task<Result<std::string>> recvDatagramOn(std::shared_ptr<QuicConn> s);
net::Task<Result<H3Response>> requestOn(std::shared_ptr<QuicConn> s, net::Ctx ctx,
                                        std::vector<std::pair<std::string, std::string>> headers, bool headers_only,
                                        size_t max_body);
net::Task<Result<net::StreamPtr>> openStreamOn(std::shared_ptr<QuicConn> s, net::Ctx ctx, asio::any_io_executor user);

// ngtcp2 and nghttp3 callbacks.
namespace {

QuicConn::Impl* implOf(void* user) { return static_cast<QuicConn::Impl*>(user); }

void randCb(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { base::RandomFill(dest, len); }

int newCidCb(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void*) {
  if (base::RandomFill(cid->data, cidlen) || base::RandomFill(token, NGTCP2_STATELESS_RESET_TOKENLEN))
    return NGTCP2_ERR_CALLBACK_FAILURE;
  cid->datalen = cidlen;
  return 0;
}

int handshakeDoneCb(ngtcp2_conn*, void* user) {
  auto* d = implOf(user);
  d->handshake_done = true;
  if (d->setupH3()) return NGTCP2_ERR_CALLBACK_FAILURE;
  d->state_changed->notify();
  return 0;
}

int recvStreamDataCb(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                     void* user, void*) {
  auto* d = implOf(user);
  auto it = d->streams.find(id);
  if (it != d->streams.end()) {
    auto& s = *it->second;
    // The window we grant bounds what can arrive here.
    s.rbuf.append(data, len);
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.rfin = true;
    s.readable->notify();
    return 0;
  }
  if (!d->h3) {
    // A stream we never opened and no HTTP/3 to take it: refuse it.
    ngtcp2_conn_shutdown_stream(conn, id, NGHTTP3_H3_STREAM_CREATION_ERROR);
    ngtcp2_conn_extend_max_stream_offset(conn, id, len);
    ngtcp2_conn_extend_max_offset(conn, len);
    return 0;
  }
  auto n = nghttp3_conn_read_stream(d->h3, id, data, len, flags & NGTCP2_STREAM_DATA_FLAG_FIN);
  if (n < 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  ngtcp2_conn_extend_max_stream_offset(conn, id, static_cast<uint64_t>(n));
  ngtcp2_conn_extend_max_offset(conn, static_cast<uint64_t>(n));
  return 0;
}

int ackedCb(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* user, void*) {
  auto* d = implOf(user);
  auto it = d->streams.find(id);
  if (it != d->streams.end()) {
    auto& s = *it->second;
    uint64_t upto = offset + len;
    uint64_t before = s.chunks_base;
    while (!s.chunks.empty() && s.chunks_base + s.chunks.front().size() <= upto) {
      s.chunks_base += s.chunks.front().size();
      s.chunks.pop_front();
    }
    if (s.chunks_base != before) {
      std::shared_ptr<Waiter> w;
      {
        std::lock_guard lock(s.tx.mu);
        s.tx.acked = s.chunks_base;
        if (s.tx.written - s.tx.acked <= kMaxUnsent) w = std::move(s.tx.waiting);
      }
      wake(std::move(w));
    }
    return 0;
  }
  if (d->h3 && nghttp3_conn_add_ack_offset(d->h3, id, len) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

int streamCloseCb(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* user, void*) {
  auto* d = implOf(user);
  auto it = d->streams.find(id);
  if (it != d->streams.end()) {
    auto s = it->second;
    Err closed = base::Errorf("stream closed (code 0x%x)", code);
    if (!s->rfin) {
      failStream(*s, closed);
    } else {
      // Read to its end, but nothing more can be sent: a writer waiting for
      // acknowledgements that will not come (the peer stopped reading) is
      // told so instead of waiting for good.
      failWrites(*s, closed);
    }
    s->readable->notify();
    d->streams.erase(it);
    return 0;
  }
  if (d->h3) {
    if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) code = NGHTTP3_H3_NO_ERROR;
    int rv = nghttp3_conn_close_stream(d->h3, id, code);
    if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  auto r = d->requests.find(id);
  if (r != d->requests.end()) {
    if (!r->second->done && !r->second->err) r->second->err = base::New("http/3 request stream closed early");
    r->second->changed->notify();
    d->requests.erase(r);
  }
  return 0;
}

int streamResetCb(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* user, void*) {
  auto* d = implOf(user);
  auto it = d->streams.find(id);
  if (it != d->streams.end()) {
    failStream(*it->second, net::EofError(base::Sprintf("stream reset by peer (code 0x%x)", code)));
    it->second->readable->notify();
    return 0;
  }
  if (d->h3 && nghttp3_conn_shutdown_stream_read(d->h3, id) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

int extendStreamDataCb(ngtcp2_conn*, int64_t id, uint64_t, void* user, void*) {
  auto* d = implOf(user);
  auto it = d->streams.find(id);
  if (it != d->streams.end()) {
    it->second->blocked = false;
    return 0;
  }
  if (d->h3 && nghttp3_conn_unblock_stream(d->h3, id) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

int extendBidiCb(ngtcp2_conn*, uint64_t, void* user) {
  implOf(user)->state_changed->notify();
  return 0;
}

int recvDatagramCb(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* user) {
  auto* d = implOf(user);
  if (d->dgram_in.size() >= kMaxQueuedDatagrams) return 0;  // nobody reads: drop, like a full socket buffer
  d->dgram_in.emplace_back(reinterpret_cast<const char*>(data), len);
  d->state_changed->notify();
  return 0;
}

ngtcp2_conn* getConn(ngtcp2_crypto_conn_ref* ref) { return static_cast<QuicConn::Impl*>(ref->user_data)->conn; }

// nghttp3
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

int verifyPinCb(gnutls_session_t session) {
  auto* d = static_cast<QuicConn::Impl*>(gnutls_session_get_ptr(session) == nullptr
                                             ? nullptr
                                             : static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session))->user_data);
  if (!d) return GNUTLS_E_CERTIFICATE_ERROR;
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  std::vector<std::string> der;
  for (unsigned i = 0; i < n; ++i) der.emplace_back(reinterpret_cast<const char*>(certs[i].data), certs[i].size);
  if (Err e = CheckPin(d->opts.tls.pin_sha256, der)) {
    d->tls_verify_err = e;
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  return 0;
}

void toSockaddr(const asio::ip::udp::endpoint& ep, sockaddr_storage& sa, socklen_t& len) {
  std::memcpy(&sa, ep.data(), ep.size());
  len = static_cast<socklen_t>(ep.size());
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

void QuicConn::Impl::kick() {
  // The writer starts from the strand's queue, not right here: whatever is
  // already due on the strand (the rest of a batch of packets read, a stream's
  // read) runs first, so one write pass answers all of it, with one ACK for
  // the whole batch instead of one for every second packet.
  if (closed) return;
  if (writing) {
    write_again = true;
    return;
  }
  if (write_posted) return;
  write_posted = true;
  asio::post(strand, [w = self] {
    auto s = w.lock();
    if (!s) return;
    auto* d = s->impl();
    d->write_posted = false;
    if (d->closed || d->writing) return;
    d->writing = true;
    asio::co_spawn(d->strand, runWriter(s), asio::detached);
  });
}

ngtcp2_ssize QuicConn::Impl::nextPacket(uint8_t* buf, size_t len, ngtcp2_tstamp ts) {
  ngtcp2_pkt_info pi{};
  // Bounded by the data on hand: each pass either writes a packet or consumes a
  // blocked stream, and the MORE flag stops at a full packet.
  for (int guard = 0; guard < 4096; ++guard) {
    int64_t sid = -1;
    int fin = 0;
    nghttp3_vec h3vec[16];
    ngtcp2_vec vec[16];
    size_t vcnt = 0;
    StreamState* raw = nullptr;
    bool from_h3 = false;
    if (h3) {
      auto n = nghttp3_conn_writev_stream(h3, &sid, &fin, h3vec, 16);
      if (n < 0) return NGTCP2_ERR_CALLBACK_FAILURE;
      if (sid >= 0) {
        from_h3 = true;
        vcnt = static_cast<size_t>(n);
        for (size_t i = 0; i < vcnt; ++i) vec[i] = ngtcp2_vec{h3vec[i].base, h3vec[i].len};
      }
    }
    if (sid < 0) {
      for (auto& [id, s] : streams) {
        if (s->blocked) continue;
        bool want_fin = s->fin_wanted && !s->fin_sent;
        if (s->sent >= s->queued && !want_fin) continue;
        raw = s.get();
        sid = id;
        uint64_t off = s->chunks_base, covered = s->sent;
        for (auto& c : s->chunks) {
          if (vcnt == 16) break;
          uint64_t end = off + c.size();
          if (end > s->sent) {
            size_t skip = static_cast<size_t>(s->sent > off ? s->sent - off : 0);
            vec[vcnt++] = ngtcp2_vec{reinterpret_cast<uint8_t*>(c.data()) + skip, c.size() - skip};
            covered = end;
          }
          off = end;
        }
        // FIN fixes the final size at what this write carries: only with the
        // last queued byte in it (else the rest would be cut off).
        fin = want_fin && covered == s->queued ? 1 : 0;
        break;
      }
    }
    if (sid < 0 && !dgram_out.empty()) {
      int accepted = 0;
      ngtcp2_vec dv{reinterpret_cast<uint8_t*>(dgram_out.front().data()), dgram_out.front().size()};
      auto nw = ngtcp2_conn_writev_datagram(conn, &path, &pi, buf, len, &accepted, NGTCP2_WRITE_DATAGRAM_FLAG_NONE, 0, &dv, 1, ts);
      if (nw < 0) {
        if (nw == NGTCP2_ERR_INVALID_ARGUMENT || nw == NGTCP2_ERR_INVALID_STATE) {
          dgram_out.pop_front();  // too large or not allowed: dropped
          continue;
        }
        return nw;
      }
      if (accepted || nw == 0) dgram_out.pop_front();  // a datagram that fits nowhere is dropped
      if (nw > 0) return nw;
      continue;
    }
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    ngtcp2_ssize ndata = -1;
    auto nw = ngtcp2_conn_writev_stream(conn, &path, &pi, buf, len, &ndata, flags, sid, vcnt ? vec : nullptr, vcnt, ts);
    if (nw < 0) {
      if (nw == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        if (from_h3) nghttp3_conn_block_stream(h3, sid);
        if (raw) raw->blocked = true;
        continue;
      }
      if (nw == NGTCP2_ERR_STREAM_SHUT_WR) {
        if (from_h3) nghttp3_conn_shutdown_stream_write(h3, sid);
        if (raw) {
          raw->sent = raw->queued;
          raw->fin_sent = true;
        }
        continue;
      }
      if (nw == NGTCP2_ERR_WRITE_MORE) {
        if (from_h3 && nghttp3_conn_add_write_offset(h3, sid, static_cast<size_t>(ndata)) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
        if (raw) {
          raw->sent += static_cast<uint64_t>(ndata);
          if (fin && raw->sent >= raw->queued) raw->fin_sent = true;
        }
        continue;
      }
      return nw;
    }
    if (ndata >= 0) {
      if (from_h3 && nghttp3_conn_add_write_offset(h3, sid, static_cast<size_t>(ndata)) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
      if (raw) {
        raw->sent += static_cast<uint64_t>(ndata);
        if (fin && raw->sent >= raw->queued) raw->fin_sent = true;
      }
    }
    if (nw == 0 && sid >= 0 && ndata < 0) {
      // Stream data did not fit (congestion window): stop here; acks reopen it.
      if (raw) return 0;
    }
    return nw;
  }
  return 0;
}

net::Task<void> QuicConn::Impl::writer() {
  auto keep = self.lock();
  PacketBuffer& buf = wbuf;  // only one writer runs at a time (`writing`)
  size_t mtu = std::min(ngtcp2_conn_get_max_tx_udp_payload_size(conn), buf.size());
  // Each pass ends when ngtcp2 has nothing more to send; kicks that arrive while
  // a write is in flight run one more pass. Packets of one size are gathered back
  // to back and leave in one segmented send: a packet of another size ends the
  // batch (a shorter one as its last segment).
  do {
    write_again = false;
    ngtcp2_tstamp ts = now();
    size_t quantum = ngtcp2_conn_get_send_quantum(conn);
    if (pace_at && ts > pace_at) {
      // This burst runs late for its slot (a timer fires when the system gets to
      // it): the time lost is sent now, up to a few quanta, else every late
      // wake-up would lower the rate for good.
      ngtcp2_conn_stat st;
      ngtcp2_conn_get_conn_stat(conn, &st);
      double owed = static_cast<double>(ts - pace_at) * st.pacing_rate;
      quantum += static_cast<size_t>(std::min(owed, 3.0 * static_cast<double>(quantum)));
    }
    pace_at = 0;
    size_t burst = 0;
    size_t batch = 0, seg = 0, count = 0;
    // Under an agreed rate each packet books its own share of time, so the rate
    // holds packet by packet: no batches then.
    bool paced = opts.max_send_rate > 0;
    auto flush = [&]() -> net::Task<void> {
      if (batch == 0) co_return;
      if (paced) {
        // Keep under the agreed rate: each packet books its share of a second.
        auto t = std::chrono::steady_clock::now();
        if (next_send > t) {
          asio::steady_timer wait(strand, next_send);
          asio::error_code ec;
          co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        next_send = std::max(next_send, t) + std::chrono::nanoseconds(static_cast<int64_t>(batch) * 1000000000LL /
                                                                      static_cast<int64_t>(opts.max_send_rate));
      }
      // A refused or unreachable send is like a lost packet; QUIC recovers or idles out.
      co_await pconn->WriteBatch(asio::buffer(buf.data(), batch), seg, peer);
      batch = 0;
      count = 0;
    };
    for (;;) {
      if (closed) break;
      auto n = nextPacket(buf.data() + batch, mtu, ts);
      if (n < 0) {
        die(liberr("write", static_cast<int>(n)));
        break;
      }
      if (n == 0) break;
      size_t sz = static_cast<size_t>(n);
      if (batch > 0 && sz > seg) {
        // Larger than the batch's segments: the batch leaves first, this packet
        // starts the next one.
        std::vector<uint8_t> pkt(buf.data() + batch, buf.data() + batch + sz);
        co_await flush();
        std::memcpy(buf.data(), pkt.data(), sz);
      }
      if (batch == 0) seg = sz;
      batch += sz;
      ++count;
      burst += sz;
      if (paced || sz < seg || count >= kMaxBatchSegments || batch + mtu > std::min(buf.size(), kMaxBatchBytes))
        co_await flush();
      if (burst >= quantum) {
        write_again = true;  // pacing: the timer brings the next burst
        break;
      }
    }
    co_await flush();
    if (!closed) {
      ngtcp2_conn_update_pkt_tx_time(conn, ts);
      if (write_again && burst >= quantum) pace_at = ngtcp2_conn_get_expiry(conn);
      armTimer();
    }
    if (write_again && burst >= quantum) break;
  } while (write_again && !closed);
  writing = false;
}

void QuicConn::Impl::armTimer() {
  // The expiry moves with nearly every packet; re-arming on every write pass
  // cost a timer system call and a cancelled handler each. The timer is only
  // moved when it has to fire earlier: one that fires early finds nothing due
  // and is armed again for the real expiry.
  ngtcp2_tstamp exp = ngtcp2_conn_get_expiry(conn);
  if (timer_armed && exp >= timer_at) return;
  ngtcp2_tstamp t = now();
  auto delay = exp > t ? std::chrono::nanoseconds(exp - t) : std::chrono::nanoseconds(0);
  timer_armed = true;
  timer_at = exp;
  timer->expires_after(delay);
  timer->async_wait([w = self](const asio::error_code& ec) {
    if (ec) return;
    auto s = w.lock();
    if (!s) return;
    auto* d = s->impl();
    d->timer_armed = false;
    if (d->closed) return;
    int rv = ngtcp2_conn_handle_expiry(d->conn, now());
    if (rv != 0) {
      d->die(d->liberr("timer", rv));
      return;
    }
    d->kick();  // every write pass ends by arming the timer again
  });
}

net::Task<void> QuicConn::Impl::reader() {
  auto keep = self.lock();
  PacketBuffer buf(kPacketBuf);
  int burst = 0;
  // Ends when the socket is closed (Close, or the connection died).
  while (!closed) {
    if (++burst > kReadBurst) {
      // The socket has not run dry for a while: the queued writer sends the
      // ACKs and the data due before more is read.
      burst = 0;
      co_await asio::post(strand, asio::use_awaitable);
      if (closed) break;
    }
    auto d = co_await pconn->ReadFrom(asio::buffer(buf));
    if (closed) break;
    if (!d.ok()) {
      die(d.error());
      break;
    }
    // An empty datagram is no QUIC packet (anyone can send one to our port);
    // ngtcp2 would refuse it as an invalid argument, which is not a reason to
    // end the connection.
    if (d->size == 0) continue;
    ngtcp2_pkt_info pi{};
    int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, buf.data(), d->size, now());
    if (rv != 0) {
      if (rv == NGTCP2_ERR_DISCARD_PKT || rv == NGTCP2_ERR_DROP_CONN) {
        if (rv == NGTCP2_ERR_DROP_CONN) die(liberr("read", rv));
        continue;
      }
      die(liberr("read", rv));
      break;
    }
    kick();
  }
}

QuicConn::QuicConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
QuicConn::~QuicConn() = default;

std::string H3Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return {};
}

net::Task<Result<std::shared_ptr<QuicConn>>> QuicConnect(net::Ctx ctx, PacketConnPtr pconn, asio::ip::udp::endpoint peer,
                                                         QuicOptions opts, asio::any_io_executor strand) {
  auto impl = std::make_unique<QuicConn::Impl>();
  auto* d = impl.get();
  d->strand = strand;
  d->pconn = pconn;
  d->opts = opts;
  d->peer = peer;
  d->state_changed = std::make_unique<Signal>(strand);
  d->timer = std::make_unique<asio::steady_timer>(strand);
  auto conn = std::make_shared<QuicConn>(std::move(impl));
  d->self = conn;

  // The connection always sees one path: the stable peer and an unspecified local
  // address, whatever socket or port is under it.
  asio::ip::udp::endpoint local(peer.address().is_v4() ? asio::ip::address(asio::ip::address_v4::any())
                                                       : asio::ip::address(asio::ip::address_v6::any()),
                                0);
  toSockaddr(local, d->local_sa, d->local_len);
  toSockaddr(peer, d->remote_sa, d->remote_len);
  d->path.local = ngtcp2_addr{reinterpret_cast<ngtcp2_sockaddr*>(&d->local_sa), d->local_len};
  d->path.remote = ngtcp2_addr{reinterpret_cast<ngtcp2_sockaddr*>(&d->remote_sa), d->remote_len};

  auto fail = [&](Err e) -> Result<std::shared_ptr<QuicConn>> {
    d->closed = true;
    pconn->Close();
    return e;
  };

  // TLS.
  if (gnutls_certificate_allocate_credentials(&d->cred) != 0) co_return fail(base::New("gnutls credentials"));
  if (!opts.tls.insecure_skip_verify && opts.tls.pin_sha256.empty()) {
    gnutls_certificate_set_x509_system_trust(d->cred);
    for (const auto& pem : opts.extra_roots_pem) {
      gnutls_datum_t dt{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())), static_cast<unsigned>(pem.size())};
      if (gnutls_certificate_set_x509_trust_mem(d->cred, &dt, GNUTLS_X509_FMT_PEM) < 0)
        co_return fail(base::New("bad extra root certificate"));
    }
  }
  if (!opts.tls.pin_sha256.empty()) gnutls_certificate_set_verify_function(d->cred, verifyPinCb);
  if (gnutls_init(&d->tls, GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA) != 0)
    co_return fail(base::New("gnutls init"));
  if (ngtcp2_crypto_gnutls_configure_client_session(d->tls) != 0) co_return fail(base::New("quic tls setup"));
  if (gnutls_priority_set_direct(d->tls,
                                 "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
                                 "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:%DISABLE_TLS13_COMPAT_MODE",
                                 nullptr) != 0)
    co_return fail(base::New("gnutls priorities"));
  d->ref.get_conn = getConn;
  d->ref.user_data = d;
  gnutls_session_set_ptr(d->tls, &d->ref);
  gnutls_credentials_set(d->tls, GNUTLS_CRD_CERTIFICATE, d->cred);
  std::vector<gnutls_datum_t> alpn;
  for (auto& a : d->opts.alpn)
    alpn.push_back(gnutls_datum_t{reinterpret_cast<unsigned char*>(a.data()), static_cast<unsigned>(a.size())});
  gnutls_alpn_set_protocols(d->tls, alpn.data(), static_cast<unsigned>(alpn.size()), GNUTLS_ALPN_MANDATORY);
  const std::string& name = d->opts.tls.server_name;
  asio::error_code ec;
  auto literal = asio::ip::make_address(name, ec);
  bool is_ip = !ec;
  if (!name.empty() && !is_ip) gnutls_server_name_set(d->tls, GNUTLS_NAME_DNS, name.data(), name.size());
  if (!opts.tls.insecure_skip_verify && opts.tls.pin_sha256.empty()) {
    if (is_ip) {
      d->verify_ip = literal.is_v4()
                         ? std::string(reinterpret_cast<const char*>(literal.to_v4().to_bytes().data()), 4)
                         : std::string(reinterpret_cast<const char*>(literal.to_v6().to_bytes().data()), 16);
      d->verify_data = gnutls_typed_vdata_st{GNUTLS_DT_IP_ADDRESS, reinterpret_cast<unsigned char*>(d->verify_ip.data()),
                                             static_cast<unsigned>(d->verify_ip.size())};
      gnutls_session_set_verify_cert2(d->tls, &d->verify_data, 1, 0);
    } else {
      gnutls_session_set_verify_cert(d->tls, name.empty() ? nullptr : name.c_str(), 0);
    }
  }

  // QUIC.
  ngtcp2_cid dcid, scid;
  dcid.datalen = 18;
  scid.datalen = 17;
  base::RandomFill(dcid.data, dcid.datalen);
  base::RandomFill(scid.data, scid.datalen);
  ngtcp2_callbacks cb{};
  cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = randCb;
  cb.get_new_connection_id = newCidCb;
  cb.handshake_completed = handshakeDoneCb;
  cb.recv_stream_data = recvStreamDataCb;
  cb.acked_stream_data_offset = ackedCb;
  cb.stream_close = streamCloseCb;
  cb.stream_reset = streamResetCb;
  cb.extend_max_stream_data = extendStreamDataCb;
  cb.extend_max_local_streams_bidi = extendBidiCb;
  cb.recv_datagram = recvDatagramCb;
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now();
  settings.cc_algo = NGTCP2_CC_ALGO_BBR2;
  settings.max_window = kConnWindow * 2;
  settings.max_stream_window = kStreamWindow * 2;
  settings.handshake_timeout = static_cast<ngtcp2_duration>(std::chrono::nanoseconds(opts.handshake_timeout).count());
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_stream_data_bidi_remote = kStreamWindow;
  params.initial_max_stream_data_uni = kStreamWindow;
  params.initial_max_data = kConnWindow;
  params.initial_max_streams_bidi = 0;
  params.initial_max_streams_uni = 3;
  params.max_idle_timeout = static_cast<ngtcp2_duration>(std::chrono::nanoseconds(opts.idle_timeout).count());
  params.max_datagram_frame_size = opts.datagrams ? 65535 : 0;
  int rv = ngtcp2_conn_client_new(&d->conn, &dcid, &scid, &d->path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr, d);
  if (rv != 0) co_return fail(base::Errorf("quic client: %s", std::string(ngtcp2_strerror(rv))));
  ngtcp2_conn_set_tls_native_handle(d->conn, d->tls);
  if (opts.keep_alive.count() > 0)
    ngtcp2_conn_set_keep_alive_timeout(d->conn,
                                       static_cast<ngtcp2_duration>(std::chrono::nanoseconds(opts.keep_alive).count()));

  asio::co_spawn(strand, runReader(conn), asio::detached);
  d->kick();

  // Wait for the handshake on the strand.
  Err err = co_await onStrand(strand, waitHandshake(conn, ctx));
  if (err) {
    conn->Close();
    co_return err;
  }
  co_return conn;
}

void QuicConn::Close() {
  auto s = shared_from_this();
  asio::dispatch(impl_->strand, [s] {
    auto* d = s->impl();
    if (d->closed) return;
    if (d->conn && d->handshake_done && !ngtcp2_conn_is_in_closing_period(d->conn) &&
        !ngtcp2_conn_is_in_draining_period(d->conn)) {
      // Best effort: one CONNECTION_CLOSE packet, sent without waiting.
      auto buf = std::make_shared<std::vector<uint8_t>>(1500);
      ngtcp2_connection_close_error ce;
      ngtcp2_connection_close_error_set_application_error(&ce, NGHTTP3_H3_NO_ERROR, nullptr, 0);
      ngtcp2_pkt_info pi{};
      auto n = ngtcp2_conn_write_connection_close(d->conn, &d->path, &pi, buf->data(), buf->size(), &ce, now());
      if (n > 0) {
        auto pconn = d->pconn;
        auto peer = d->peer;
        asio::co_spawn(d->strand, sendLast(pconn, buf, static_cast<size_t>(n), peer), asio::detached);
        d->closed = true;
        d->fail = errConnClosed();
        for (auto& [id, st] : d->streams) failStream(*st, d->fail);
        for (auto& [id, r] : d->requests)
          if (!r->err) r->err = d->fail;
        d->timer->cancel();
        d->notifyAll();
        return;
      }
    }
    d->die(errConnClosed());
  });
}

Err QuicConn::closedError() const { return impl_->fail; }

void QuicConn::SetMaxSendRate(uint64_t bytes_per_second) {
  auto s = shared_from_this();
  asio::dispatch(impl_->strand, [s, bytes_per_second] { s->impl()->opts.max_send_rate = bytes_per_second; });
}

size_t QuicConn::maxDatagramSize() const {
  // A DATAGRAM frame in a short-header packet: header, frame type and length, AEAD tag.
  size_t mtu = impl_->conn ? ngtcp2_conn_get_max_tx_udp_payload_size(impl_->conn) : 1200;
  return mtu > 64 ? mtu - 64 : 0;
}

Err QuicConn::SendDatagram(std::string payload) {
  auto s = shared_from_this();
  asio::dispatch(impl_->strand, [s, p = std::move(payload)]() mutable {
    auto* d = s->impl();
    if (d->closed || d->dgram_out.size() >= kMaxQueuedDatagrams) return;
    d->dgram_out.push_back(std::move(p));
    d->kick();
  });
  return impl_->fail;
}

net::Task<Result<std::string>> QuicConn::ReceiveDatagram() {
  auto s = shared_from_this();
  co_return co_await onStrand(impl_->strand, recvDatagramOn(s));
}

net::Task<Result<std::string>> recvDatagramOn(std::shared_ptr<QuicConn> s) {
  {
    auto* d = s->impl();
    while (d->dgram_in.empty()) {
      if (d->fail) co_return d->fail;
      if (!co_await d->state_changed->wait()) co_return net::Canceled();
    }
    std::string out = std::move(d->dgram_in.front());
    d->dgram_in.pop_front();
    co_return out;
  }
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

// A raw bidirectional stream as a net::Stream.
class QuicStream : public net::Stream {
 public:
  QuicStream(std::shared_ptr<QuicConn> conn, std::shared_ptr<StreamState> st, asio::any_io_executor user)
      : conn_(std::move(conn)), st_(std::move(st)), user_(std::move(user)) {}
  ~QuicStream() override { Close(); }

  net::Task<Result<size_t>> ReadSome(asio::mutable_buffer buf) override {
    auto c = conn_;
    auto st = st_;
    co_return co_await onStrand(c->impl()->strand, readOn(c, st, buf));
  }

  static net::Task<Result<size_t>> readOn(std::shared_ptr<QuicConn> c, std::shared_ptr<StreamState> st, asio::mutable_buffer buf) {
    {
      auto* d = c->impl();
      while (st->rbuf.empty()) {
        if (st->rfin) co_return size_t{0};
        if (st->err) co_return st->err;
        if (!co_await st->readable->wait()) co_return net::Canceled();
      }
      size_t n = st->rbuf.read(buf.data(), buf.size());
      if (!d->closed && st->id >= 0 && !st->err) {
        ngtcp2_conn_extend_max_stream_offset(d->conn, st->id, n);
        ngtcp2_conn_extend_max_offset(d->conn, n);
        d->kick();
      }
      co_return n;
    }
  }

  // Runs on the caller's executor: the bytes are queued for the connection's
  // strand and the write returns; it waits only while more than kMaxUnsent is
  // unacknowledged. A failure of the stream reaches the next write.
  net::Task<Err> Write(asio::const_buffer buf) override {
    auto ex = co_await asio::this_coro::executor;
    auto& tx = st_->tx;
    // Each pass queues the bytes, fails, or waits for acknowledgements (or a
    // failure) to wake it.
    for (;;) {
      std::shared_ptr<Waiter> w;
      bool pickup = false;
      {
        std::lock_guard lock(tx.mu);
        if (tx.err) co_return tx.err;
        if (tx.shut) co_return base::New("write after shutdown");
        if (buf.size() == 0) co_return nullptr;
        if (tx.written - tx.acked <= kMaxUnsent) {
          tx.incoming.emplace_back(static_cast<const char*>(buf.data()), buf.size());
          tx.written += buf.size();
          pickup = !tx.pickup_posted;
          tx.pickup_posted = true;
        } else {
          if (!tx.waiter || tx.waiter->ex != ex) tx.waiter = std::make_shared<Waiter>(ex);
          w = tx.waiter;
          w->timer.expires_at(asio::steady_timer::time_point::max());
          tx.waiting = w;
        }
      }
      if (!w) {
        if (pickup) asio::post(conn_->impl()->strand, [c = conn_, st = st_] { pickUp(*c->impl(), *st); });
        co_return nullptr;
      }
      asio::error_code ec;
      co_await w->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) {
        std::lock_guard lock(tx.mu);
        tx.waiting.reset();
        co_return net::Canceled();
      }
    }
  }

  // On the strand: the written bytes join the stream's send queue.
  static void pickUp(QuicConn::Impl& d, StreamState& st) {
    std::deque<std::string> got;
    {
      std::lock_guard lock(st.tx.mu);
      got.swap(st.tx.incoming);
      st.tx.pickup_posted = false;
    }
    if (got.empty()) return;
    for (auto& c : got) {
      st.queued += c.size();
      st.chunks.push_back(std::move(c));
    }
    d.kick();
  }

  net::Task<Err> ShutdownWrite() override {
    auto c = conn_;
    auto st = st_;
    {
      std::lock_guard lock(st->tx.mu);
      st->tx.shut = true;
    }
    co_return co_await onStrand(c->impl()->strand, shutdownOn(c, st));
  }

  static net::Task<Err> shutdownOn(std::shared_ptr<QuicConn> c, std::shared_ptr<StreamState> st) {
    if (st->err) co_return st->err;
    pickUp(*c->impl(), *st);  // the end comes after every byte written before it
    st->fin_wanted = true;
    c->impl()->kick();
    co_return nullptr;
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    auto c = conn_;
    auto st = st_;
    asio::dispatch(c->impl()->strand, [c, st] {
      auto* d = c->impl();
      failStream(*st, base::New("stream closed"));
      st->readable->notify();
      if (!d->closed && d->streams.count(st->id)) {
        // Unread data and unsent bytes are abandoned: reset both directions.
        if (!(st->rfin && st->fin_sent && st->rbuf.empty()))
          ngtcp2_conn_shutdown_stream(d->conn, st->id, 0x100);
        d->kick();
      }
    });
  }

  // The executor of the task that opened the stream, which uses it from there:
  // writes return without leaving it, reads hop to the connection's strand.
  asio::any_io_executor GetExecutor() override { return user_; }
  std::string RemoteAddress() const override { return conn_->impl()->peer.address().to_string() + ":" + std::to_string(conn_->impl()->peer.port()); }

 private:
  std::shared_ptr<QuicConn> conn_;
  std::shared_ptr<StreamState> st_;
  asio::any_io_executor user_;
  std::atomic<bool> closed_{false};
};

net::Task<Result<net::StreamPtr>> QuicConn::OpenStream(net::Ctx ctx, asio::any_io_executor user) {
  auto s = shared_from_this();
  if (!user) user = co_await asio::this_coro::executor;
  co_return co_await onStrand(impl_->strand, openStreamOn(s, ctx, user));
}

net::Task<Result<net::StreamPtr>> openStreamOn(std::shared_ptr<QuicConn> s, net::Ctx ctx, asio::any_io_executor user) {
  {
    auto* d = s->impl();
    int64_t sid = -1;
    for (;;) {
      if (d->fail) co_return d->fail;
      int rv = ngtcp2_conn_open_bidi_stream(d->conn, &sid, nullptr);
      if (rv == 0) break;
      if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return base::Errorf("open stream: %s", std::string(ngtcp2_strerror(rv)));
      if (!co_await d->state_changed->wait() || ctx->err()) co_return ctx->err() ? ctx->err() : net::Canceled();
    }
    auto st = std::make_shared<StreamState>();
    st->id = sid;
    st->readable = std::make_unique<Signal>(d->strand);
    d->streams[sid] = st;
    co_return net::StreamPtr(std::make_shared<QuicStream>(s, st, user));
  }
}

}  // namespace velkin::hysteria
