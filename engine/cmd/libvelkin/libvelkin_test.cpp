// The library as the app sees it: loaded by path, driven through its two exports.
#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "engine/cmd/libvelkin/test_lib.h"
#include "testing/testkit/tempdir.h"

namespace {

using velkin::base::Json;
namespace fs = std::filesystem;

using velkin::testkit::TempDir;
using velkin::testlib::lib;

std::string initArgs(const std::string& dir, const std::string& mode = "proxy") {
  return velkin::base::Dump(Json{{"dir", dir},          {"geoDir", "/geo"},   {"version", "0.3.1"},
                                 {"platform", "linux"}, {"osVersion", "12"}, {"defaultMode", mode}});
}

class LibVelkin : public ::testing::Test {
 protected:
  // The library keeps its service between calls, so whatever an earlier test left running is shut
  // down first. The reply is ignored because there may be nothing to shut down.
  void SetUp() override {
    ASSERT_TRUE(lib().ok()) << ::dlerror();
    (void)lib().call("shutdown");
  }
  // TearDown runs before the members are destroyed, so the service is gone by the time dir_ is.
  void TearDown() override { (void)lib().call("shutdown"); }
  TempDir dir_;
};

TEST(Exports, ExactlyTwoSymbols) {
  std::string cmd = std::string("nm -D --defined-only ") + VELKIN_LIB_PATH;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::set<std::string> names;
  char line[1024];
  while (std::fgets(line, sizeof line, p)) {
    std::istringstream in(line);
    std::string addr, type, name;
    in >> addr >> type >> name;
    // A usual line such as "0000 T VelkinCall" fills all three strings. From "U name" the first
    // two are filled and name stays empty, so the second field holds the symbol.
    if (name.empty()) name = type;  // lines without an address column
    names.insert(name);
  }
  // The exit status of nm is checked as well, so that a failed run is reported as such and not as
  // a list of wrong symbols.
  ASSERT_EQ(::pclose(p), 0);
  EXPECT_EQ(names, (std::set<std::string>{"VelkinCall", "VelkinFree"}));
}

TEST_F(LibVelkin, NullAndEmptyInputsNeverCrash) {
  Json r = lib().call(nullptr);
  EXPECT_EQ(r["ok"], false);
  // Before init even a null method gets this answer; the same call after init is judged by its
  // name instead.
  EXPECT_EQ(r["error"]["code"], "not_initialized");
  ASSERT_EQ(lib().call("init", initArgs(dir_.path()))["ok"], true);
  r = lib().call(nullptr);
  EXPECT_EQ(r["error"]["code"], "unknown_method");
  // A null method is treated as an empty name, and the message of unknown_method repeats the name
  // it was given.
  EXPECT_EQ(r["error"]["message"], "");
  EXPECT_EQ(lib().raw("snapshot", nullptr).rfind(R"({"ok":true,"result":{"status":)", 0), 0u);
  EXPECT_EQ(lib().call("logs", "")["ok"], true);
  lib().raw(nullptr, nullptr);
  // Odd texts as arguments: invalid UTF-8, deep nesting, huge numbers.
  for (const std::string& args : {std::string("{\"n\":\"\xff\xfe\"}"), std::string(10000, '['),
                                  std::string(R"({"n":1e400})"), std::string(R"({"n":99999999999999999999})")}) {
    Json rr = lib().call("logs", args);
    EXPECT_EQ(rr["ok"], true) << args.substr(0, 20);
  }
  // The same 10,000 brackets that logs accepted above are refused by init, which cannot do without
  // its arguments.
  EXPECT_EQ(lib().call("init", std::string(10000, '['))["error"]["code"], "bad_args");
}

TEST_F(LibVelkin, ReplyIsMallocedAndTheArgumentsAreCopied) {
  std::string args = initArgs(dir_.path());
  // The exported function is called directly, because the test needs the reply's own pointer in
  // order to free it.
  char* r = lib().callFn()("init", args.c_str());
  args.assign(args.size(), 'x');  // the library must not keep pointing at the caller's text
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r, R"({"ok":true,"result":true})");
  std::free(r);  // allocated with malloc, so free works as well as VelkinFree
  // Asked after the caller's text was overwritten with x, so a service still reading from that
  // text would not report the right mode.
  EXPECT_EQ(lib().call("snapshot")["result"]["settings"]["net"]["mode"], "proxy");
}

TEST_F(LibVelkin, Lifecycle) {
  EXPECT_EQ(lib().call("snapshot"),
            (Json{{"ok", false}, {"error", {{"code", "not_initialized"}, {"message", "call init first"}}}}));
  EXPECT_EQ(lib().call("init", "[]")["error"]["code"], "bad_args");
  EXPECT_EQ(lib().call("init", R"({"dir":""})")["error"],
            (Json{{"code", "internal"}, {"message", "state dir required"}}));
  ASSERT_EQ(lib().call("init", initArgs(dir_.path(), "tun")), (Json{{"ok", true}, {"result", true}}));
  TempDir other;
  // A second init while a service runs succeeds but changes nothing: the mode stays "tun" and the
  // other directory remains untouched.
  ASSERT_EQ(lib().call("init", initArgs(other.path(), "proxy")), (Json{{"ok", true}, {"result", true}}));
  Json snap = lib().call("snapshot")["result"];
  EXPECT_EQ(snap["settings"]["net"]["mode"], "tun");
  // The first init named "tun" as the default mode, and the stored defaults for it leave the
  // system proxy off.
  EXPECT_EQ(snap["settings"]["systemProxy"], false);
  EXPECT_FALSE(fs::exists(other.path() + "/hwid"));  // the second init created nothing
  // Method names are case-sensitive, so the capital letter makes this an unknown method.
  EXPECT_EQ(lib().call("Snapshot")["error"], (Json{{"code", "unknown_method"}, {"message", "Snapshot"}}));
  EXPECT_EQ(lib().call("shutdown"), (Json{{"ok", true}}));
  EXPECT_EQ(lib().call("snapshot")["error"]["code"], "not_initialized");
  ASSERT_EQ(lib().call("init", initArgs(dir_.path()))["ok"], true);
  // The identifier is the same after a shutdown and a new init because it is kept in the state
  // directory.
  EXPECT_EQ(lib().call("snapshot")["result"]["hwid"], snap["hwid"]);
}

TEST_F(LibVelkin, StoredStateSurvivesDamageThroughTheLibrary) {
  // The record is valid JSON with an array where "net" should be an object. Damage is handled per
  // field: "tcp" is kept and only "net" falls back to its defaults.
  ASSERT_EQ(velkin::base::WriteFileAtomic(dir_.path() + "/settings.json", R"({"pref":"tcp","net":[]})"), nullptr);
  ASSERT_EQ(velkin::base::WriteFileAtomic(dir_.path() + "/account.json", "\x01\x02"), nullptr);
  // Five characters are below the minimum of 16, so this identifier is replaced by a new one of
  // 32.
  ASSERT_EQ(velkin::base::WriteFileAtomic(dir_.path() + "/hwid", "short"), nullptr);
  ASSERT_EQ(lib().call("init", initArgs(dir_.path()))["ok"], true);
  Json snap = lib().call("snapshot")["result"];
  EXPECT_EQ(snap["settings"]["pref"], "tcp");
  EXPECT_EQ(snap["settings"]["net"]["mode"], "proxy");
  EXPECT_EQ(snap["account"]["has"], false);
  EXPECT_EQ(snap["hwid"].get<std::string>().size(), 32u);
  // Only the replaced identifier is worth a line; damaged records are not.
  Json logs = lib().call("logs")["result"];
  ASSERT_EQ(logs.size(), 1u) << logs;
  EXPECT_EQ(logs[0]["level"], "warning");
  EXPECT_EQ(logs[0]["msg"], "install identifier: the stored one is not 16 to 128 printable characters; made a new one");
}

TEST_F(LibVelkin, UnwritableStateFilesDoNotFailTheCalls) {
  // Directories in place of the temporary names make every state write fail, also for root.
  fs::create_directory(dir_.path() + "/hwid.tmp");
  ASSERT_EQ(lib().call("init", initArgs(dir_.path())), (Json{{"ok", true}, {"result", true}}));
  Json snap = lib().call("snapshot");
  ASSERT_EQ(snap["ok"], true);
  // The identifier exists in memory although it could not be stored, as the next check of the file
  // shows.
  EXPECT_EQ(snap["result"]["hwid"].get<std::string>().size(), 32u);
  EXPECT_FALSE(fs::exists(dir_.path() + "/hwid"));
  EXPECT_EQ(lib().call("logs")["ok"], true);
}

// Eight threads at once: init racing init, then snapshot and logs while another
// thread shuts the service down and brings it back.
TEST_F(LibVelkin, ConcurrentCalls) {
  constexpr int kThreads = 8;
  // Each thread names its own directory, so the number of hwid files afterwards tells how many
  // services were really created.
  std::vector<TempDir> dirs(kThreads);
  std::atomic<int> bad{0};
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop goes on changing it while the thread runs; the
      // rest outlives the threads and can be shared by reference.
      threads.emplace_back([&, t] {
        Json r = lib().call("init", initArgs(dirs[t].path()));
        if (r != Json{{"ok", true}, {"result", true}}) ++bad;
      });
    }
    for (auto& th : threads) th.join();
  }
  EXPECT_EQ(bad.load(), 0);
  int created = 0;
  for (const auto& d : dirs) created += fs::exists(d.path() + "/hwid") ? 1 : 0;
  EXPECT_EQ(created, 1);  // two concurrent inits make one service

  std::atomic<int> okReplies{0}, notInit{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads - 1; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 150; ++i) {
        // Odd threads ask for snapshots and even ones for logs, so both kinds of reader meet the
        // shutdowns.
        Json r = t % 2 ? lib().call("snapshot") : lib().call("logs", R"({"n":3})");
        if (r["ok"] == true) {
          ++okReplies;
        } else if (r["error"]["code"] == "not_initialized") {
          // A legitimate answer, since a call may fall between a shutdown and the next init. Any
          // other error counts as bad.
          ++notInit;
        } else {
          ++bad;
        }
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) {
      if (lib().call("shutdown") != Json{{"ok", true}}) ++bad;
      if (lib().call("init", initArgs(dirs[0].path()))["ok"] != true) ++bad;
    }
  });
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  // Seven readers with 150 calls each make 1,050 replies, and every one must be a success or
  // not_initialized.
  EXPECT_EQ(okReplies + notInit, (kThreads - 1) * 150);
  // Guards against a run in which the readers never met a running service and the checks above
  // held for nothing.
  EXPECT_GT(okReplies.load(), 0);
}

}  // namespace
