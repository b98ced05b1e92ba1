/*
 * Moves lines over a non-blocking stream socket and opens such sockets to a Unix path. Reads and
 * writes try the system call first and go to wait, which polls up to the deadline, only when the
 * socket would block. Bytes past a line feed stay in buf_ for the next ReadLine, so several lines
 * may arrive in one chunk. DialUnix connects while the socket is still blocking and then hands the
 * descriptor to a LineConn, which closes it.
 */
#include "engine/remote/line_conn.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/format.h"

namespace velkin::remote {

namespace {

#ifdef MSG_NOSIGNAL
// Writing to a peer that has gone then fails with EPIPE instead of raising SIGPIPE, which by
// default ends the process.
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // SO_NOSIGPIPE is set on the socket instead
#endif

base::Err sysError(const char* op) { return base::Errorf("%s: %s", op, std::strerror(errno)); }

void setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
#ifdef SO_NOSIGPIPE
  int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
}

}  // namespace

// One shared instance, returned unwrapped by ReadLine, so callers can tell the cause by comparing
// with ==.
const base::Err& ErrClosed() {
  static const base::Err e = base::New("connection closed");
  return e;
}
const base::Err& ErrTimeout() {
  static const base::Err e = base::New("i/o timeout");
  return e;
}
const base::Err& ErrLineTooLong() {
  static const base::Err e = base::New("line too long");
  return e;
}

LineConn::LineConn(int fd) : fd_(fd) { setNonBlocking(fd_); }

LineConn::~LineConn() {
  if (fd_ >= 0) ::close(fd_);
}

void LineConn::Shutdown() { (void)::shutdown(fd_, SHUT_RDWR); }

base::Err LineConn::wait(short events) {
  for (;;) {
    int timeout = -1;
    if (deadline_) {
      // Rounding up matters: 0.4 ms left becomes 1, where rounding down would give 0 and report a
      // time-out early. The cap keeps the value within poll's int; a poll that ends with nothing
      // ready loops and measures again.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
      if (left <= 0) return ErrTimeout();
      timeout = static_cast<int>(std::min<int64_t>(left, 1 << 30));
    }
    pollfd p{fd_, events, 0};
    const int n = ::poll(&p, 1, timeout);
    if (n > 0) return nullptr;  // ready, or an error that the next call reports
    if (n < 0 && errno != EINTR) return sysError("poll");
  }
}

bool LineConn::WaitReadable() { return Buffered() || wait(POLLIN) == nullptr; }

base::Err LineConn::WriteLine(std::string_view line) {
  // Line and line feed share one buffer, so a short line can leave in a single send.
  std::string out;
  out.reserve(line.size() + 1);
  out.append(line);
  out.push_back('\n');
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::send(fd_, out.data() + done, out.size() - done, kSendFlags);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (base::Err e = wait(POLLOUT)) return e;
      continue;
    }
    return sysError("write");
  }
  return nullptr;
}

base::Result<std::string> LineConn::ReadLine(size_t max) {
  for (;;) {
    // The search resumes after the bytes already scanned, so a long line arriving in 4096-byte
    // chunks is not searched from its start each time.
    const size_t nl = buf_.find('\n', start_ + scanned_);
    if (nl != std::string::npos && nl - start_ <= max) {
      std::string line = buf_.substr(start_, nl - start_);
      start_ = nl + 1;
      scanned_ = 0;
      if (start_ == buf_.size()) {
        buf_.clear();
        start_ = 0;
      }
      return line;
    }
    // A line feed beyond max also ends up here, and the buffer is then longer than max, so the
    // next check refuses it.
    scanned_ = buf_.size() - start_;
    if (scanned_ > max) return ErrLineTooLong();
    // Move what is left to the front before it grows.
    if (start_ > 0) {
      buf_.erase(0, start_);
      start_ = 0;
    }
    char chunk[kReadChunk];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
      buf_.append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return ErrClosed();
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (base::Err e = wait(POLLIN)) return e;
      continue;
    }
    if (errno == ECONNRESET) return ErrClosed();
    return sysError("read");
  }
}

base::Result<std::unique_ptr<LineConn>> DialUnix(const net::Ctx& ctx, const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must be shorter than sun_path, which leaves a zero byte from the cleared struct as
  // its end.
  if (path.empty() || path.size() >= sizeof addr.sun_path) return base::Errorf("dial unix %q: bad socket path", path);
  std::memcpy(addr.sun_path, path.data(), path.size());

  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return sysError("socket");
  (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
  // A blocking connect waits for room in a full backlog up to the send time-out.
  if (auto left = ctx->remaining()) {
    // A zero timeval means no time-out at all, so a spent deadline still becomes 1 ms. With 2.5 s
    // left, tv is 2 s and 500000 us.
    const auto us = std::max<int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(*left).count(), 1000);
    timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR && !ctx->done());
  if (rc != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (err == EAGAIN) return base::Errorf("dial unix %s: %w", path, ErrTimeout());
    return base::Errorf("dial unix %s: %s", path, std::strerror(err));
  }
  // Zero removes the send time-out again; from here the LineConn's own deadline governs.
  timeval none{};
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  return std::make_unique<LineConn>(fd);
}

}  // namespace velkin::remote
