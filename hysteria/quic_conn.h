// The inside of a QUIC connection, shared by the files that implement it:
// quic.cpp (the connection: packets in and out, timers, datagrams, ngtcp2's
// callbacks), quic_tls.cpp (the TLS session and certificate verification),
// quic_h3.cpp (HTTP/3 requests, which carry the authentication) and
// quic_stream.cpp (raw streams as net::Stream). Not for use outside them.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <gnutls/gnutls.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "base/format.h"
#include "hysteria/byte_queue.h"
#include "hysteria/packet_buffer.h"
#include "hysteria/quic.h"
#include "hysteria/strand.h"
#include "net/errors.h"

namespace velkin::hysteria {

inline constexpr uint64_t kStreamWindow = 8 << 20;
inline constexpr uint64_t kConnWindow = 20 << 20;
inline constexpr size_t kMaxUnsent = 8 << 20;       // per stream, before Write waits
inline constexpr size_t kMaxQueuedDatagrams = 1024;  // each way; more are dropped
inline constexpr size_t kPacketBuf = 65536;
// Packets the reader takes in one go before it lets queued work (the writer,
// stream calls, timers) run, when the socket never runs dry.
inline constexpr int kReadBurst = 64;

inline ngtcp2_tstamp now() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

inline const Err& errConnClosed() {
  static const Err* e = new Err(base::New("quic connection closed"));  // never destroyed: used by run-loop threads at exit
  return *e;
}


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

// The wake runs on the waiter's executor, where its timer lives.
inline void wake(std::shared_ptr<Waiter> w) {
  if (w) asio::post(w->ex, [w] { w->timer.expires_at(asio::steady_timer::time_point::min()); });
}

// On the strand: writes fail from now on with `e` (the first error stays),
// a waiting writer at once.
inline void failWrites(StreamState& s, const Err& e) {
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lock(s.tx.mu);
    if (!s.tx.err) s.tx.err = e;
    w = std::move(s.tx.waiting);
  }
  wake(std::move(w));
}

// On the strand: the stream has failed (the first error stays).
inline void failStream(StreamState& s, const Err& e) {
  if (!s.err) s.err = e;
  failWrites(s, s.err);
}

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

  // ---- TLS (quic_tls.cpp) ----
  // The GnuTLS session with its credentials and verification: roots and the
  // server's name or address, a pin, or none.
  Err setupTls();

  // ---- HTTP/3 (quic_h3.cpp) ----
  Err setupH3();
};

// The parts of public calls that run on the connection's strand.
net::Task<Result<H3Response>> requestOn(std::shared_ptr<QuicConn> s, net::Ctx ctx,
                                        std::vector<std::pair<std::string, std::string>> headers, bool headers_only,
                                        size_t max_body);
net::Task<Result<net::StreamPtr>> openStreamOn(std::shared_ptr<QuicConn> s, net::Ctx ctx, asio::any_io_executor user);

inline QuicConn::Impl* implOf(void* user) { return static_cast<QuicConn::Impl*>(user); }

}  // namespace velkin::hysteria
