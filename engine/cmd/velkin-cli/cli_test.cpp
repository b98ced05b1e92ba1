/*
 * Runs velkin-cli as a child process and checks its output, its error text and its exit status.
 * Calls reach the child either as a script on standard input or as one method named on the command
 * line. Each test goes through run(), which waits for the child to end; replies are then compared
 * by their position in the output.
 */
#include "engine/cmd/velkin-cli/cli_run.h"

namespace velkin::cli {
namespace {

// Nine input lines give seven replies, as the blank line and the comment are skipped. Spaces
// around a method name are dropped, and the three refused calls leave the exit status at 0.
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

  // A second process, so nothing of the call above is left in memory.
  r = run({"init", base::Dump(Json{{"dir", dir_ + "/state"}})}, "", VELKIN_LIB_PATH);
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
  // A set VELKIN_LIB is the only path tried: the library beside the program does not step in.
  CliRun r = run({"snapshot"}, "", "/nonexistent/libvelkin.so");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("/nonexistent/libvelkin.so"), std::string::npos) << r.err;
  EXPECT_TRUE(r.out.empty());
}

// A process that ends without "shutdown" after a call that carried a context
// (the service and its refresher still live) exits cleanly.
TEST_F(CliTest, AScriptEndsCleanlyWithTheServiceAlive) {
  std::string script = "init " + base::Dump(Json{{"dir", dir_ + "/state"}, {"apiBase", "http://127.0.0.1:1"}}) +
                       "\nrequestCode {\"email\":\"ann@example.test\"}\nconnect\n";
  CliRun r = run({}, script, VELKIN_LIB_PATH);
  EXPECT_EQ(r.status, 0) << r.err;
  auto got = replies(r.out);
  ASSERT_EQ(got.size(), 3u) << r.out;
  EXPECT_EQ(got[1]["error"]["code"], "network");
  EXPECT_EQ(got[2]["error"]["code"], "no_account");
}

}  // namespace
}  // namespace velkin::cli
