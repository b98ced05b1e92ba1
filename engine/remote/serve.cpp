// Connections of the daemon: the listener, the credential check, one thread per
// connection, and the bounds a hostile client meets.
#include "engine/remote/serve.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "base/format.h"

namespace velkin::remote {

namespace {

base::Err sysError(const char* op) { return base::Errorf("%s: %s", op, std::strerror(errno)); }

void closeOnExec(int fd) { (void)::fcntl(fd, F_SETFD, FD_CLOEXEC); }

// The connections of one Serve.
class connections {
 public:
  connections(Handler& handler, const ServeOptions& opts) : handler_(handler), opts_(opts) {}
  ~connections() { endAll(); }

  // Serves `fd` on a thread of its own, making room first when every slot is taken.
  void add(int fd) {
    // Copies of the shared pointers, so the slots stay alive while they are joined after mu_ is
    // released.
    std::vector<std::shared_ptr<slot>> ending;
    {
      std::lock_guard lock(mu_);
      reapLocked();
      // With 16 slots, a 17th connection takes the place of an idle one, and is refused only when
      // none of the 16 is idle. An evicted slot no longer counts as live, even while its thread is
      // still ending.
      if (liveLocked() >= opts_.maxConnections && !evictLocked()) {
        log("refused a connection: all %d connections are busy", opts_.maxConnections);
        ::close(fd);
        return;
      }
      auto s = std::make_shared<slot>(fd);
      s->active = Clock::now();
      // The thread first calls setIdle, which needs mu_, so it cannot go on before the slot is
      // complete and listed. Its copy of the pointer keeps the slot alive while it runs.
      s->thread = std::thread([this, s] { serve(*s); });
      slots_.emplace(next_++, std::move(s));
      // Threads of connections that were let go still end; a flood must not
      // outrun them.
      if (slots_.size() > 2 * opts_.maxConnections) {
        // With 16 slots this starts at 33 entries. Only evicted ones are picked, since their
        // sockets are already shut down; joining a live one could wait for as long as its client
        // stays.
        for (auto& [id, e] : slots_) {
          if (e->evicted) ending.push_back(e);
        }
      }
    }
    // Joined without mu_, because a thread that is ending may still need it in setIdle.
    for (auto& e : ending) {
      if (e->thread.joinable()) e->thread.join();
    }
  }

  // Ends every connection and waits for its thread.
  void endAll() {
    // Taking the slots out of the map lets the joins below run without mu_, which the threads may
    // need before they end. A request already in the handler is finished first.
    std::map<uint64_t, std::shared_ptr<slot>> all;
    {
      std::lock_guard lock(mu_);
      all.swap(slots_);
      for (auto& [id, s] : all) s->conn.Shutdown();
    }
    for (auto& [id, s] : all) {
      if (s->thread.joinable()) s->thread.join();
    }
  }

 private:
  // One connection and its thread. The fields idle, evicted and active are guarded by mu_; done is
  // atomic because the thread sets it without the lock. The socket is closed when the slot is
  // destroyed, not when serving ends.
  struct slot {
    explicit slot(int fd) : conn(fd) {}
    LineConn conn;
    std::thread thread;
    bool idle = true;      // waiting for the first byte of a request
    bool evicted = false;  // shut down to make room
    // When idle was last set, which orders the candidates for eviction.
    Clock::time_point active;
    std::atomic<bool> done{false};
  };

  template <class... Args>
  void log(std::string_view format, const Args&... args) {
    if (opts_.log) opts_.log(base::Sprintf(format, args...));
  }

  size_t liveLocked() const {
    size_t n = 0;
    for (const auto& [id, s] : slots_) n += !s->done && !s->evicted;
    return n;
  }

  // Joins the threads of connections that have ended.
  void reapLocked() {
    for (auto it = slots_.begin(); it != slots_.end();) {
      // Joining under mu_ cannot deadlock here: done is the last thing serve sets, and it takes no
      // lock after that.
      if (it->second->done) {
        if (it->second->thread.joinable()) it->second->thread.join();
        it = slots_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Shuts down the connection that has been idle the longest (one with bytes
  // waiting is not idle); false when none is idle.
  bool evictLocked() {
    slot* oldest = nullptr;
    for (auto& [id, s] : slots_) {
      if (s->done || s->evicted || !s->idle) continue;
      int pending = 0;
      // A request may have arrived before its thread woke to clear idle; unread bytes in the
      // socket reveal that.
      if (::ioctl(s->conn.fd(), FIONREAD, &pending) == 0 && pending > 0) continue;
      if (!oldest || s->active < oldest->active) oldest = s.get();
    }
    if (!oldest) return false;
    oldest->evicted = true;
    oldest->conn.Shutdown();
    return true;
  }

  void setIdle(slot& s, bool idle) {
    std::lock_guard lock(mu_);
    s.idle = idle;
    s.active = Clock::now();
  }

  // Answers requests one after another until the client leaves, stalls, sends too long a line or
  // is evicted. Lines that came in together are served in order, since WaitReadable returns at
  // once while bytes are buffered.
  void serve(slot& s) {
    LineConn& c = s.conn;
    for (;;) {
      setIdle(s, true);
      // An idle client may stay as long as it likes; the line time-out starts only with the first
      // byte of a request.
      c.SetDeadline(std::nullopt);
      if (!c.WaitReadable()) break;
      setIdle(s, false);
      c.SetDeadline(Clock::now() + opts_.lineTimeout);
      auto line = c.ReadLine(opts_.maxLine);
      if (!line.ok()) {
        // The rest of the long line would be read as new requests, so the client gets one last
        // reply and the connection ends.
        if (line.error() == ErrLineTooLong()) {
          log("closing a connection: request line longer than %d bytes", opts_.maxLine);
          c.SetDeadline(Clock::now() + opts_.writeTimeout);
          (void)c.WriteLine(base::Dump(toJson(failure(kCodeBadRequest, "request line too long"))));
        } else if (line.error() == ErrTimeout()) {
          log("closing a connection: request line not complete within %d ms", opts_.lineTimeout.count());
        }
        break;
      }
      const response r = handler_.handleLine(*line);
      c.SetDeadline(Clock::now() + opts_.writeTimeout);
      if (c.WriteLine(base::Dump(toJson(r)))) break;
    }
    // Shut down here because the descriptor stays open until the slot is reaped, and the client
    // should see the end at once.
    c.Shutdown();
    s.done = true;
  }

  Handler& handler_;
  // Kept by reference, so the options must outlive this object; in Serve both last for the same
  // call.
  const ServeOptions& opts_;
  std::mutex mu_;
  std::map<uint64_t, std::shared_ptr<slot>> slots_;
  uint64_t next_ = 0;
};

}  // namespace

const base::Err& ErrListenerClosed() {
  static const base::Err e = base::New("listener closed");
  return e;
}

base::Result<std::unique_ptr<UnixListener>> UnixListener::Listen(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return base::Errorf("listen unix %q: bad socket path", path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return sysError("socket");
  closeOnExec(fd);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    base::Err e = base::Errorf("listen unix %s: %s", path, std::strerror(errno));
    ::close(fd);
    return e;
  }
  // Close writes to this pipe to wake a thread that sits in poll. Both ends stay open until the
  // destructor.
  int wake[2];
  if (::pipe(wake) != 0) {
    base::Err e = sysError("pipe");
    ::close(fd);
    return e;
  }
  closeOnExec(wake[0]);
  closeOnExec(wake[1]);
  return std::unique_ptr<UnixListener>(new UnixListener(path, fd, wake[0], wake[1]));
}

UnixListener::~UnixListener() {
  ::close(fd_);
  ::close(wakeRead_);
  ::close(wakeWrite_);
}

base::Result<int> UnixListener::Accept() {
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return sysError("poll");
    }
    // Checked before the listening socket, so Close wins over connections still waiting. The byte
    // is never read, which keeps every later Accept ending the same way.
    if (p[1].revents) return ErrListenerClosed();
    if (!p[0].revents) continue;
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c >= 0) {
      closeOnExec(c);
      return c;
    }
    // A connection that went away before it was taken, or a momentary shortage.
    if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN || errno == EMFILE || errno == ENFILE ||
        errno == ENOBUFS || errno == ENOMEM)
      continue;
    return sysError("accept");
  }
}

void UnixListener::Close() {
  const char b = 1;
  (void)!::write(wakeWrite_, &b, 1);
}

// The kernel supplies the user ID, so the client cannot choose what it reports.
base::Result<uid_t> PeerUID(int fd) {
#ifdef SO_PEERCRED
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return sysError("SO_PEERCRED");
  return cred.uid;
#else
  uid_t uid = 0;
  gid_t gid = 0;
  if (::getpeereid(fd, &uid, &gid) != 0) return sysError("getpeereid");
  return uid;
#endif
}

base::Err Serve(UnixListener& listener, Handler& handler, const ServeOptions& opts) {
  connections conns(handler, opts);
  for (;;) {
    auto fd = listener.Accept();
    // Returning destroys conns, which shuts down the remaining connections and joins their threads
    // before the caller gets the error.
    if (!fd.ok()) return fd.error();
    auto uid = PeerUID(*fd);
    // Comparing as 64-bit keeps an ownerUID of -1 from matching any user: uid 4294967295 stays
    // positive, where a 32-bit unsigned comparison would find the two equal. A failed lookup is
    // refused as well.
    if (!uid.ok() || (*uid != 0 && static_cast<int64_t>(*uid) != opts.ownerUID)) {
      if (opts.log) {
        opts.log(uid.ok() ? base::Sprintf("refused a connection from uid %d: not root or the owner", *uid)
                          : base::Sprintf("refused a connection: %v", uid.error()));
      }
      ::close(*fd);
      continue;
    }
    conns.add(*fd);
  }
}

}  // namespace velkin::remote
