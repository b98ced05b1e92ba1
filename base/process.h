// Running a tool as a child process: fork and exec with an argument vector (never
// a shell), standard input from /dev/null, output captured, optional time limit.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace velkin::base {

struct ProcessOptions {
  // argv[0] is the program's path; it is executed as given (no PATH search).
  std::vector<std::string> argv;
  // Zero means no limit. When the limit passes the child is killed with SIGKILL.
  std::chrono::milliseconds timeout{0};
  // Send standard error into the same capture as standard output, interleaved in
  // the order the child wrote them.
  bool mergeStderr = false;
  // Each capture keeps at most this many bytes; the rest is read and dropped so the
  // child never blocks on a full pipe.
  size_t maxOutput = 16 << 20;
};

struct ProcessResult {
  std::string out;  // standard output (with standard error when merged)
  std::string err;  // standard error when not merged
  int exitCode = -1;     // exit status when the child exited normally, else -1
  int signal = 0;        // the signal that ended the child, else 0
  bool timedOut = false; // the time limit passed and the child was killed

  bool success() const { return exitCode == 0; }
  // "exit status 3", "signal: killed (9)", "timed out" — empty on success.
  std::string failure() const;
};

// Runs the program to its end. The error is only for a child that could not be
// started (no such file, not executable, fork failure); a child that ran and
// failed gives a result whose success() is false.
Result<ProcessResult> RunProcess(const ProcessOptions& opts);

// Runs the program and turns every failure into an error: "cannot start" errors as
// above, and "<failure>" (see ProcessResult::failure) for a child that failed.
// `output` receives the captured standard output (merged with standard error when
// asked) in both cases.
Err RunTool(const ProcessOptions& opts, std::string* output);

// A child process that runs beside the caller (a server for a test or a
// benchmark). Its standard output can be read line by line; standard error goes
// where the caller's goes. The destructor kills it (SIGKILL) and reaps it, so a
// child never outlives its owner's scope.
class Child {
 public:
  // Starts argv[0] (no PATH search) with standard input from /dev/null.
  static Result<std::unique_ptr<Child>> Start(const std::vector<std::string>& argv);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int pid() const { return pid_; }
  // The next line of standard output without its newline; an error at the end of
  // the output or when the time passes first.
  Result<std::string> ReadLine(std::chrono::milliseconds timeout);
  // Sends a signal (SIGTERM by default) and waits up to `grace` for the child to
  // end, then kills it. Returns the wait status. Idempotent.
  int Stop(int sig = 15, std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  Child(int pid, int out) : pid_(pid), out_(out) {}
  int pid_;
  int out_;
  bool reaped_ = false;
  int status_ = 0;
  std::string buffered_;
};

}  // namespace velkin::base
