/*
 * Starts child processes with fork and exec and brings their output back. RunProcess pumps the
 * captures through poll until the pipes close or the time limit passes, then reaps the child;
 * RunTool folds that result into a single error. Child::Start launches in the same way but keeps
 * the pid and the output pipe for ReadLine and Stop. Both launch paths read a close-on-exec report
 * pipe before going on, so a failed exec comes back as a start error and not as exit status 127.
 */
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"

#if defined(__linux__)
#include <linux/close_range.h>
#include <sys/syscall.h>
#endif

namespace velkin::base {
namespace {

using Clock = std::chrono::steady_clock;

// Closes a descriptor on scope exit unless released.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Both ends are close-on-exec; the copies that dup2 puts on 0, 1 and 2 in the child lose that
// flag, so only those reach the tool. Pass empty Fds, since their old descriptors would be
// overwritten without a close.
bool makePipe(Fd& r, Fd& w) {
  int p[2];
#if defined(__linux__)
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
#else
  if (::pipe(p) != 0) return false;
  ::fcntl(p[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(p[1], F_SETFD, FD_CLOEXEC);
#endif
  r.fd = p[0];
  w.fd = p[1];
  return true;
}

// Only async-signal-safe calls between fork and exec: the parent may have threads.
[[noreturn]] void childExec(char* const* argv, int devnull, int out, int err, int report) {
  sigset_t all;
  // The signal mask is inherited through fork and exec, so a signal blocked in the calling thread
  // would stay blocked in the tool.
  sigemptyset(&all);
  sigprocmask(SIG_SETMASK, &all, nullptr);
  // Ignored signals survive exec; a tool must not start with SIGPIPE ignored.
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) signal(sig, SIG_DFL);
  if (dup2(devnull, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) {
    // Save errno first, because write may change it.
    int e = errno;
    (void)!write(report, &e, sizeof e);
    _exit(127);
  }
#if defined(__linux__) && defined(SYS_close_range)
  // Descriptors another thread opened without close-on-exec must not leak into the
  // tool; `report` is already close-on-exec, so marking is enough.
  syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
#endif
  execv(argv[0], argv);
  int e = errno;
  (void)!write(report, &e, sizeof e);
  // _exit skips the atexit handlers and stdio buffers copied from the parent, which exit would run
  // and flush a second time.
  _exit(127);
}

void appendBounded(std::string& dst, const char* data, size_t n, size_t max) {
  // This check also keeps max - dst.size() from wrapping. With max 1000 and 900 bytes held, a
  // 300-byte chunk adds 100.
  if (dst.size() >= max) return;
  dst.append(data, std::min(n, max - dst.size()));
}

}  // namespace

std::string ProcessResult::failure() const {
  // A child killed at the time limit normally has signal set as well, so timedOut must be tested
  // first.
  if (timedOut) return "timed out";
  if (signal != 0) return Sprintf("signal: %s (%d)", strsignal(signal), signal);
  if (exitCode != 0) return Sprintf("exit status %d", exitCode);
  return "";
}

Result<ProcessResult> RunProcess(const ProcessOptions& opts) {
  if (opts.argv.empty() || opts.argv[0].empty()) return New("run process: no program given");
  const std::string& prog = opts.argv[0];

  // Built before the fork because allocating is not async-signal-safe. The pointers refer to the
  // strings in opts.argv.
  std::vector<char*> argv;
  argv.reserve(opts.argv.size() + 1);
  for (const auto& a : opts.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  Fd devnull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  Fd outR, outW, errR, errW, repR, repW;
  // With mergeStderr, errR stays at -1, which the poll loop takes as a stream already closed.
  if (devnull.fd < 0 || !makePipe(outR, outW) || (!opts.mergeStderr && !makePipe(errR, errW)) ||
      !makePipe(repR, repW)) {
    return Errorf("cannot start %s: %s", prog, std::strerror(errno));
  }

  pid_t pid = ::fork();
  if (pid < 0) return Errorf("cannot start %s: fork: %s", prog, std::strerror(errno));
  if (pid == 0) {
    childExec(argv.data(), devnull.fd, outW.fd, opts.mergeStderr ? outW.fd : errW.fd, repW.fd);
  }
  // The parent must drop its write ends: while it holds one, the matching read end never sees end
  // of file, and the read of repR below would block for good.
  outW.reset();
  errW.reset();
  repW.reset();
  devnull.reset();

  auto reap = [pid]() {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
  };

  // The report pipe closes on a successful exec and carries errno on a failed one.
  int execErr = 0;
  ssize_t got;
  do {
    got = ::read(repR.fd, &execErr, sizeof execErr);
  } while (got < 0 && errno == EINTR);
  // A successful exec gives a read of 0 bytes. After a full errno the child is exiting, and
  // reaping it here avoids a zombie.
  if (got == static_cast<ssize_t>(sizeof execErr)) {
    reap();
    return Errorf("cannot start %s: %s", prog, std::strerror(execErr));
  }

  ProcessResult res;
  const bool limited = opts.timeout.count() > 0;
  // The clock starts once exec has succeeded, so launch time does not count against the limit.
  auto deadline = Clock::now() + opts.timeout;
  // After a kill, give descendants that hold the pipes a short time to let go.
  auto drainDeadline = Clock::time_point::max();
  char buf[16384];
  while (outR.fd >= 0 || errR.fd >= 0) {
    pollfd pfds[2];
    int n = 0;
    if (outR.fd >= 0) pfds[n++] = {outR.fd, POLLIN, 0};
    if (errR.fd >= 0) pfds[n++] = {errR.fd, POLLIN, 0};
    int waitMs = -1;
    auto now = Clock::now();
    auto until = res.timedOut ? drainDeadline : (limited ? deadline : Clock::time_point::max());
    if (until != Clock::time_point::max()) {
      // The first expiry kills the child and allows one second of draining; the second gives up on
      // the pipes. With a 200 ms limit and a grandchild holding a pipe, the loop ends after about
      // 1.2 s.
      if (now >= until) {
        if (res.timedOut) break;
        ::kill(pid, SIGKILL);
        res.timedOut = true;
        drainDeadline = now + std::chrono::seconds(1);
        continue;
      }
      // The cast truncates, so 1 is added: with 0.4 ms left, poll waits 1 ms instead of spinning
      // on a zero wait.
      waitMs = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1);
    }
    int rc = ::poll(pfds, n, waitMs);
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (pfds[i].revents == 0) continue;
      // Compare descriptors, not indexes: once standard output has closed, standard error sits in
      // slot 0.
      bool isOut = pfds[i].fd == outR.fd;
      ssize_t r = ::read(pfds[i].fd, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      // A hang-up can arrive without POLLIN; the read then returns 0 and the stream is closed
      // here. The loop ends when both are closed.
      if (r <= 0) {
        (isOut ? outR : errR).reset();
        continue;
      }
      appendBounded(isOut ? res.out : res.err, buf, static_cast<size_t>(r), opts.maxOutput);
    }
  }
  // The pid still belongs to this child, as it is not reaped until the next line.
  if (res.timedOut) ::kill(pid, SIGKILL);
  int status = reap();
  if (WIFEXITED(status)) {
    res.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    res.signal = WTERMSIG(status);
  }
  return res;
}

Err RunTool(const ProcessOptions& opts, std::string* output) {
  auto res = RunProcess(opts);
  if (!res) {
    if (output) output->clear();
    return res.error();
  }
  // Copied before the success check so that a failing tool's messages still reach the caller.
  if (output) *output = res->out;
  if (!res->success()) return New(res->failure());
  return nullptr;
}

}  // namespace velkin::base

namespace velkin::base {

Result<std::unique_ptr<Child>> Child::Start(const std::vector<std::string>& args) {
  if (args.empty() || args[0].empty()) return New("start process: no program given");
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Fd devnull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  Fd outR, outW, repR, repW;
  if (devnull.fd < 0 || !makePipe(outR, outW) || !makePipe(repR, repW)) {
    return Errorf("cannot start %s: %s", args[0], std::strerror(errno));
  }
  pid_t pid = ::fork();
  if (pid < 0) return Errorf("cannot start %s: fork: %s", args[0], std::strerror(errno));
  // Passing 2 as the error descriptor makes dup2(2, 2) a no-op, which leaves the caller's standard
  // error in place.
  if (pid == 0) childExec(argv.data(), devnull.fd, outW.fd, 2, repW.fd);
  devnull.reset();
  outW.reset();
  repW.reset();
  int execErr = 0;
  ssize_t got;
  do {
    got = ::read(repR.fd, &execErr, sizeof execErr);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof execErr)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Errorf("cannot start %s: %s", args[0], std::strerror(execErr));
  }
  int out = outR.fd;
  outR.fd = -1;  // owned by the Child from here on
  return std::unique_ptr<Child>(new Child(pid, out));
}

Result<std::string> Child::ReadLine(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // The buffer is searched before the clock is checked, so a line already received is returned
    // even with a zero timeout. A partial line stays in buffered_ after a timeout, and a later
    // call completes it.
    size_t nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return New("read line: timed out");
    pollfd p{out_, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return New("read line: end of output");
    buffered_.append(buf, static_cast<size_t>(n));
  }
}

int Child::Stop(int sig, std::chrono::milliseconds grace) {
  // After reaping, the system may give the pid to another process, so it must not be signalled
  // again.
  if (reaped_) return status_;
  ::kill(pid_, sig);
  auto deadline = Clock::now() + grace;
  for (;;) {
    // waitpid has no timeout of its own, hence the non-blocking call repeated every 10 ms until
    // the grace period ends.
    pid_t r = ::waitpid(pid_, &status_, WNOHANG);
    if (r == pid_) break;
    if (r < 0 && errno != EINTR) break;
    if (Clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    ::usleep(10000);
  }
  reaped_ = true;
  return status_;
}

Child::~Child() {
  Stop(SIGKILL, std::chrono::seconds(5));
  ::close(out_);
}

}  // namespace velkin::base
