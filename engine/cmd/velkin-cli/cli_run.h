// velkin-cli as a shell user runs it: a real child process with files for its
// standard input and output.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "testing/testkit/tempdir.h"

namespace velkin::cli {

using base::Json;
namespace fs = std::filesystem;

struct CliRun {
  int status = -1;  // exit status, or -1 when it had to be killed
  std::string out, err;
};

class CliTest : public ::testing::Test {
 protected:
  // Runs velkin-cli with `args`, `input` on standard input and VELKIN_LIB set to
  // `lib` (unset when null); ends it after 20 seconds at most. `env` entries
  // "NAME=VALUE" set a variable, "NAME" alone removes it.
  CliRun run(const std::vector<std::string>& args, const std::string& input, const char* lib,
             const std::vector<std::string>& env = {}) {
    const std::string in = dir_ + "/stdin", out = dir_ + "/stdout", err = dir_ + "/stderr";
    EXPECT_EQ(base::WriteFileAtomic(in, input), nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
      int fin = ::open(in.c_str(), O_RDONLY), fout = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
          ferr = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fin < 0 || fout < 0 || ferr < 0) ::_exit(127);
      ::dup2(fin, 0);
      ::dup2(fout, 1);
      ::dup2(ferr, 2);
      if (lib) {
        ::setenv("VELKIN_LIB", lib, 1);
      } else {
        ::unsetenv("VELKIN_LIB");
      }
      for (const auto& e : env) {
        size_t eq = e.find('=');
        if (eq == std::string::npos) {
          ::unsetenv(e.c_str());
        } else {
          ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
      }
      std::vector<char*> argv{const_cast<char*>(VELKIN_CLI_PATH)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(VELKIN_CLI_PATH, argv.data());
      ::_exit(127);
    }
    CliRun r;
    int st = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (::waitpid(pid, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &st, 0);
        return r;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = base::ReadFile(out).value_or("");
    r.err = base::ReadFile(err).value_or("");
    return r;
  }

  std::string initLine() const {
    return "init " + base::Dump(Json{{"dir", dir_ + "/state"}, {"defaultMode", "proxy"}});
  }

  testkit::TempDir tmp_{"velkin-cli"};
  const std::string dir_ = tmp_.path();
};

// One parsed reply per line of output (a line that does not parse stays text).
inline std::vector<Json> replies(const std::string& out) {
  std::vector<Json> v;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    auto j = base::ParseJson(line);
    v.push_back(j.ok() ? *j : Json(line));
  }
  return v;
}

}  // namespace velkin::cli
