// velkin-cli as a shell user runs it: a real child process with files for its
// standard input and output.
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

namespace {

using velkin::base::Json;
namespace fs = std::filesystem;

struct CliRun {
  int status = -1;  // exit status, or -1 when it had to be killed
  std::string out, err;
};

class CliTest : public ::testing::Test {
 protected:

  // Runs velkin-cli with `args`, `input` on standard input and VELKIN_LIB set to
  // `lib` (unset when null); ends it after 20 seconds at most.
  CliRun run(const std::vector<std::string>& args, const std::string& input, const char* lib) {
    const std::string in = dir_ + "/stdin", out = dir_ + "/stdout", err = dir_ + "/stderr";
    EXPECT_EQ(velkin::base::WriteFileAtomic(in, input), nullptr);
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
    r.out = velkin::base::ReadFile(out).value_or("");
    r.err = velkin::base::ReadFile(err).value_or("");
    return r;
  }

  std::string initLine() const {
    return "init " + velkin::base::Dump(Json{{"dir", dir_ + "/state"}, {"defaultMode", "proxy"}});
  }

  velkin::testkit::TempDir tmp_{"velkin-cli"};
  const std::string dir_ = tmp_.path();
};

std::vector<Json> replies(const std::string& out) {
  std::vector<Json> v;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    auto j = velkin::base::ParseJson(line);
    v.push_back(j.ok() ? *j : Json(line));
  }
  return v;
}

TEST_F(CliTest, ScriptOfCallsInOneProcess) {
  std::string script = "snapshot\n" + initLine() +
                       "\n\n# a comment\n  snapshot  \nlogs {\"n\":2}\nSnapshot {}\nshutdown\nsnapshot\n";
  CliRun r = run({}, script, VELKIN_LIB_PATH);
  ASSERT_EQ(r.status, 0) << r.err;
  auto got = replies(r.out);
  ASSERT_EQ(got.size(), 7u) << r.out;
  EXPECT_EQ(got[0]["error"]["code"], "not_initialized");
  EXPECT_EQ(got[1], (Json{{"ok", true}, {"result", true}}));
  EXPECT_EQ(got[2]["result"]["status"]["state"], "disconnected");
  EXPECT_EQ(got[3], (Json{{"ok", true}, {"result", Json::array()}}));
  EXPECT_EQ(got[4]["error"]["code"], "unknown_method");
  EXPECT_EQ(got[5], (Json{{"ok", true}}));
  EXPECT_EQ(got[6]["error"]["code"], "not_initialized");
}

TEST_F(CliTest, OneCallAndItsExitStatus) {
  CliRun r = run({"snapshot"}, "", VELKIN_LIB_PATH);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(replies(r.out).at(0)["error"]["message"], "call init first");

  r = run({"init", velkin::base::Dump(Json{{"dir", dir_ + "/state"}})}, "", VELKIN_LIB_PATH);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"ok\":true,\"result\":true}\n");
  EXPECT_TRUE(fs::exists(dir_ + "/state/hwid"));
}

TEST_F(CliTest, FindsTheLibraryBesideItWithoutTheVariable) {
  CliRun r = run({}, initLine() + "\nsnapshot\n", nullptr);
  ASSERT_EQ(r.status, 0) << r.err;
  auto got = replies(r.out);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1]["ok"], true);
}

TEST_F(CliTest, AMissingLibraryIsReported) {
  CliRun r = run({"snapshot"}, "", "/nonexistent/libvelkin.so");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("/nonexistent/libvelkin.so"), std::string::npos) << r.err;
  EXPECT_TRUE(r.out.empty());
}

}  // namespace
