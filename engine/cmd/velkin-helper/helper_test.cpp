// The daemon program: start-up, its socket, and the signals that end it. When
// the tests run as root, each daemon runs in a network namespace of its own, so
// that its clean-up of an earlier run touches nothing of this machine.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "engine/remote/client.h"
#include "engine/remote/line_conn.h"
#include "testing/testkit/eventually.h"
#include "testing/testkit/netns.h"
#include "testing/testkit/process.h"
#include "testing/testkit/tempdir.h"

namespace velkin::helper {
namespace {

using base::Json;
using namespace std::chrono_literals;

// Each test gets its own temporary folder, which holds the daemon's socket and its log, so no test
// meets files of another. Tests learn the daemon's state from outside only: the log text, the
// socket, and the exit status.
class HelperProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (testkit::IsRoot()) {
      ns_ = testkit::NetNs::Create(&why);
      ASSERT_NE(ns_, nullptr) << why;
    }
  }
  // The program's path goes in front of the arguments, since a Child takes a whole command line.
  // With a namespace the command is wrapped by Exec; without root the daemon runs directly.
  std::unique_ptr<testkit::Child> start(std::vector<std::string> args) {
    args.insert(args.begin(), VELKIN_HELPER_PATH);
    return std::make_unique<testkit::Child>(ns_ ? ns_->Exec(args) : args, log());
  }
  std::string log() const { return dir_.file("helper.log"); }
  std::string logged() const { return testkit::ReadFile(log()); }
  // The whole log is read again on each poll, so a line written earlier also counts. A test that
  // starts several daemons must remove the log in between.
  bool waitLogged(const std::string& text) {
    return testkit::Eventually([&] { return logged().find(text) != std::string::npos; }, 15s);
  }
  std::string sock() const { return dir_.file("helper.sock"); }

  testkit::TempDir dir_{"velkin-helper"};
  std::unique_ptr<testkit::NetNs> ns_;
};

TEST_F(HelperProgram, ListensOnItsSocketUntilASignal) {
  struct Case {
    int signal;
    int owner;  // -1: none given
  };
  // The second case hands the socket to uid 65534. Only root can give a file to another user, so
  // that case is skipped otherwise.
  const Case cases[] = {{SIGTERM, -1}, {SIGINT, 65534}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signal);
    if (c.owner >= 0 && !testkit::IsRoot()) continue;
    dir_.write("helper.sock", "left by a crash");  // replaced at start
    // Without this the second round would find the first daemon's "listening" line and go on
    // before its own daemon is ready.
    std::filesystem::remove(log());
    // Neither "state" nor "deep" exists in the first round, so the daemon has to create the
    // parents too.
    std::vector<std::string> args{"-socket", sock(), "-state", dir_.file("state/deep")};
    if (c.owner >= 0) args.insert(args.end(), {"-owner", std::to_string(c.owner)});
    auto daemon = start(args);
    // The text runs up to the newline, so the wait ends only once the complete line is in the
    // file.
    ASSERT_TRUE(waitLogged(" velkin-helper listening on " + sock() + " (protocol 1)\n")) << logged();
    // With multiline, "^" also matches after a newline, so the time stamp may open any line of the
    // log, not just the first.
    EXPECT_TRUE(std::regex_search(logged(), std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d velkin-helper listening)",
                                                       std::regex::multiline)))
        << logged();

    struct stat st {};
    ASSERT_EQ(::stat(sock().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky: a
    // socket's 0140600 becomes 0600. Anything wider than the owner's read and write fails here.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, c.owner >= 0 ? static_cast<uid_t>(c.owner) : ::getuid());
    ASSERT_EQ(::stat(dir_.file("state/deep").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    auto client = remote::Client::ForSocket(sock(), nullptr);
    auto version = client->Hello();
    ASSERT_TRUE(version.ok()) << base::Text(version.error());
    EXPECT_EQ(*version, 1);
    EXPECT_EQ(client->Status().State, "disconnected");

    ASSERT_EQ(::kill(daemon->pid(), c.signal), 0);
    // Status 0 shows that the daemon handled the signal and returned from main; a process killed
    // by the signal would have no such status.
    EXPECT_EQ(daemon->wait(15s), 0) << logged();
    EXPECT_FALSE(std::filesystem::exists(sock()));
    EXPECT_FALSE(client->Hello().ok());
  }
}

// The protocol's cases against the daemon and its real engine, on one
// connection, in order.
TEST_F(HelperProgram, AnswersTheProtocol) {
  auto daemon = start({"-socket", sock()});
  ASSERT_TRUE(waitLogged("listening on")) << logged();
  auto conn = remote::DialUnix(net::WithTimeout(net::Background(), 3s), sock());
  ASSERT_TRUE(conn.ok()) << base::Text(conn.error());
  remote::LineConn& c = **conn;
  // This is one absolute point in time, not a limit for each request: every exchange below, with
  // the polling at the end, has to fit into the same 30 seconds.
  c.SetDeadline(remote::Clock::now() + 30s);
  // Any failure to write, read or parse comes back as a null Json, which the is_object check in
  // the loop turns into "no reply". A reply line may be up to 16 << 20 = 16777216 bytes.
  auto ask = [&](const std::string& line) -> Json {
    if (c.WriteLine(line)) return nullptr;
    auto reply = c.ReadLine(16 << 20);
    if (!reply.ok()) return nullptr;
    auto j = base::ParseJson(*reply);
    return j.ok() ? *j : Json(nullptr);
  };
  // A profile whose single entry is a notice and not a usable server; the start must fail with the
  // code "expired" and repeat the message.
  const std::string expired =
      R"({"servers":[{"id":"hy2-0000000001","name":"Subscription expired","location":"","protocol":"hysteria2",)"
      R"("host":"127.0.0.1","port":1}],"placeholder":true,"placeholderKind":"expired",)"
      R"("placeholderMessages":["Subscription expired"],"meta":{}})";
  const std::string empty = R"({"servers":null,"placeholder":false,"meta":{}})";
  const std::string config = R"({"net":{"mode":"proxy"},"systemProxy":true})";
  auto bad = [](const std::string& text) {
    return Json{{"ok", false}, {"code", "bad_request"}, {"error", text}};
  };
  struct Case {
    std::string line;
    Json want;  // null: only "ok" false and "bad_request"
  };
  // The order matters. "status" comes before the failed starts, while the log is still empty, and
  // the last three requests show that select, testNow and stop succeed with no tunnel running.
  const Case cases[] = {
      {R"({"method":"hello"})", Json{{"ok", true}, {"version", 1}}},
      {R"({"method":"status"})",
       Json{{"ok", true}, {"status", core::toJson(core::Status{.State = "disconnected"})}}},  // no lines, no "seq"
      {"", nullptr},
      {"{not json", nullptr},
      {R"({"method":"start","profile":)" + empty + "}", bad("profile and config required")},
      {R"({"method":"reload"})", bad("profile required")},
      {R"({"method":"foo"})", bad("unknown method foo")},
      {R"({"method":"start","profile":)" + empty + R"(,"config":)" + config + "}",
       Json{{"ok", false}, {"code", "no_servers"}, {"error", "no_servers: no servers"}}},
      {R"({"method":"start","profile":)" + expired + R"(,"config":)" + config + "}",
       Json{{"ok", false},
            {"code", "expired"},
            {"error", "expired: subscription has only placeholder entries: Subscription expired"}}},
      {R"({"method":"select","id":"hy2-0000000001"})", Json{{"ok", true}}},
      {R"({"method":"testNow"})", Json{{"ok", true}}},
      {R"({"method":"stop"})", Json{{"ok", true}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.line);
    Json r = ask(k.line);
    ASSERT_TRUE(r.is_object()) << "no reply";
    if (k.want.is_null()) {
      EXPECT_EQ(r["ok"], false);
      EXPECT_EQ(r["code"], "bad_request");
    } else {
      EXPECT_EQ(r, k.want);
    }
  }
  // The failed starts were logged: the lines come with the count, and a
  // cursor at the count gives none.
  Json r = ask(R"({"method":"status"})");
  // The reply without "since" carries the lines from the beginning, so their number equals "seq".
  ASSERT_TRUE(r.contains("seq")) << r;
  const uint64_t seq = r["seq"];
  EXPECT_EQ(r["lines"].size(), seq);
  // The later "stop" has not cleared the error of the last failed start.
  EXPECT_EQ(r["status"]["error"], "expired");
  r = ask(R"({"method":"status","since":)" + std::to_string(seq) + "}");
  EXPECT_EQ(r["seq"], seq);
  EXPECT_FALSE(r.contains("lines"));

  // A client that goes away right after its request: the daemon still acts on it.
  {
    // The inner scope closes this connection without reading the reply. The status error was
    // "expired" until now, so its change to "no_servers", seen over the first connection, proves
    // that the abandoned request was carried out.
    auto gone = remote::DialUnix(net::WithTimeout(net::Background(), 3s), sock());
    ASSERT_TRUE(gone.ok());
    ASSERT_EQ((*gone)->WriteLine(R"({"method":"start","profile":)" + empty + R"(,"config":)" + config + "}"),
              nullptr);
  }
  EXPECT_TRUE(testkit::Eventually(
      [&] { return ask(R"({"method":"status"})")["status"].value("error", "") == "no_servers"; }, 10s));
}

// Missing parents of the socket are not created, unlike those of the state folder. The daemon must
// give up with status 1 and log the path with the system's reason.
TEST_F(HelperProgram, FatalStartUp) {
  auto daemon = start({"-socket", dir_.file("no/such/folder/helper.sock")});
  EXPECT_EQ(daemon->wait(15s), 1);
  EXPECT_NE(logged().find("listen unix " + dir_.file("no/such/folder/helper.sock") + ": No such file or directory"),
            std::string::npos)
      << logged();
}

// These runs end while the flags are parsed, before the daemon does any work, so they need no
// namespace. Asking for help exits with 0, a wrong command line with 2.
TEST_F(HelperProgram, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* text;
  };
  const Case cases[] = {
      {{"-h"}, 0, "Usage of velkin-helper:"},
      {{"-socket"}, 2, "flag needs an argument: -socket"},
      {{"-verbose"}, 2, "flag provided but not defined: -verbose"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(log());
    std::vector<std::string> argv{VELKIN_HELPER_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(testkit::RunCommand(argv, log()), c.status);
    EXPECT_NE(logged().find(c.text), std::string::npos) << logged();
  }
}

}  // namespace
}  // namespace velkin::helper
