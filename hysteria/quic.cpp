#include "hysteria/quic.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "base/random.h"
#include "hysteria/gso.h"
#include "hysteria/quic_conn.h"
#include "net/run.h"

namespace velkin::hysteria {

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

// ngtcp2's callbacks. Streams of HTTP/3 go on to nghttp3; raw streams are ours.
namespace {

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

void toSockaddr(const asio::ip::udp::endpoint& ep, sockaddr_storage& sa, socklen_t& len) {
  std::memcpy(&sa, ep.data(), ep.size());
  len = static_cast<socklen_t>(ep.size());
}

}  // namespace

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
  d->ref.get_conn = getConn;
  d->ref.user_data = d;
  if (Err e = d->setupTls()) co_return fail(e);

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

}  // namespace velkin::hysteria
