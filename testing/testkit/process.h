// Child processes for tests: peers that are always ended, and commands run to
// their end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace velkin::testkit {

// A started program (looked up on PATH) in a process group of its own. The
// destructor ends it: SIGTERM to the group, SIGKILL after a grace period, and
// reaps it. It is also killed when the thread that started it ends
// (PR_SET_PDEATHSIG), so an aborted test leaves no peer behind: start peers from
// the test's own thread, not from a short-lived helper thread.
class Child {
 public:
  // Output goes to `logFile` (appended; /dev/null when empty), input from /dev/null.
  explicit Child(const std::vector<std::string>& argv, const std::string& logFile = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // Waits for the exit; the exit status (128 + signal when killed), or -1 on time-out.
  int wait(std::chrono::milliseconds timeout);
  // SIGTERM to its group, SIGKILL when it has not ended within `grace`.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(3));

 private:
  pid_t pid_ = -1;
};

// Runs a program to its end (at most a minute); its exit status, -1 on time-out.
int RunCommand(const std::vector<std::string>& argv, const std::string& logFile = {});

// Runs a shell command line; its exit status (-1 when it did not exit normally)
// and standard output. Standard error goes where the test's goes.
struct ShellResult {
  int status = -1;
  std::string out;
};
ShellResult RunShell(const std::string& command);

// For test peers run as programs of their own. BlockStopSignals blocks SIGTERM
// and SIGINT on the calling thread (call it before starting threads: they inherit
// the mask). WaitForStop then returns when one of them arrives, or when standard
// input, if it is a pipe or socket, reaches its end (the parent that held the
// other end is gone); a terminal or /dev/null is no such lifeline.
void BlockStopSignals();
void WaitForStop();

bool IsRoot();
// Whether a program of that name is on PATH.
bool HaveProgram(const std::string& name);

}  // namespace velkin::testkit
