// A raw bidirectional QUIC stream (outside HTTP/3) as a net::Stream: the
// proxied connections of the Hysteria2 client.
#include <atomic>

#include <asio/dispatch.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "hysteria/quic_conn.h"
#include "net/run.h"

namespace velkin::hysteria {
namespace {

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

}  // namespace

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
