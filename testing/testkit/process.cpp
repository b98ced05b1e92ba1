/*
 * Starts, watches and ends child processes for tests, and lets a peer program wait for its own
 * end. Start forks and execs; Child keeps the pid, and running, wait or stop reaps it. Whichever
 * reaps first sets the pid to -1, which turns later calls into no-ops, so an exit status can be
 * collected once. RunCommand and HaveProgram build on Child, while RunShell goes through popen.
 */
#include "testing/testkit/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <thread>

namespace velkin::testkit {

using namespace std::chrono_literals;

namespace {

pid_t Start(const std::vector<std::string>& argv, const std::string& logFile) {
  // Everything the child needs is prepared before fork: after it, only
  // async-signal-safe calls until exec.
  std::vector<char*> args;
  // The pointers borrow from the strings of argv, which the forked child sees in its own copy of
  // memory.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const char* out_path = logFile.empty() ? "/dev/null" : logFile.c_str();
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);  // the parent died before prctl took effect
    // Both descriptors are close-on-exec, but the copies dup2 makes are not, so the program
    // inherits just 0, 1 and 2.
    int out = open(out_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    if (in >= 0) dup2(in, 0);
    execvp(args[0], args.data());
    // Reached when exec fails. _exit skips the exit handlers copied from the parent, which would
    // otherwise run in the child too.
    _exit(127);
  }
  if (pid > 0) setpgid(pid, pid);  // also from this side, so a stop() right away reaches the group
  return pid;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const std::string& logFile) : pid_(Start(argv, logFile)) {}

Child::~Child() { stop(); }

// Reaps a child that has ended and drops its status, so a wait() after a false result returns -1.
bool Child::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

int Child::wait(std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (pid_ > 0) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      // An exit with 3 gives 3; a death by SIGKILL (9) gives 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (r < 0) {
      pid_ = -1;
      return -1;
    }
    if (std::chrono::steady_clock::now() > end) return -1;
    std::this_thread::sleep_for(5ms);
  }
  return -1;
}

void Child::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return;
  pid_t pid = pid_;
  // Cleared first, so the destructor's stop() after an explicit one returns at once.
  pid_ = -1;
  kill(-pid, SIGTERM);  // its group: helpers it started (a browser's) too
  auto end = std::chrono::steady_clock::now() + grace;
  siginfo_t info{};
  // WNOWAIT leaves the exited leader a zombie, which keeps its group id reserved
  // until the group has been killed below.
  while (std::chrono::steady_clock::now() < end) {
    // With WNOHANG, waitid also returns 0 while the child still runs; a pid left at zero tells
    // that case apart.
    info.si_pid = 0;
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid) break;
    std::this_thread::sleep_for(5ms);
  }
  kill(-pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
}

// On a time-out, the destructor of `c` stops the whole group before this returns.
int RunCommand(const std::vector<std::string>& argv, const std::string& logFile) {
  Child c(argv, logFile);
  return c.wait(60s);
}

ShellResult RunShell(const std::string& command) {
  ShellResult r;
  FILE* f = popen(command.c_str(), "r");
  if (f == nullptr) return r;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) r.out.append(buf, n);
  int st = pclose(f);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

bool IsRoot() { return geteuid() == 0; }

bool HaveProgram(const std::string& name) {
  // The name travels as $0, so the shell doesn't parse it as script text.
  return RunCommand({"sh", "-c", "command -v \"$0\" >/dev/null", name}) == 0;
}

namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void BlockStopSignals() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Needs BlockStopSignals first: an unblocked signal would take its default action instead of
// staying pending for sigtimedwait.
void WaitForStop() {
  sigset_t set = StopSignals();
  struct stat st {};
  bool lifeline = fstat(STDIN_FILENO, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
  for (;;) {
    timespec tick{0, 100 * 1000 * 1000};
    if (sigtimedwait(&set, nullptr, &tick) > 0) return;
    if (!lifeline) continue;
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (poll(&p, 1, 0) > 0) {
      char buf[256];
      ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
      if (n == 0) return;          // closed: the parent is gone
      if (n < 0) lifeline = false;  // not readable after all: signals only
    }
  }
}

}  // namespace velkin::testkit
