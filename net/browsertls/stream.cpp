#include "net/browsertls/stream.h"

#include <cstring>

#include "net/errors.h"
#include "net/run.h"

namespace velkin::net::browsertls {

Task<base::Err> TlsStream::flush() {
  if (!client_.hasOutput()) co_return nullptr;
  writing_ = true;
  Bytes out = client_.takeOutput();
  base::Err e = co_await raw_->Write(asio::buffer(out));
  writing_ = false;
  co_return e;
}

Task<base::Result<size_t>> TlsStream::pull(const char* op) {
  auto n = co_await raw_->ReadSome(asio::buffer(buf_));
  if (!n.ok()) co_return n.error();
  if (*n == 0) {
    // The peer ended the stream. Inside a record, or before the handshake is done,
    // that is a truncation.
    if (!client_.handshakeComplete() || client_.midRecord()) co_return EofError(op, true);
    co_return size_t{0};
  }
  base::Err e = client_.feed(ByteView(buf_.data(), *n));
  if (e) {
    if (!writing_) co_await flush();  // the alert, best effort
    co_return e;
  }
  co_return *n;
}

Task<base::Result<std::shared_ptr<TlsStream>>> TlsStream::Handshake(StreamPtr raw, Config config) {
  auto s = std::make_shared<TlsStream>(std::move(raw), std::move(config));
  auto fail = [&](base::Err e) -> base::Result<std::shared_ptr<TlsStream>> {
    s->raw_->Close();
    return e;
  };
  if (base::Err e = s->client_.start()) co_return fail(e);
  if (base::Err e = co_await s->flush()) co_return fail(e);
  // Each round consumes bytes from the peer; the caller's context bounds the time.
  while (!s->client_.handshakeComplete()) {
    auto n = co_await s->pull("tls handshake");
    if (!n.ok()) co_return fail(n.error());
    if (*n == 0) co_return fail(EofError("tls handshake", true));
    if (base::Err e = co_await s->flush()) co_return fail(e);
  }
  Bytes early = s->client_.takeAppData();
  s->pending_ = std::move(early);
  co_return s;
}

Task<base::Result<size_t>> TlsStream::ReadSome(asio::mutable_buffer buf) {
  if (buf.size() == 0) co_return size_t{0};
  // Bounded: every round either returns or consumes bytes from the peer.
  for (;;) {
    if (pendingOff_ == pending_.size() && client_.hasAppData()) {
      pending_ = client_.takeAppData();
      pendingOff_ = 0;
    }
    if (pendingOff_ < pending_.size()) {
      size_t n = std::min(buf.size(), pending_.size() - pendingOff_);
      std::memcpy(buf.data(), pending_.data() + pendingOff_, n);
      pendingOff_ += n;
      co_return n;
    }
    if (client_.error()) co_return client_.error();
    if (client_.peerClosed()) co_return size_t{0};
    auto n = co_await pull("read");
    if (!n.ok()) co_return n.error();
    if (*n == 0) co_return size_t{0};
    // Whatever the read queued (an answer to a KeyUpdate) goes out in order before
    // the next Write's data: only the writer writes, so writes never overlap.
  }
}

Task<base::Err> TlsStream::Write(asio::const_buffer buf) {
  if (base::Err e = client_.write(ByteView(static_cast<const uint8_t*>(buf.data()), buf.size()))) co_return e;
  co_return co_await flush();
}

Task<base::Err> TlsStream::ShutdownWrite() {
  client_.close();
  if (base::Err e = co_await flush()) co_return e;
  co_return co_await raw_->ShutdownWrite();
}

void TlsStream::Close() { raw_->Close(); }

Task<base::Result<std::shared_ptr<TlsStream>>> DialTls(Ctx ctx, DialFunc dial, std::string address, Config config) {
  if (!dial) dial = TcpDialer();
  auto raw = co_await Run(ctx, dial(ctx, "tcp", address));
  if (!raw.ok()) co_return raw.error();
  StreamPtr conn = *raw;
  auto tls = co_await Run(ctx, TlsStream::Handshake(conn, std::move(config)));
  if (!tls.ok()) conn->Close();  // also when the context ended first
  co_return tls;
}

}  // namespace velkin::net::browsertls
