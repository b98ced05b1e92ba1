// Helpers for the net tests: temporary folders, child processes that are always
// stopped, a test certificate authority made with the openssl tool, and waiting
// for a local port.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace velkin::net::testutil {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A started program; the destructor ends it (SIGTERM, then SIGKILL) by its pid.
class Child {
 public:
  // Output goes to `log_file` (or /dev/null when empty).
  explicit Child(const std::vector<std::string>& argv, const std::string& log_file = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }
  bool running();
  // Waits for the exit; returns the exit status or -1 on time-out.
  int wait(std::chrono::milliseconds timeout);
  void stop();

 private:
  pid_t pid_ = -1;
};

// Runs a command to its end; returns its exit status (output to `log_file`).
int RunCommand(const std::vector<std::string>& argv, const std::string& log_file = {});

// A port that was free a moment ago on 127.0.0.1.
int FreePort();
// Waits until something accepts TCP connections on 127.0.0.1:port.
bool WaitForPort(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A test PKI in `dir`: ca.pem/ca.key (the trusted CA), and leaf certificates
// signed by it: good.pem/key (localhost, 127.0.0.1), wronghost.pem (other.test),
// expired.pem, and unknown.pem (signed by another CA that nobody trusts).
struct Pki {
  std::string dir, ca, good_cert, good_key, wrong_host_cert, expired_cert, unknown_cert, key;
};
// Returns false (with the reason in *why) when the openssl tool failed.
bool MakePki(const std::string& dir, Pki* out, std::string* why);

bool IsRoot();
bool HaveProgram(const std::string& name);

}  // namespace velkin::net::testutil
