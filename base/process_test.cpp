/*
 * Runs real programs such as /bin/sh and /bin/sleep through RunProcess, RunTool and Child, and
 * checks what comes back: captured text, exit status, start errors, limits and signals. The
 * children are genuine processes, so the time bounds are kept loose.
 */
#include "base/process.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>

namespace velkin::base {
namespace {

using namespace std::chrono_literals;

TEST(RunProcess, CapturesOutputsAndExitStatus) {
  auto r = RunProcess({.argv = {"/bin/sh", "-c", "printf out; printf err >&2; exit 3"}});
  ASSERT_TRUE(r.ok()) << Text(r.error());
  EXPECT_EQ(r->out, "out");
  EXPECT_EQ(r->err, "err");
  EXPECT_EQ(r->exitCode, 3);
  EXPECT_FALSE(r->success());
  EXPECT_EQ(r->failure(), "exit status 3");
}

TEST(RunProcess, MergedOutputKeepsWriteOrder) {
  auto r = RunProcess({.argv = {"/bin/sh", "-c", "echo a; echo b >&2; echo c"}, .mergeStderr = true});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "a\nb\nc\n");
  EXPECT_EQ(r->err, "");
  EXPECT_TRUE(r->success());
}

TEST(RunProcess, ArgumentsAreNotInterpretedByAShell) {
  auto r = RunProcess({.argv = {"/bin/echo", "$HOME", "a b", ";", "`id`"}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "$HOME a b ; `id`\n");
}

TEST(RunProcess, MissingProgramIsAStartError) {
  auto r = RunProcess({.argv = {"/nonexistent/tool", "-x"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(Text(r.error()), "cannot start /nonexistent/tool: No such file or directory");
  // No PATH search: a bare name is not found either.
  EXPECT_FALSE(RunProcess({.argv = {"sh", "-c", "true"}}).ok());
  // Default options have an empty argv, which is refused before any fork.
  EXPECT_FALSE(RunProcess({}).ok());
}

TEST(RunProcess, TimeLimitKillsTheChild) {
  auto start = std::chrono::steady_clock::now();
  auto r = RunProcess({.argv = {"/bin/sleep", "30"}, .timeout = 200ms});
  // A timeout is a result, not a start error, so ok() holds.
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->timedOut);
  EXPECT_EQ(r->failure(), "timed out");
  // Far below the 30 s sleep, yet roomy enough for the 200 ms limit and the one-second drain on a
  // slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(RunProcess, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // 1 MiB on each stream: a reader that drained them one after the other would hang.
  auto r = RunProcess({.argv = {"/bin/sh", "-c",
                                "head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2"},
                       .timeout = 20s});
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->timedOut);
  // 1u << 20 is 1048576, under the default cap of 16 MiB, so nothing is dropped.
  EXPECT_EQ(r->out.size(), 1u << 20);
  EXPECT_EQ(r->err.size(), 1u << 20);
}

TEST(RunProcess, OutputBeyondTheCapIsDropped) {
  // 100000 bytes exceed the usual 64 KiB Linux pipe, so head could not finish if reading stopped
  // at the cap.
  auto r = RunProcess({.argv = {"/bin/sh", "-c", "head -c 100000 /dev/zero"}, .maxOutput = 1000});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out.size(), 1000u);
  EXPECT_TRUE(r->success());
}

TEST(RunProcess, ChildSeesDefaultSigpipeAndEmptyStdin) {
  signal(SIGPIPE, SIG_IGN);
  // `yes | head` ends only because `yes` dies of SIGPIPE; stdin reads as empty.
  auto r = RunProcess({.argv = {"/bin/sh", "-c", "yes | head -n 1; cat; echo done"}, .timeout = 10s});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "y\ndone\n");
  // The disposition is process-wide, so it is put back for the tests that follow.
  signal(SIGPIPE, SIG_DFL);
}

TEST(RunTool, FailureText) {
  std::string out;
  EXPECT_EQ(RunTool({.argv = {"/bin/sh", "-c", "echo hi"}}, &out), nullptr);
  EXPECT_EQ(out, "hi\n");
  // $$ is the shell's own pid, so the shell ends by signal after its echo. The output must be
  // filled in although an error is returned.
  Err e = RunTool({.argv = {"/bin/sh", "-c", "echo bad; kill -TERM $$"}, .mergeStderr = true}, &out);
  EXPECT_EQ(Text(e), "signal: Terminated (15)");
  EXPECT_EQ(out, "bad\n");
}

}  // namespace
}  // namespace velkin::base

namespace velkin::base {
namespace {

TEST(Child, ReadsLinesAndStops) {
  // exec puts sleep in the shell's place under the same pid, so the SIGTERM from Stop reaches
  // sleep itself.
  auto c = Child::Start({"/bin/sh", "-c", "echo ready; echo two; exec sleep 30"});
  ASSERT_TRUE(c.ok()) << Text(c.error());
  EXPECT_EQ((*c)->ReadLine(std::chrono::seconds(5)).value_or("?"), "ready");
  EXPECT_EQ((*c)->ReadLine(std::chrono::seconds(5)).value_or("?"), "two");
  // sleep keeps standard output open, so this fails by timeout and not by end of output.
  EXPECT_FALSE((*c)->ReadLine(std::chrono::milliseconds(100)).ok()) << "nothing more within the time";
  int status = (*c)->Stop();
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_FALSE(Child::Start({"/nonexistent"}).ok());
}

TEST(Child, DestructorKillsTheChild) {
  int pid;
  {
    auto c = Child::Start({"/bin/sleep", "30"});
    ASSERT_TRUE(c.ok());
    pid = (*c)->pid();
  }
  // Signal 0 only tests whether the pid exists. A zombie would still count as existing, so -1
  // shows the child was reaped as well as killed.
  EXPECT_EQ(kill(pid, 0), -1) << "the child was reaped";
}

}  // namespace
}  // namespace velkin::base
