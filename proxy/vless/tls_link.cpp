#include "proxy/vless/tls_link.h"

#include <sys/socket.h>

#include "net/browsertls/record.h"
#include "net/errors.h"

namespace velkin::proxy::vless {

namespace tls = net::browsertls;

namespace {

constexpr size_t kReadChunk = 64 * 1024;

// Reads what the socket has once it is readable, into one buffer per thread:
// a connection waiting for data holds no read buffer of its own. The bytes
// stay valid until the caller's next wait.
Task<Result<ByteSpan>> readReady(Socket& s, const char* op) {
  thread_local std::vector<uint8_t> scratch(kReadChunk);
  for (;;) {
    // recv itself: Asio's own read would wait inside the call for a socket it
    // was not told is non-blocking.
    ssize_t n = ::recv(s.native_handle(), scratch.data(), scratch.size(), MSG_DONTWAIT);
    if (n > 0) co_return ByteSpan(scratch.data(), size_t(n));
    if (n == 0) co_return ByteSpan{};
    asio::error_code ec(errno, asio::system_category());
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return net::SysError(op, ec);
    co_await s.async_wait(Socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return net::SysError(op, ec);
  }
}

}  // namespace

Task<Result<ByteSpan>> ReadReady(Socket& s, const char* op) { return readReady(s, op); }

TlsLink::TlsLink(Socket& socket, tls::Config config) : socket_(socket), client_(std::move(config)) {}

Task<Err> TlsLink::flush() {
  if (!client_.hasOutput()) co_return nullptr;
  tls::Bytes out = client_.takeOutput();
  asio::error_code ec;
  co_await asio::async_write(socket_, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return net::SysError("write", ec);
  co_return nullptr;
}

bool TlsLink::feedRecord(Err& err) {
  size_t avail = in_.size() - inOff_;
  if (avail < 5) return false;
  const uint8_t* p = in_.data() + inOff_;
  size_t len = size_t(p[3]) << 8 | p[4];
  if (len > tls::kMaxRecordCiphertext) {
    // The client refuses it too; it never has to wait for a record this long.
    err = client_.feed(tls::ByteView(p, 5));
    if (!err) err = net::TlsError("read", "record_overflow: record of " + std::to_string(len) + " bytes");
    return true;
  }
  if (avail < 5 + len) return false;
  err = client_.feed(tls::ByteView(p, 5 + len));
  inOff_ += 5 + len;
  return true;
}

Task<Result<size_t>> TlsLink::fill(const char* op) {
  // Only an unfinished record is kept while waiting; a drained buffer is let go.
  if (inOff_ == in_.size()) {
    std::vector<uint8_t>().swap(in_);
  } else if (inOff_ > 0) {
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(inOff_));
  }
  inOff_ = 0;
  auto got = co_await readReady(socket_, op);
  if (!got) co_return got.error();
  in_.insert(in_.end(), got->begin(), got->end());
  co_return got->size();
}

Task<Err> TlsLink::handshake() {
  if (Err e = client_.start()) co_return e;
  if (Err e = co_await flush()) co_return e;
  while (!client_.handshakeComplete()) {
    Err err;
    if (feedRecord(err)) {
      if (err) {
        co_await flush();  // the alert, best effort
        co_return err;
      }
      if (Err e = co_await flush()) co_return e;
      continue;
    }
    auto n = co_await fill("tls handshake");
    if (!n) co_return n.error();
    if (*n == 0) co_return net::EofError("tls handshake", true);
  }
  co_return nullptr;
}

Task<Result<size_t>> TlsLink::read(std::vector<uint8_t>& out, bool oneRecord) {
  for (;;) {
    if (client_.hasAppData()) {
      // Whatever else has fully arrived goes in the same piece: fewer, larger writes on.
      Err err;
      while (!oneRecord && !client_.peerClosed() && feedRecord(err) && !err) {
      }
      tls::Bytes d = client_.takeAppData();
      out.insert(out.end(), d.begin(), d.end());
      if (err && d.empty()) co_return err;
      co_return d.size();
    }
    if (client_.error()) co_return client_.error();
    if (client_.peerClosed()) co_return size_t{0};
    Err err;
    if (feedRecord(err)) {
      if (err) co_return err;
      continue;  // answers the record queued (a KeyUpdate) leave with the next write
    }
    auto n = co_await fill("read");
    if (!n) co_return n.error();
    if (*n == 0) {
      if (in_.size() > inOff_ || client_.midRecord()) co_return net::EofError("read", true);
      co_return size_t{0};
    }
  }
}

Task<Err> TlsLink::write(ByteSpan data) {
  if (Err e = client_.write(tls::ByteView(data.data(), data.size()))) co_return e;
  co_return co_await flush();
}

Task<Err> TlsLink::close() {
  client_.close();
  co_return co_await flush();
}

std::vector<uint8_t> TlsLink::takeUnread() {
  std::vector<uint8_t> rest(in_.begin() + static_cast<std::ptrdiff_t>(inOff_), in_.end());
  in_.clear();
  inOff_ = 0;
  return rest;
}

}  // namespace velkin::proxy::vless
