// A connected stream socket that carries lines: reads go through a buffer of
// 4096 bytes, and every read and write ends at the connection's deadline.
// Blocking calls for one thread at a time; Shutdown may come from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "net/context.h"

namespace velkin::remote {

using Clock = std::chrono::steady_clock;

// The peer ended the connection (before a whole line came).
const base::Err& ErrClosed();
// The deadline passed.
const base::Err& ErrTimeout();
// A line grew past the reader's limit without a line feed.
const base::Err& ErrLineTooLong();

class LineConn {
 public:
  static constexpr size_t kReadChunk = 4096;

  // Takes over a connected socket.
  explicit LineConn(int fd);
  ~LineConn();
  LineConn(const LineConn&) = delete;
  LineConn& operator=(const LineConn&) = delete;

  int fd() const { return fd_; }

  // The deadline of every read and write from now on; none: they may wait forever.
  void SetDeadline(std::optional<Clock::time_point> deadline) { deadline_ = deadline; }

  // Writes `line` and a line feed, all of it.
  base::Err WriteLine(std::string_view line);
  // The next line without its line feed. At most `max` bytes before the line
  // feed; beyond that ErrLineTooLong (the connection is then out of step).
  base::Result<std::string> ReadLine(size_t max);
  // Whether bytes that were read wait in the buffer.
  bool Buffered() const { return start_ < buf_.size(); }
  // Waits until the socket can be read (data, its end or an error): true then,
  // false at the deadline.
  bool WaitReadable();

  // Ends every read and write, now and later, from any thread.
  void Shutdown();

 private:
  // Waits for `events` until the deadline; an error when it passed or failed.
  base::Err wait(short events);

  int fd_;
  std::optional<Clock::time_point> deadline_;
  std::string buf_;
  size_t start_ = 0;    // the first byte not yet returned
  size_t scanned_ = 0;  // bytes from start_ known to hold no line feed
};

// Connects to the Unix-domain stream socket at `path`, within ctx's deadline.
base::Result<std::unique_ptr<LineConn>> DialUnix(const net::Ctx& ctx, const std::string& path);

}  // namespace velkin::remote
