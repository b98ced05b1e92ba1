// One QUIC connection of the server: ngtcp2 (server side, GnuTLS), HTTP/3 for the
// authentication request (nghttp3), raw bidirectional streams for proxied TCP
// and datagrams for UDP.
#include <cstring>

#include <asio/post.hpp>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "base/format.h"
#include "base/random.h"
#include "testing/hy2server/internal.h"

namespace velkin::testing::hy2 {

// Must point to at least 32 bytes, the length passed with it below. The value has to stay the same
// while connections live, since reset tokens are derived from it.
const uint8_t* ResetSecret();

namespace {

constexpr uint64_t kH3NoError = 0x100;
constexpr uint64_t kH3RequestRejected = 0x10b;
// A longer value is not stored; it marks the request as oversized, which makes answer() send the
// 404.
constexpr size_t kMaxHeaderValue = 4096;
// A stream type no HTTP/3 extension defines and not a reserved (grease) value.
constexpr uint64_t kUnknownStreamType = 0xfb;

Conn* connOf(void* user) { return static_cast<Conn*>(user); }

void randCb(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { base::RandomFill(dest, len); }

// Issues a further connection ID and registers it with the server at once, so that packets
// addressed to it find this connection. The reset token is computed from the ID and the secret,
// not stored.
int newCidCb(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user) {
  if (base::RandomFill(cid->data, cidlen)) return NGTCP2_ERR_CALLBACK_FAILURE;
  cid->datalen = cidlen;
  if (ngtcp2_crypto_generate_stateless_reset_token(token, ResetSecret(), 32, cid) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  auto* c = connOf(user);
  c->srv.addCid(*cid, c->shared_from_this());
  return 0;
}

// The ID leaves both the server's table and this connection's own set; the two have to agree on
// which IDs are in use.
int removeCidCb(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
  auto* c = connOf(user);
  c->srv.dropCid(*cid);
  c->cids.erase(std::string(reinterpret_cast<const char*>(cid->data), cid->datalen));
  return 0;
}

int handshakeDoneCb(ngtcp2_conn*, void* user) { return connOf(user)->onHandshakeDone(); }

int recvStreamDataCb(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len, void* user,
                     void*) {
  return connOf(user)->onStreamData(flags, id, data, len);
}

int ackedCb(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* user, void*) {
  return connOf(user)->onAcked(id, offset, len);
}

int streamCloseCb(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* user, void*) {
  return connOf(user)->onStreamClose(flags, id, code);
}

int streamResetCb(ngtcp2_conn*, int64_t id, uint64_t, uint64_t, void* user, void*) { return connOf(user)->onStreamReset(id); }

// Treated like a reset: a client that stops reading a proxied connection ends it in both
// directions.
int stopSendingCb(ngtcp2_conn*, int64_t id, uint64_t, void* user, void*) { return connOf(user)->onStreamReset(id); }

int extendStreamDataCb(ngtcp2_conn*, int64_t id, uint64_t, void* user, void*) { return connOf(user)->onExtendStream(id); }

int recvDatagramCb(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* user) {
  connOf(user)->onDatagram(data, len);
  return 0;
}

// Reads conn at the time of the call, so init can hand the reference to GnuTLS before the ngtcp2
// connection exists.
ngtcp2_conn* getConn(ngtcp2_crypto_conn_ref* ref) { return static_cast<Conn*>(ref->user_data)->conn; }

// nghttp3
int h3StreamCloseCb(nghttp3_conn*, int64_t id, uint64_t, void* cu, void*) {
  connOf(cu)->requests.erase(id);
  return 0;
}

int h3RecvDataCb(nghttp3_conn*, int64_t id, const uint8_t*, size_t len, void* cu, void*) {
  // nghttp3_conn_read_stream leaves body bytes out of the count it returns, so their flow-control
  // credit has to be given back here or a client sending a body would stall.
  connOf(cu)->extendRead(id, len);  // a request body is read and thrown away
  return 0;
}

int h3DeferredCb(nghttp3_conn*, int64_t id, size_t consumed, void* cu, void*) {
  // These bytes were held back by nghttp3 and missing from the earlier read count; they are
  // credited now that it has processed them.
  connOf(cu)->extendRead(id, consumed);
  return 0;
}

int h3HeaderCb(nghttp3_conn*, int64_t id, int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value, uint8_t, void* cu, void*) {
  auto* c = connOf(cu);
  auto n = nghttp3_rcbuf_get_buf(name), v = nghttp3_rcbuf_get_buf(value);
  std::string_view key(reinterpret_cast<const char*>(n.base), n.len);
  // The first header of a stream creates its entry, and answer() reads the finished record once
  // the stream ends.
  auto& r = c->requests[id];
  if (v.len > kMaxHeaderValue) {
    r.oversized = true;  // answered like any other wrong request
    return 0;
  }
  std::string val(reinterpret_cast<const char*>(v.base), v.len);
  if (key == ":method") r.method = val;
  else if (key == ":path") r.path = val;
  else if (key == ":authority") r.authority = val;
  else if (key == "hysteria-auth") r.auth = val;
  return 0;
}

int h3EndStreamCb(nghttp3_conn*, int64_t id, void* cu, void*) {
  // Runs when the whole request has arrived, body included, so the answer is based on complete
  // headers.
  connOf(cu)->answer(id);
  return 0;
}

int h3StopSendingCb(nghttp3_conn*, int64_t id, uint64_t code, void* cu, void*) {
  ngtcp2_conn_shutdown_stream_write(connOf(cu)->conn, id, code);
  return 0;
}

int h3ResetCb(nghttp3_conn*, int64_t id, uint64_t code, void* cu, void*) {
  ngtcp2_conn_shutdown_stream_write(connOf(cu)->conn, id, code);
  return 0;
}

// The body of the 404, like a small web server's.
const std::string& notFoundBody() {
  // Allocated once and not freed, because nghttp3 is given a pointer into the text and may need it
  // until the client has acknowledged the body.
  static const std::string* b = new std::string("404 page not found\n");
  return *b;
}

nghttp3_ssize notFoundRead(nghttp3_conn*, int64_t, nghttp3_vec* vec, size_t veccnt, uint32_t* pflags, void*, void* su) {
  // The stream user data is a flag: the body is handed over once.
  *pflags |= NGHTTP3_DATA_FLAG_EOF;
  if (veccnt == 0 || su != nullptr) return 0;
  vec[0].base = reinterpret_cast<uint8_t*>(const_cast<char*>(notFoundBody().data()));
  vec[0].len = notFoundBody().size();
  return 1;
}

std::string randomText(size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string raw = hysteria::RandomPadding(n);
  // Maps each random byte to one of 62 letters and digits: 200 % 62 is 14, which gives 'O'. The "-
  // 1" keeps the string's terminating zero out of the choice.
  for (char& ch : raw) ch = kAlphabet[static_cast<unsigned char>(ch) % (sizeof kAlphabet - 1)];
  return raw;
}

// Only borrows the two strings. Without a no-copy flag nghttp3 copies them on submit, so they must
// live until that call returns; a temporary passed here would already be gone.
nghttp3_nv nv(const std::string& k, const std::string& v) {
  return nghttp3_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(k.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), k.size(), v.size(), NGHTTP3_NV_FLAG_NONE};
}

// The two low bits of a QUIC stream ID give its kind: 0, 4 and 8 are bidirectional streams opened
// by the client, while 2 is a client's unidirectional one and 3 the server's.
bool isClientBidi(int64_t id) { return (id & 0x3) == 0; }

}  // namespace

Conn::Conn(Server& s) : srv(s), timer_(s.io) {}

// Frees in the reverse order of creation, since the ngtcp2 connection refers to the TLS session.
// The null checks cover a connection whose init stopped halfway.
Conn::~Conn() {
  if (h3) nghttp3_conn_del(h3);
  if (conn) ngtcp2_conn_del(conn);
  if (tls_) gnutls_deinit(tls_);
}

// Takes the client's first Initial packet header and builds the TLS session, then the QUIC
// connection on top. It calls shared_from_this, so the object must already be owned by a
// shared_ptr; after an error the connection is not registered under any ID.
Err Conn::init(const ngtcp2_pkt_hd& hd, Listener& l, const asio::ip::udp::endpoint& from) {
  ngtcp2_path_storage_init(&path_, reinterpret_cast<const ngtcp2_sockaddr*>(&l.local_sa), l.local_len,
                           reinterpret_cast<const ngtcp2_sockaddr*>(from.data()), static_cast<ngtcp2_socklen>(from.size()),
                           nullptr);
  reply_from_ = &l;
  reply_to_ = from;
  if (gnutls_init(&tls_, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA) != 0) return base::New("gnutls init");
  if (ngtcp2_crypto_gnutls_configure_server_session(tls_) != 0) return base::New("quic tls setup");
  if (gnutls_priority_set_direct(tls_,
                                 "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
                                 "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:%DISABLE_TLS13_COMPAT_MODE",
                                 nullptr) != 0)
    return base::New("gnutls priorities");
  gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, srv.cred);
  static unsigned char h3alpn[] = "h3";
  gnutls_datum_t alpn{h3alpn, 2};
  // With the mandatory flag the handshake fails for a client that does not offer "h3".
  gnutls_alpn_set_protocols(tls_, &alpn, 1, GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE);
  ref_.get_conn = getConn;
  ref_.user_data = this;
  // The ngtcp2 crypto helpers get from the TLS session back to this object through the pointer, so
  // ref_ must keep its address for as long as the session lives.
  gnutls_session_set_ptr(tls_, &ref_);

  ngtcp2_callbacks cb{};
  cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = randCb;
  cb.get_new_connection_id = newCidCb;
  cb.remove_connection_id = removeCidCb;
  cb.handshake_completed = handshakeDoneCb;
  cb.recv_stream_data = recvStreamDataCb;
  cb.acked_stream_data_offset = ackedCb;
  cb.stream_close = streamCloseCb;
  cb.stream_reset = streamResetCb;
  cb.stream_stop_sending = stopSendingCb;
  cb.extend_max_stream_data = extendStreamDataCb;
  cb.recv_datagram = recvDatagramCb;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = Now();
  settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  settings.max_window = kConnWindow * 2;
  settings.max_stream_window = kStreamWindow * 2;
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_stream_data_bidi_remote = kStreamWindow;
  params.initial_max_stream_data_uni = kStreamWindow;
  params.initial_max_data = kConnWindow;
  params.initial_max_streams_bidi = 1024;
  // Enough for the three unidirectional streams an HTTP/3 client opens: control, QPACK encoder and
  // QPACK decoder.
  params.initial_max_streams_uni = 3;
  params.max_idle_timeout = 30ull * NGTCP2_SECONDS;
  params.max_datagram_frame_size = 65535;
  // The client compares this with the destination ID it chose for its first packet and gives up
  // the handshake on a difference.
  params.original_dcid = hd.dcid;
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  base::RandomFill(scid.data, scid.datalen);
  params.stateless_reset_token_present = 1;
  ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, ResetSecret(), 32, &scid);

  int rv = ngtcp2_conn_server_new(&conn, &hd.scid, &scid, &path_.path, hd.version, &cb, &settings, &params, nullptr, this);
  if (rv != 0) return base::Errorf("quic server: %s", std::string(ngtcp2_strerror(rv)));
  ngtcp2_conn_set_tls_native_handle(conn, tls_);
  // Both IDs lead here: the client keeps addressing packets to the ID it made up until it has
  // learned ours, so dropping the second entry would lose its repeated Initial packets.
  srv.addCid(scid, shared_from_this());
  srv.addCid(hd.dcid, shared_from_this());
  return nullptr;
}

void Conn::onPacket(Listener& l, const asio::ip::udp::endpoint& from, const uint8_t* data, size_t n) {
  if (dead_) return;
  if (closing_) {
    // Every packet in the closing period gets the close again; in the draining
    // period (the peer closed) nothing is sent.
    if (!close_pkt_.empty()) sendOut(reinterpret_cast<const uint8_t*>(close_pkt_.data()), close_pkt_.size());
    return;
  }
  // ngtcp2 always sees the connection's first path; see sendOut.
  ngtcp2_pkt_info pi{};
  // Passing the first path each time means that a client arriving from a new port does not look
  // like a migration to ngtcp2, and no path validation starts.
  int rv = ngtcp2_conn_read_pkt(conn, &path_.path, &pi, data, n, Now());
  if (rv == NGTCP2_ERR_DISCARD_PKT) return;  // one bad packet, not the connection's end
  if (rv != 0) {
    fail(rv);
    return;
  }
  // The packet was authentic: answers go where it came from.
  reply_from_ = &l;
  reply_to_ = from;
  kick();  // after the rest of the batch the socket had queued
}

// Ignores the path ngtcp2 reports and uses the listener and address of the latest accepted packet.
// This is how replies follow a client that hops between ports.
void Conn::sendOut(const uint8_t* data, size_t n) {
  if (reply_from_) srv.sendFrom(*reply_from_, reply_to_, data, n);
}

// Turns a library error into one of three endings: silence for a draining period when the peer has
// closed, immediate removal when there is nobody to tell, or a close packet followed by the
// closing period. Calls after the first have no effect.
void Conn::fail(int liberr) {
  if (dead_ || closing_) return;
  if (liberr == NGTCP2_ERR_DRAINING) {
    // close_pkt_ stays empty here, which keeps onPacket silent during this period.
    finish(std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn)));
    return;
  }
  if (liberr == NGTCP2_ERR_DROP_CONN || liberr == NGTCP2_ERR_IDLE_CLOSE || liberr == NGTCP2_ERR_RETRY) {
    finish(std::chrono::nanoseconds(0));
    return;
  }
  ngtcp2_connection_close_error ce;
  ngtcp2_connection_close_error_set_transport_error_liberr(&ce, liberr, nullptr, 0);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::vector<uint8_t> buf(NGTCP2_MAX_UDP_PAYLOAD_SIZE * 2);
  auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf.data(), buf.size(), &ce, Now());
  if (n > 0) {
    // Kept so that onPacket can repeat the same bytes for late packets without asking ngtcp2
    // again.
    close_pkt_.assign(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(n));
    closing_ = true;
    sendOut(buf.data(), static_cast<size_t>(n));
  }
  finish(std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn)));
}

// Lets go of the proxied connections now and of the connection itself after
// `after` (the closing or draining period, during which its IDs stay known).
void Conn::finish(std::chrono::nanoseconds after) {
  if (dead_) return;
  // Walks a copy, so the loop stays valid even if closing a stream changes the map.
  for (auto& [id, p] : std::map(proxies)) ProxyClose(*p);
  proxies.clear();
  for (auto& [id, u] : udp) UDPClose(*u);
  udp.clear();
  if (after.count() == 0) {
    teardown();
    return;
  }
  closing_ = true;
  // Setting a new expiry cancels the wait armTimer left behind, and that handler returns on the
  // error. The new handler holds a strong reference, which keeps the object alive until teardown.
  timer_.expires_after(after);
  timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
    if (ec == asio::error::operation_aborted && !self->dead_) return;
    self->teardown();
  });
}

void Conn::teardown() {
  if (dead_) return;
  // Set before anything is closed, so a call that comes back here during the clean-up returns at
  // once. Leaving the server's table comes last.
  dead_ = true;
  for (auto& [id, p] : std::map(proxies)) ProxyClose(*p);
  proxies.clear();
  for (auto& [id, u] : udp) UDPClose(*u);
  udp.clear();
  timer_.cancel();
  srv.remove(shared_from_this());
}

// Sends a single close, if none has gone out yet, and removes the connection without waiting out a
// closing period. Unlike fail, it reports a normal HTTP/3 end.
void Conn::closeNow() {
  if (dead_) return;
  if (!closing_ && conn && !ngtcp2_conn_is_in_closing_period(conn) && !ngtcp2_conn_is_in_draining_period(conn)) {
    ngtcp2_connection_close_error ce;
    ngtcp2_connection_close_error_set_application_error(&ce, NGHTTP3_H3_NO_ERROR, nullptr, 0);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    std::vector<uint8_t> buf(NGTCP2_MAX_UDP_PAYLOAD_SIZE * 2);
    auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf.data(), buf.size(), &ce, Now());
    if (n > 0) sendOut(buf.data(), static_cast<size_t>(n));
  }
  teardown();
}

// Asks for one write() on the next turn of the event loop. Many calls in one turn collapse into a
// single write, so several received packets or queued chunks can share outgoing packets. The weak
// reference means a pending write does not keep a finished connection alive.
void Conn::kick() {
  if (write_posted_ || dead_ || closing_) return;
  write_posted_ = true;
  asio::post(srv.io, [w = weak_from_this()] {
    auto self = w.lock();
    if (!self) return;
    self->write_posted_ = false;
    self->write();
  });
}

// Sends one burst: nextPacket fills wbuf_ packet by packet, flush hands over runs of equal size,
// and the loop ends at the send quantum. Afterwards the timer is set for whatever ngtcp2 wants
// next, be it pacing, loss detection or idle time-out.
void Conn::write() {
  if (dead_ || closing_) return;
  size_t mtu = std::min(ngtcp2_conn_get_max_tx_udp_payload_size(conn), wbuf_.size());
  ngtcp2_tstamp ts = Now();
  size_t quantum = ngtcp2_conn_get_send_quantum(conn);
  if (pace_at_ && ts > pace_at_) {
    // Late for this burst's slot: the time lost goes out now, up to a few
    // quanta, so that late wake-ups do not lower the rate for good.
    ngtcp2_conn_stat st;
    ngtcp2_conn_get_conn_stat(conn, &st);
    // Nanoseconds late times bytes per nanosecond gives bytes: 1,000,000 ns at 0.0125 makes
    // 12,500. The cap of three quanta limits a burst to about four quanta however late the wake-up
    // was.
    double owed = static_cast<double>(ts - pace_at_) * st.pacing_rate;
    quantum += static_cast<size_t>(std::min(owed, 3.0 * static_cast<double>(quantum)));
  }
  pace_at_ = 0;
  size_t burst = 0;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  // Packets of one size are gathered back to back and leave in one segmented
  // send; a packet of another size ends the batch (a shorter one as its last).
  size_t batch = 0, seg = 0, count = 0;
  auto flush = [&] {
    if (batch > 0 && reply_from_) srv.sendBatch(*reply_from_, reply_to_, wbuf_.data(), batch, seg);
    batch = 0;
    count = 0;
  };
  // Ends when ngtcp2 has nothing to send or the send quantum is used up (the
  // timer brings the next burst).
  for (int guard = 0; guard < 100000; ++guard) {
    auto n = nextPacket(&ps.path, wbuf_.data() + batch, mtu, ts);
    if (n < 0) {
      // Packets already built count as sent for ngtcp2, so they leave before the error ends the
      // connection.
      flush();
      fail(static_cast<int>(n));
      return;
    }
    if (n == 0) break;
    size_t sz = static_cast<size_t>(n);
    // A packet larger than the batch's segment size cannot join it. After three packets of 1200
    // bytes, one of 1400 is set aside, the three leave, and it moves to the front to start a batch
    // with seg 1400.
    if (batch > 0 && sz > seg) {
      std::vector<uint8_t> pkt(wbuf_.data() + batch, wbuf_.data() + batch + sz);
      flush();
      std::memcpy(wbuf_.data(), pkt.data(), sz);
    }
    if (batch == 0) seg = sz;
    batch += sz;
    ++count;
    // The last test keeps a full mtu of room behind the batch for the next call of nextPacket.
    if (sz < seg || count >= hysteria::kMaxBatchSegments || batch + mtu > std::min(wbuf_.size(), hysteria::kMaxBatchBytes))
      flush();
    burst += sz;
    if (burst >= quantum) break;
  }
  flush();
  // Has to come before the expiry is read: it is what moves the pacing slot on, and both pace_at_
  // and the timer are taken from that expiry.
  ngtcp2_conn_update_pkt_tx_time(conn, ts);
  if (burst >= quantum) pace_at_ = ngtcp2_conn_get_expiry(conn);
  armTimer();
}

void Conn::armTimer() {
  // The expiry moves with nearly every packet; the timer is only moved when it
  // has to fire earlier (a late one is fired early and simply re-armed).
  ngtcp2_tstamp exp = ngtcp2_conn_get_expiry(conn);
  // With the timer set for 100 and the expiry now at 140, nothing is touched; it fires at 100,
  // write() finds little to do and arms it for 140.
  if (timer_armed_ && exp >= timer_at_) return;
  ngtcp2_tstamp t = Now();
  auto delay = exp > t ? std::chrono::nanoseconds(exp - t) : std::chrono::nanoseconds(0);
  timer_armed_ = true;
  timer_at_ = exp;
  timer_.expires_after(delay);
  timer_.async_wait([w = weak_from_this()](const asio::error_code& ec) {
    if (ec) return;
    auto self = w.lock();
    if (!self) return;
    self->timer_armed_ = false;
    // The wait may have completed before a close cancelled it, so the state is checked again.
    if (self->dead_ || self->closing_) return;
    int rv = ngtcp2_conn_handle_expiry(self->conn, Now());
    if (rv != 0) {
      self->fail(rv);
      return;
    }
    self->write();
  });
}

// Builds one packet in buf and returns its size, 0 for nothing to send, or an ngtcp2 error. HTTP/3
// data goes first, then one raw stream, then datagrams; with none of these the call with stream -1
// still lets ngtcp2 send acknowledgements and other control frames.
ngtcp2_ssize Conn::nextPacket(ngtcp2_path* path, uint8_t* buf, size_t len, ngtcp2_tstamp ts) {
  ngtcp2_pkt_info pi{};
  // Bounded by the data on hand: each pass writes a packet, or marks a stream
  // blocked or finished, or consumes a datagram.
  for (int guard = 0; guard < 4096; ++guard) {
    int64_t sid = -1;
    int fin = 0;
    nghttp3_vec h3vec[16];
    ngtcp2_vec vec[16];
    size_t vcnt = 0;
    SendBuf* raw = nullptr;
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
      // Round robin: the search starts after the stream served last, so one
      // busy stream cannot keep the others waiting.
      auto start = raw_out.upper_bound(last_raw_);
      // With streams 4, 8 and 12 and 8 served last, the order tried is 12, 4, 8.
      for (size_t k = 0; k < raw_out.size(); ++k, ++start) {
        if (start == raw_out.end()) start = raw_out.begin();
        auto& [id, s] = *start;
        if (!s.pending()) continue;
        raw = &s;
        sid = id;
        last_raw_ = id;
        // Collects the unsent part of the chunks. With chunks_base 1000, chunks of 500 and 300
        // bytes and sent 1200, the first is entered after skipping 200 and the second whole, so
        // covered ends at 1800. If more than 16 pieces remain, covered stops short of queued and
        // the FIN waits for a later pass.
        uint64_t off = s.chunks_base, covered = s.sent;
        for (auto& c : s.chunks) {
          uint64_t end = off + c.size();
          if (end > s.sent && vcnt < 16) {
            size_t skip = static_cast<size_t>(s.sent > off ? s.sent - off : 0);
            vec[vcnt++] = ngtcp2_vec{reinterpret_cast<uint8_t*>(c.data()) + skip, c.size() - skip};
            covered = end;
          }
          off = end;
        }
        // FIN fixes the final size at what this write carries: only with the
        // last byte in it.
        fin = s.fin_wanted && covered == s.queued ? 1 : 0;
        break;
      }
    }
    if (sid < 0 && !dgram_out.empty()) {
      int accepted = 0;
      ngtcp2_vec dv{reinterpret_cast<uint8_t*>(dgram_out.front().data()), dgram_out.front().size()};
      auto nw = ngtcp2_conn_writev_datagram(conn, path, &pi, buf, len, &accepted, NGTCP2_WRITE_DATAGRAM_FLAG_NONE, 0, &dv, 1, ts);
      if (nw < 0) {
        if (nw == NGTCP2_ERR_INVALID_ARGUMENT || nw == NGTCP2_ERR_INVALID_STATE) {
          dgram_out.pop_front();  // too large or not allowed: dropped
          continue;
        }
        return nw;
      }
      // A packet can come out without the datagram in it (accepted is 0); the datagram then stays
      // at the front for the next packet.
      if (accepted || nw == 0) dgram_out.pop_front();
      if (nw > 0) return nw;
      continue;
    }
    // MORE lets ngtcp2 leave a packet open while it has room, so small pieces of several streams
    // share it. Further passes must use the same buf until the packet is finished.
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    ngtcp2_ssize ndata = -1;
    auto nw = ngtcp2_conn_writev_stream(conn, path, &pi, buf, len, &ndata, flags, sid, vcnt ? vec : nullptr, vcnt, ts);
    auto account = [&](ngtcp2_ssize nd) -> bool {
      // A negative count means the call took no stream data, not even an empty FIN, so no offset
      // moves.
      if (nd < 0) return true;
      if (from_h3 && nghttp3_conn_add_write_offset(h3, sid, static_cast<size_t>(nd)) != 0) return false;
      if (raw) {
        raw->sent += static_cast<uint64_t>(nd);
        if (fin && raw->sent >= raw->queued) raw->fin_sent = true;
      }
      return true;
    };
    if (nw < 0) {
      // The stream's own window is full. The mark stays until the client grants more and
      // onExtendStream clears it; other streams can go on meanwhile.
      if (nw == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        if (from_h3) nghttp3_conn_block_stream(h3, sid);
        if (raw) raw->blocked = true;
        continue;
      }
      // The stream no longer takes data, so the rest is counted as sent, FIN included. Otherwise
      // the same stream would be picked again and the loop would make no progress.
      if (nw == NGTCP2_ERR_STREAM_SHUT_WR || nw == NGTCP2_ERR_STREAM_NOT_FOUND) {
        if (from_h3) nghttp3_conn_shutdown_stream_write(h3, sid);
        if (raw) {
          raw->sent = raw->queued;
          raw->fin_sent = true;
          raw->fin_wanted = true;
        }
        continue;
      }
      // Not a failure: the data is in the unfinished packet, so it is accounted for and the loop
      // looks for more to add.
      if (nw == NGTCP2_ERR_WRITE_MORE) {
        if (!account(ndata)) return NGTCP2_ERR_CALLBACK_FAILURE;
        continue;
      }
      return nw;
    }
    if (!account(ndata)) return NGTCP2_ERR_CALLBACK_FAILURE;
    return nw;
  }
  return 0;
}

int Conn::onHandshakeDone() {
  srv.count([](Hy2Counters& c) { ++c.handshakes; });
  if (!h3 && setupH3() != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

int Conn::setupH3() {
  nghttp3_callbacks cb{};
  cb.stream_close = h3StreamCloseCb;
  cb.recv_data = h3RecvDataCb;
  cb.deferred_consume = h3DeferredCb;
  cb.recv_header = h3HeaderCb;
  cb.end_stream = h3EndStreamCb;
  cb.stop_sending = h3StopSendingCb;
  cb.reset_stream = h3ResetCb;
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  settings.qpack_max_dtable_capacity = 0;
  settings.qpack_blocked_streams = 0;
  if (nghttp3_conn_server_new(&h3, &cb, &settings, nghttp3_mem_default(), this) != 0) return -1;
  nghttp3_conn_set_max_client_streams_bidi(h3, 1024);
  int64_t ctrl = 0, enc = 0, dec = 0;
  if (ngtcp2_conn_open_uni_stream(conn, &ctrl, nullptr) != 0 || ngtcp2_conn_open_uni_stream(conn, &enc, nullptr) != 0)
    return -1;
  // Server unidirectional streams are numbered 3, 7, 11 and so on: control is 3, the encoder 7, so
  // dec becomes 15 and 11 remains for openFaultStreams.
  if (srv.fault.load() == Hy2Fault::UnexpectedStreamType) {
    // Our client allows exactly the three unidirectional streams HTTP/3 needs.
    // To have one left for the unexpected stream, the QPACK decoder stream is
    // never opened (allowed with a zero-capacity table): nghttp3 gets an ID
    // past the spare one, and its writes there end as "no such stream".
    dec = enc + 8;
  } else if (ngtcp2_conn_open_uni_stream(conn, &dec, nullptr) != 0) {
    return -1;
  }
  if (nghttp3_conn_bind_control_stream(h3, ctrl) != 0 || nghttp3_conn_bind_qpack_streams(h3, enc, dec) != 0) return -1;
  return 0;
}

// Both windows need the credit. Extending only the stream's would let the connection-wide window
// run dry after enough streams.
void Conn::extendRead(int64_t id, size_t n) {
  ngtcp2_conn_extend_max_stream_offset(conn, id, n);
  ngtcp2_conn_extend_max_offset(conn, n);
}

void Conn::shutdownStream(int64_t id, uint64_t code) {
  ngtcp2_conn_shutdown_stream(conn, id, code);
  kick();
}

// Sorts incoming bytes three ways: known proxy streams go to ProxyData, new client bidirectional
// streams wait in undecided until their type is readable, and everything else goes to nghttp3.
int Conn::onStreamData(uint32_t flags, int64_t id, const uint8_t* data, size_t len) {
  bool fin = flags & NGTCP2_STREAM_DATA_FLAG_FIN;
  if (auto it = proxies.find(id); it != proxies.end()) {
    auto p = it->second;
    ProxyData(*p, data, len, fin);
    return 0;
  }
  if (isClientBidi(id) && !h3_streams.count(id)) {
    // Which kind of stream this is shows in its first varint: a proxy request
    // (0x401) or an HTTP/3 frame.
    auto& pending = undecided[id];
    pending.append(reinterpret_cast<const char*>(data), len);
    size_t pos = 0;
    uint64_t type = 0;
    // The request type 0x401 is encoded as the two bytes 0x44 0x01, so a first piece holding just
    // 0x44 has to wait. A varint has at most 8 bytes, which bounds the wait; a stream that ends
    // sooner is rejected.
    if (!hysteria::ReadVarint(pending, pos, type)) {
      if (fin || pending.size() >= 8) {
        undecided.erase(id);
        shutdownStream(id, kH3RequestRejected);
      }
      return 0;
    }
    // Taken out before the erase, since pending refers into the map. The bytes still start with
    // the type, because both receivers parse the stream from its beginning.
    std::string bytes = std::move(pending);
    undecided.erase(id);
    if (type == hysteria::kTCPRequestType) {
      if (!authed) {
        // Nothing is proxied before authentication.
        extendRead(id, bytes.size());
        shutdownStream(id, kH3RequestRejected);
        return 0;
      }
      auto p = NewProxyStream(shared_from_this(), id);
      // Registered first, so that later pieces of the stream take the short way at the top.
      proxies[id] = p;
      ProxyData(*p, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), fin);
      return 0;
    }
    h3_streams.insert(id);
    if (!h3 && setupH3() != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    auto n = nghttp3_conn_read_stream(h3, id, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), fin);
    if (n < 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    extendRead(id, static_cast<size_t>(n));
    return 0;
  }
  if (!h3 && setupH3() != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  auto n = nghttp3_conn_read_stream(h3, id, data, len, fin);
  if (n < 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  extendRead(id, static_cast<size_t>(n));
  return 0;
}

int Conn::onAcked(int64_t id, uint64_t offset, uint64_t len) {
  if (auto it = raw_out.find(id); it != raw_out.end()) {
    // The raw buffer wants the end position of the acknowledged range (offset 1200 and length 300
    // give 1500), whereas nghttp3 below wants just the length.
    it->second.ack(offset + len);
    if (auto p = proxies.find(id); p != proxies.end()) ProxyAcked(*p->second);
    return 0;
  }
  if (h3 && nghttp3_conn_add_ack_offset(h3, id, len) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

int Conn::onStreamClose(uint32_t flags, int64_t id, uint64_t code) {
  undecided.erase(id);
  raw_out.erase(id);
  if (auto it = proxies.find(id); it != proxies.end()) {
    auto p = it->second;
    // Removed from the map before closing, so nothing reached from ProxyClose can find the stream
    // again.
    proxies.erase(it);
    ProxyClose(*p);
    return 0;
  }
  // True for a request stream handed to nghttp3 and for any stream that is not client
  // bidirectional, such as control and QPACK streams. A stream rejected while undecided is unknown
  // to nghttp3 and is left out.
  if (h3 && h3_streams.count(id) + (isClientBidi(id) ? 0 : 1)) {
    // Without an application error code from the peer the value means nothing, so a normal end is
    // reported.
    if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) code = NGHTTP3_H3_NO_ERROR;
    int rv = nghttp3_conn_close_stream(h3, id, code);
    if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  h3_streams.erase(id);
  requests.erase(id);
  return 0;
}

int Conn::onStreamReset(int64_t id) {
  if (auto it = proxies.find(id); it != proxies.end()) {
    // The client gave up on this connection: so do we, both ways.
    auto p = it->second;
    proxies.erase(it);
    ProxyClose(*p);
    shutdownStream(id, kH3NoError);
    return 0;
  }
  if (h3 && h3_streams.count(id) && nghttp3_conn_shutdown_stream_read(h3, id) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

int Conn::onExtendStream(int64_t id) {
  if (auto it = raw_out.find(id); it != raw_out.end()) {
    it->second.blocked = false;
    kick();
    return 0;
  }
  if (h3 && nghttp3_conn_unblock_stream(h3, id) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

void Conn::answer(int64_t id) {
  auto it = requests.find(id);
  H3Request r = it != requests.end() ? it->second : H3Request{};
  if (r.answered) return;
  // Marked before the checks, so a second end-of-stream event cannot submit another response, not
  // even when the fault below withholds the first.
  requests[id].answered = true;
  // A wrong method, path or password all lead to the same 404, so the reply does not tell the
  // client which one was wrong.
  bool ok = !r.oversized && r.method == "POST" && r.path == "/auth" && r.auth == srv.opts.password;
  if (ok && srv.fault.load() == Hy2Fault::NeverAnswerAuth) return;
  if (ok) {
    std::string status = "233", udp = srv.opts.udp ? "true" : "false", rx = srv.opts.rx_rate,
                padding = randomText(hysteria::RandomLength(64, 512));
    const std::string ks = ":status", ku = "hysteria-udp", kr = "hysteria-cc-rx", kp = "hysteria-padding";
    nghttp3_nv nva[] = {nv(ks, status), nv(ku, udp), nv(kr, rx), nv(kp, padding)};
    if (nghttp3_conn_submit_response(h3, id, nva, 4, nullptr) != 0) return;
    // From here on onStreamData accepts proxy requests and onDatagram accepts UDP messages, for
    // the whole connection. It is set only once the response has been queued.
    authed = true;
    srv.count([](Hy2Counters& c) { ++c.auth_ok; });
    if (srv.fault.load() == Hy2Fault::UnexpectedStreamType) openFaultStreams();
  } else {
    const std::string ks = ":status", status = "404", kt = "content-type", type = "text/plain; charset=utf-8",
                      kl = "content-length", len = std::to_string(notFoundBody().size());
    nghttp3_nv nva[] = {nv(ks, status), nv(kt, type), nv(kl, len)};
    nghttp3_data_reader dr{notFoundRead};
    if (nghttp3_conn_submit_response(h3, id, nva, 3, &dr) != 0) return;
    srv.count([](Hy2Counters& c) { ++c.auth_rejected; });
  }
  kick();
}

void Conn::openFaultStreams() {
  // A unidirectional stream of a type nobody defined, and a bidirectional one
  // the client never asked for, each with a few bytes. They open only as far as
  // the client's stream limits allow: the unidirectional one has the slot
  // setupH3 kept free when the fault was on at the handshake; our client allows
  // no bidirectional streams from the server at all.
  int64_t uni = -1, bidi = -1;
  if (ngtcp2_conn_open_uni_stream(conn, &uni, nullptr) == 0) {
    std::string body;
    hysteria::AppendVarint(body, kUnknownStreamType);
    body += "unexpected";
    // Queued like proxied data, so nextPacket sends it with the other raw streams and adds the FIN
    // after the last byte.
    raw_out[uni].push(body);
    raw_out[uni].fin_wanted = true;
  }
  if (ngtcp2_conn_open_bidi_stream(conn, &bidi, nullptr) == 0) {
    std::string body;
    hysteria::AppendVarint(body, hysteria::kTCPRequestType);
    body += "unexpected";
    raw_out[bidi].push(body);
    raw_out[bidi].fin_wanted = true;
  }
}

size_t Conn::maxDatagram() const {
  size_t mtu = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn);
  // Keeps 64 bytes of the payload back: 1200 leaves 1136. At 64 or less the result is 0, since the
  // unsigned subtraction would otherwise wrap.
  return mtu > 64 ? mtu - 64 : 0;
}

void Conn::onDatagram(const uint8_t* data, size_t len) {
  // Datagrams before authentication are dropped without an answer, matching the rejection of early
  // proxy streams.
  if (!authed) return;
  auto m = hysteria::ParseUDPMessage(std::string_view(reinterpret_cast<const char*>(data), len));
  if (!m.ok()) return;  // malformed: dropped
  UDPIn(*this, std::move(*m));
}

}  // namespace velkin::testing::hy2
