// The daemon's side of the control protocol: a listener on a Unix-domain
// socket, one thread per connection, and `handle`, which runs each request
// against the daemon's one tunnel under a daemon-wide request lock.
//
// Besides the socket file's permissions, each connection's peer credentials are
// checked: only root and the owner may talk to the daemon. A hostile client is
// bounded: request lines have a size limit and must arrive within a time limit
// once begun, a client that does not read its replies is dropped, and when all
// connection slots are taken the one idle the longest makes room.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "engine/core/tunnel.h"
#include "engine/logbuf/buffer.h"
#include "engine/remote/line_conn.h"
#include "engine/remote/wire.h"

namespace velkin::remote {

// Applied to the configuration of every "start" before the tunnel sees it; may
// change it in place. An error refuses the start ("bad_request" with its text).
using Policy = std::function<base::Err(core::Config& cfg)>;

// Runs requests against one tunnel, one at a time.
class Handler {
 public:
  // `log` is the buffer the tunnel writes to; its lines go out with "status".
  Handler(core::Tunnel& tunnel, std::shared_ptr<logbuf::Buffer> log, Policy policy);

  // One decoded request, under the request lock.
  response handle(const request& req);
  // One request line: "bad_request" when it is not a request object.
  response handleLine(const std::string& line);

 private:
  core::Tunnel& tunnel_;
  const std::shared_ptr<logbuf::Buffer> log_;
  const Policy policy_;
  std::mutex mu_;       // the daemon-wide request lock
  std::mutex decodeMu_;  // large requests are decoded one at a time (bounds memory)
};

// The code a failed start, stop or reload puts on the wire.
std::string CodeOf(const base::Err& e);

// A listening Unix-domain stream socket.
class UnixListener {
 public:
  // Listens at `path` (which must not exist).
  static base::Result<std::unique_ptr<UnixListener>> Listen(const std::string& path);
  ~UnixListener();
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;

  const std::string& path() const { return path_; }
  // The next connection; ErrListenerClosed once Close was called.
  base::Result<int> Accept();
  // Ends Accept, now and later; from any thread.
  void Close();

 private:
  UnixListener(std::string path, int fd, int wakeRead, int wakeWrite)
      : path_(std::move(path)), fd_(fd), wakeRead_(wakeRead), wakeWrite_(wakeWrite) {}
  std::string path_;
  int fd_, wakeRead_, wakeWrite_;
};

const base::Err& ErrListenerClosed();

// The user ID of the process at the other end of a connected Unix socket.
base::Result<uid_t> PeerUID(int fd);

struct ServeOptions {
  int ownerUID = -1;  // the one user besides root who is served; -1: root only
  size_t maxConnections = 16;
  size_t maxLine = 4 << 20;  // a "start" carries a whole subscription
  std::chrono::milliseconds lineTimeout{30000};   // a begun request line must be complete by then
  std::chrono::milliseconds writeTimeout{10000};  // a reply must be taken by then
  std::function<void(const std::string&)> log;    // the daemon's own diagnostics; may be empty
};

// Accepts and serves connections until accepting fails, then ends every
// connection, waits for their threads and returns that error.
base::Err Serve(UnixListener& listener, Handler& handler, const ServeOptions& opts);

}  // namespace velkin::remote
