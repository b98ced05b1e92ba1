/*
 * Runs socket servers on background threads for tests, plus a client that sends one request under
 * another user ID and a tunnel whose start can be paused. Both servers remove a leftover socket
 * path before listening and start no thread when listening fails. Their destructors close the
 * listener and then join, so the threads do not outlive the members they use. Recorded lines sit
 * behind a mutex because those threads append while the test reads.
 */
#include "engine/remote/test_daemon.h"

#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace velkin::remote {

TestDaemon::TestDaemon(std::string path, core::Tunnel& tunnel, std::shared_ptr<logbuf::Buffer> log, Policy policy,
                       ServeOptions opts)
    : path_(std::move(path)), opts_(std::move(opts)), handler_(tunnel, std::move(log), std::move(policy)) {
  // Replaces a log callback passed in by the caller. Serve may call it from thread_, hence the
  // lock.
  opts_.log = [this](const std::string& line) {
    std::lock_guard lock(mu_);
    logged_.push_back(line);
  };
  ::unlink(path_.c_str());
  auto l = UnixListener::Listen(path_);
  if (!l.ok()) {
    error_ = base::Text(l.error());
    return;
  }
  listener_ = std::move(*l);
  thread_ = std::thread([this] { (void)Serve(*listener_, handler_, opts_); });
}

TestDaemon::~TestDaemon() {
  if (!listener_) return;
  listener_->Close();
  thread_.join();
  ::unlink(path_.c_str());
}

std::vector<std::string> TestDaemon::logged() const {
  std::lock_guard lock(mu_);
  return logged_;
}

ScriptedPeer::ScriptedPeer(std::string path, Reply reply) : path_(std::move(path)), reply_(std::move(reply)) {
  ::unlink(path_.c_str());
  auto l = UnixListener::Listen(path_);
  if (!l.ok()) return;
  listener_ = std::move(*l);
  accept_ = std::thread([this] {
    for (;;) {
      auto fd = listener_->Accept();
      if (!fd.ok()) return;
      std::lock_guard lock(mu_);
      // Held by pointer so the LineConn stays put when conns_ grows, since its thread keeps a
      // reference to it.
      conns_.push_back(std::make_unique<LineConn>(*fd));
      LineConn* c = conns_.back().get();
      threads_.emplace_back([this, c] { serve(*c); });
    }
  });
}

void ScriptedPeer::serve(LineConn& c) {
  for (;;) {
    auto line = c.ReadLine(64 << 20);
    if (!line.ok()) return;
    {
      std::lock_guard lock(mu_);
      lines_.push_back(*line);
    }
    // Runs without mu_, so a reply that blocks does not stall lines() or the other connections,
    // and several connections may call it at once.
    auto out = reply_(*line);
    if (!out || c.WriteLine(*out)) {
      c.Shutdown();
      return;
    }
  }
}

ScriptedPeer::~ScriptedPeer() {
  if (!listener_) return;
  listener_->Close();
  // After this join conns_ and threads_ no longer grow, so threads_ can be walked below without
  // the lock. Those joins must stay outside mu_, because serve takes it.
  accept_.join();
  {
    std::lock_guard lock(mu_);
    for (auto& c : conns_) c->Shutdown();
  }
  for (auto& t : threads_) t.join();
  ::unlink(path_.c_str());
}

std::vector<std::string> ScriptedPeer::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

int ScriptedPeer::connections() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(conns_.size());
}

std::optional<std::string> RequestAs(uid_t uid, const std::string& path, const std::string& line) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Leaves room for the terminating zero: with Linux's 108-byte sun_path, 107 bytes fit and 108
  // are refused.
  if (path.size() >= sizeof addr.sun_path) return std::nullopt;
  std::memcpy(addr.sun_path, path.data(), path.size());
  // Built before the fork, because allocating in the child is not async-signal-safe.
  const std::string out = line + "\n";
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::close(pipeFds[0]);
    // The user ID goes last: once root is given up, the groups could no longer be changed.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(10);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(11);
    // A daemon that refuses may close before the request is written: no reply then.
    if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) ::_exit(0);
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      if (::write(pipeFds[1], buf, static_cast<size_t>(n)) != n) break;
      // Stops at the newline, since a peer that keeps the connection open would leave the next
      // read waiting.
      if (std::memchr(buf, '\n', static_cast<size_t>(n))) break;
    }
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
  ::close(pipeFds[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  if (!reply.empty() && reply.back() == '\n') reply.pop_back();
  return reply;
}

void HeldTunnel::hold() {
  std::lock_guard lock(holdMu_);
  held_ = true;
}

void HeldTunnel::release() {
  {
    std::lock_guard lock(holdMu_);
    held_ = false;
  }
  cv_.notify_all();
}

bool HeldTunnel::holding() const {
  std::lock_guard lock(holdMu_);
  return inside_;
}

base::Err HeldTunnel::Start(sub::ProfilePtr profile, core::Config cfg) {
  {
    std::unique_lock lock(holdMu_);
    // Set under the same lock that the wait releases, so once holding() returns true, a later
    // release() cannot be missed.
    inside_ = held_;
    cv_.wait(lock, [this] { return !held_; });
    inside_ = false;
  }
  return FakeTunnel::Start(std::move(profile), std::move(cfg));
}

}  // namespace velkin::remote
