// The daemon's side of the protocol, spoken to line by line over its socket.
#include "engine/remote/serve.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "engine/core/start_error.h"
#include "engine/remote/test_daemon.h"
#include "testing/testkit/eventually.h"
#include "testing/testkit/process.h"
#include "testing/testkit/tempdir.h"

namespace velkin::remote {
namespace {

using base::Json;
using namespace std::chrono_literals;

// One server whose ID the tests look for again in what the tunnel received.
const char* kProfile = R"({"servers":[{"id":"hy2-aaaaaaaaaa","name":"DE 1","location":"Germany",)"
                       R"("protocol":"hysteria2","host":"de.example.test","port":443}],"placeholder":false,"meta":{}})";

// Null when connecting fails. The 10 s deadline is one point in time for all use of the
// connection, not a fresh limit per call, so a daemon that stays silent fails the test instead of
// hanging it.
std::unique_ptr<LineConn> dial(const std::string& path) {
  auto c = DialUnix(net::WithTimeout(net::Background(), 3s), path);
  if (!c.ok()) return nullptr;
  (*c)->SetDeadline(Clock::now() + 10s);
  return std::move(*c);
}

// A blocking connection, for writing without lines.
int rawConnect(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The cleared struct provides the ending zero byte; the paths used here must be shorter than
  // sun_path.
  std::memcpy(a.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One line out, one reply in (null JSON when none came).
Json ask(LineConn& c, const std::string& line) {
  if (c.WriteLine(line)) return nullptr;
  // Status replies carry log lines, so the limit is far above that for requests.
  auto reply = c.ReadLine(64 << 20);
  if (!reply.ok()) return nullptr;
  auto j = base::ParseJson(*reply);
  return j.ok() ? *j : Json(nullptr);
}

// Gives an empty string for a null reply too, so callers check first that an object came back.
std::string text(const Json& reply) { return reply.is_object() ? reply.value("error", std::string()) : ""; }

// Each test calls start itself, so it can choose the policy and options. The daemon works on the
// tunnel and log held here, which lets a test prepare them directly and then look at what arrived.
class ServeTest : public ::testing::Test {
 protected:
  std::string sock() const { return dir_.file("helper.sock"); }
  void start(Policy policy = {}, ServeOptions opts = {}) {
    daemon_ = std::make_unique<TestDaemon>(sock(), tunnel_, log_, std::move(policy), std::move(opts));
    ASSERT_TRUE(daemon_->ok()) << daemon_->error();
  }

  testkit::TempDir dir_{"velkin-serve"};
  HeldTunnel tunnel_;
  std::shared_ptr<logbuf::Buffer> log_ = std::make_shared<logbuf::Buffer>();
  // Declared last and so destroyed first, while the tunnel, log and directory it uses still exist.
  std::unique_ptr<TestDaemon> daemon_;
};

// Every request on one connection, which stays usable after each refusal.
TEST_F(ServeTest, RequestsAndRefusals) {
  start();
  auto c = dial(sock());
  ASSERT_NE(c, nullptr);
  const std::string config = base::Dump(core::toJson(core::Config{}));
  // Either reply is set and compared whole, or it is null and code and error are checked one by
  // one.
  struct Case {
    std::string line;
    Json reply;           // the exact reply, or null to check code and text only
    const char* code;
    std::string error;    // "" = not checked
  };
  // The rows share one connection and run in order. The closing hello shows that no refusal before
  // it ended the connection or left it out of step.
  const Case cases[] = {
      {R"({"method":"hello"})", Json{{"ok", true}, {"version", 1}}, "", ""},
      {"", nullptr, "bad_request", ""},
      {"{\"method\":", nullptr, "bad_request", ""},
      {"[1,2]", Json{{"ok", false}, {"code", "bad_request"}, {"error", "json: cannot decode array into request"}},
       "", ""},
      {R"({"method":"hello","since":"x"})", nullptr, "bad_request", ""},
      {R"({"method":"start","profile":)" + std::string(kProfile) + "}", nullptr, "bad_request",
       "profile and config required"},
      {R"({"method":"start","config":)" + config + "}", nullptr, "bad_request", "profile and config required"},
      {R"({"method":"reload"})", nullptr, "bad_request", "profile required"},
      {R"({"method":"foo"})", Json{{"ok", false}, {"code", "bad_request"}, {"error", "unknown method foo"}}, "", ""},
      {R"({"method":"Hello"})", nullptr, "bad_request", "unknown method Hello"},
      {R"({"method":"select","id":"hy2-aaaaaaaaaa","loc":"Germany"})", Json{{"ok", true}}, "", ""},
      {R"({"method":"select"})", Json{{"ok", true}}, "", ""},
      {R"({"method":"testNow"})", Json{{"ok", true}}, "", ""},
      {R"({"method":"stop"})", Json{{"ok", true}}, "", ""},
      {R"({"method":"hello"})", Json{{"ok", true}, {"version", 1}}, "", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.line);
    Json r = ask(*c, k.line);
    ASSERT_TRUE(r.is_object()) << "no reply";
    if (!k.reply.is_null()) {
      EXPECT_EQ(r, k.reply);
      continue;
    }
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r.value("code", ""), k.code);
    // Where the text comes from the JSON parser, only its presence is checked, not its wording.
    if (k.error.empty()) {
      EXPECT_FALSE(text(r).empty());
    } else {
      EXPECT_EQ(text(r), k.error);
    }
  }
  EXPECT_TRUE(tunnel_.starts().empty()) << "refused starts never reach the engine";
  EXPECT_TRUE(tunnel_.reloads().empty());
  using Pair = std::pair<std::string, std::string>;
  // A select without fields still reaches the tunnel, as a pair of empty strings.
  EXPECT_EQ(tunnel_.selects(), (std::vector<Pair>{{"hy2-aaaaaaaaaa", "Germany"}, {"", ""}}));
  EXPECT_EQ(tunnel_.testNows(), 1);
}

TEST_F(ServeTest, StartStopAndReloadFailuresCarryTheEngineCode) {
  start();
  auto c = dial(sock());
  ASSERT_NE(c, nullptr);
  const std::string startLine =
      R"({"method":"start","profile":)" + std::string(kProfile) + R"(,"config":{"net":{"mode":"tun"}}})";
  const std::string reloadLine = R"({"method":"reload","profile":)" + std::string(kProfile) + "}";
  struct Case {
    base::Err engine;
    const char* code;
    const char* error;
  };
  // The same engine error goes through start and reload, and both must give the same reply. The
  // wrapped row shows code and text coming from different layers: port_in_use from the inner
  // error, "wrapped" from the outer one. The last row has no code of its own and gets "start".
  const Case cases[] = {
      {core::NewStartError("paused", base::New("subscription has only placeholder entries: Paused")), "paused",
       "paused: subscription has only placeholder entries: Paused"},
      {core::NewStartError("config", base::New("hysteria hy2-aaaaaaaaaa: bad")), "config",
       "config: hysteria hy2-aaaaaaaaaa: bad"},
      {base::Wrap(core::NewStartError("port_in_use", base::New("ports 1/2 are in use")), "wrapped"), "port_in_use",
       "wrapped"},
      {base::New("no start code"), "start", "no start code"},
  };
  for (const auto& k : cases) {
    // Set anew for each row, since the request that follows must meet this row's error.
    tunnel_.failStart(k.engine);
    EXPECT_EQ(ask(*c, startLine), (Json{{"ok", false}, {"code", k.code}, {"error", k.error}}));
    tunnel_.failReload(k.engine);
    EXPECT_EQ(ask(*c, reloadLine), (Json{{"ok", false}, {"code", k.code}, {"error", k.error}}));
  }
  // Clearing the failure lets one start through, so the next one meets a tunnel that is already
  // running. That refusal has no code of its own either and falls back to "start".
  tunnel_.failStart(nullptr);
  EXPECT_EQ(ask(*c, startLine), (Json{{"ok", true}}));
  EXPECT_EQ(ask(*c, startLine), (Json{{"ok", false}, {"code", "start"}, {"error", "already running"}}));
  // Only successful starts are expected in the list, so the first entry is the one after the
  // failures.
  EXPECT_EQ(tunnel_.starts()[0].cfg.Net.Mode, "tun");
  EXPECT_EQ(tunnel_.starts()[0].profile->Servers.at(0).ID, "hy2-aaaaaaaaaa");
}

TEST_F(ServeTest, PolicyShapesOrRefusesTheStart) {
  // Refuses one interface name and otherwise overrides two settings, which covers both things a
  // policy can do: return an error or change the configuration in place.
  start([](core::Config& cfg) -> base::Err {
    if (cfg.Net.BindInterface == "bad/name") return base::New("bind interface \"bad/name\" is not an interface name");
    cfg.Net.Mode = "tun";
    cfg.SystemProxy = false;
    return nullptr;
  });
  auto c = dial(sock());
  ASSERT_NE(c, nullptr);
  const std::string bad = R"({"method":"start","profile":)" + std::string(kProfile) +
                          R"(,"config":{"systemProxy":true,"net":{"mode":"proxy","bindInterface":"bad/name"}}})";
  EXPECT_EQ(ask(*c, bad), (Json{{"ok", false},
                                {"code", "bad_request"},
                                {"error", "bind interface \"bad/name\" is not an interface name"}}));
  // The refusal came from the handler, before the tunnel was called.
  EXPECT_TRUE(tunnel_.starts().empty());
  const std::string good = R"({"method":"start","profile":)" + std::string(kProfile) +
                           R"(,"config":{"systemProxy":true,"net":{"mode":"proxy"}}})";
  EXPECT_EQ(ask(*c, good), (Json{{"ok", true}}));
  ASSERT_EQ(tunnel_.starts().size(), 1u);
  // The client asked for proxy mode with the system proxy on; the tunnel must see the policy's
  // values instead.
  EXPECT_EQ(tunnel_.starts()[0].cfg.Net.Mode, "tun");
  EXPECT_FALSE(tunnel_.starts()[0].cfg.SystemProxy);
}

TEST_F(ServeTest, StatusCarriesTheLogAfterTheCursor) {
  start();
  auto c = dial(sock());
  ASSERT_NE(c, nullptr);
  core::Status st{.State = core::kStateConnected, .ServerID = "hy2-aaaaaaaaaa"};
  tunnel_.setStatus(st);
  // Before any line: no "seq", no "lines".
  EXPECT_EQ(ask(*c, R"({"method":"status"})"), (Json{{"ok", true}, {"status", core::toJson(st)}}));

  // These lines get the numbers 1 to 3, so a cursor of 1 returns the second and third, and seq 3
  // is the cursor for the next request.
  log_->Add("info", "engine", "one");
  log_->Add("warning", "engine", "two");
  log_->Add("info", "core", "three");
  Json r = ask(*c, R"({"method":"status","since":1})");
  EXPECT_EQ(r["seq"], 3);
  ASSERT_EQ(r["lines"].size(), 2u);
  EXPECT_EQ(r["lines"][0]["msg"], "two");
  EXPECT_EQ(r["lines"][0]["level"], "warning");
  EXPECT_EQ(r["lines"][1]["src"], "core");
  // A false value is left out of the reply rather than sent as false.
  EXPECT_FALSE(r.contains("running"));

  // A cursor at the count, or beyond it (kept from before a restart): no lines.
  for (const char* since : {"3", "40"}) {
    r = ask(*c, std::string(R"({"method":"status","since":)") + since + "}");
    // With a cursor of 40 the reply still says 3, so a client can fall back to the real count.
    EXPECT_EQ(r["seq"], 3);
    EXPECT_FALSE(r.contains("lines")) << r;
  }

  // Started directly on the tunnel, not through the daemon, to show that status asks the tunnel
  // itself whether it runs.
  ASSERT_EQ(tunnel_.Start(std::make_shared<const sub::Profile>(), core::Config{}), nullptr);
  EXPECT_EQ(ask(*c, R"({"method":"status","since":3})")["running"], true);
}

// "status" waits while a "start" is in progress on another connection.
TEST_F(ServeTest, RequestsRunOneAtATime) {
  start();
  // Makes the coming start stay inside the tunnel, and so inside the handler's request lock, until
  // release.
  tunnel_.hold();
  auto first = dial(sock());
  auto second = dial(sock());
  ASSERT_TRUE(first && second);
  // Runs on its own thread, because ask blocks until the held start is answered.
  auto starting = std::async(std::launch::async, [&] {
    return ask(*first, R"({"method":"start","profile":)" + std::string(kProfile) + R"(,"config":{}})");
  });
  // Without this wait the status below could get the request lock first and be answered early.
  ASSERT_TRUE(testkit::Eventually([&] { return tunnel_.holding(); }));
  ASSERT_EQ(second->WriteLine(R"({"method":"status"})"), nullptr);
  // Long enough for a reply that does not wait to show up, short enough to keep the test quick.
  second->SetDeadline(Clock::now() + 200ms);
  auto early = second->ReadLine(1 << 20);
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error(), ErrTimeout()) << "no status while the start runs";
  tunnel_.release();
  EXPECT_EQ(starting.get(), (Json{{"ok", true}}));
  // A time-out leaves the connection usable, so the same status reply is read here under a new
  // deadline.
  second->SetDeadline(Clock::now() + 10s);
  auto late = second->ReadLine(1 << 20);
  ASSERT_TRUE(late.ok());
  // The status ran after the start had finished, so it must already report the tunnel as running.
  EXPECT_NE(late->find("\"running\":true"), std::string::npos) << *late;
}

// A client that goes away after sending its request: the request is still
// carried out, and the daemon goes on serving others.
TEST_F(ServeTest, ClientGoneBeforeTheReply) {
  start();
  tunnel_.hold();
  {
    // Closed at the end of this block while the start is still held, so the reply finds no reader.
    auto c = dial(sock());
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->WriteLine(R"({"method":"start","profile":)" + std::string(kProfile) + R"(,"config":{}})"), nullptr);
    ASSERT_TRUE(testkit::Eventually([&] { return tunnel_.holding(); }));
  }
  tunnel_.release();
  // The start counts only once it is released, on a daemon thread, hence the polling.
  EXPECT_EQ(testkit::EventuallyEq([&] { return tunnel_.starts().size(); }, 1u), 1u);
  auto other = dial(sock());
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(ask(*other, R"({"method":"hello"})")["version"], 1);
}

// Only root and the owner are served; anyone else is closed with one log line.
// A child process connects as another user (the socket's mode lets it reach it).
TEST_F(ServeTest, PeerCredentialsDecide) {
  if (!testkit::IsRoot()) GTEST_SKIP() << "needs root to connect as other users";
  // The other user must be able to pass through the directory to reach the socket.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  struct Case {
    int owner;
    uid_t peer;
    bool served;
  };
  // In order: no owner set, so an ordinary user is refused; the owner is served; a different user
  // is refused; root is served although someone else is the owner.
  const Case cases[] = {{-1, 65534, false}, {65534, 65534, true}, {65534, 65533, false}, {65534, 0, true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::Message() << "owner " << k.owner << " peer " << k.peer);
    ServeOptions opts;
    opts.ownerUID = k.owner;
    start({}, opts);
    // Connecting needs write permission on the socket file. Opening it to everyone leaves the
    // credential check as the only thing that can refuse.
    ASSERT_EQ(::chmod(sock().c_str(), 0666), 0);
    auto reply = RequestAs(k.peer, sock(), R"({"method":"hello"})");
    ASSERT_TRUE(reply.has_value()) << "could not connect";
    // A refused client is closed without a reply, so it reads nothing at all.
    EXPECT_EQ(*reply, k.served ? R"({"ok":true,"version":1})" : "");
    auto logged = daemon_->logged();
    if (k.served) {
      EXPECT_TRUE(logged.empty()) << logged.front();
    } else {
      ASSERT_EQ(logged.size(), 1u);
      EXPECT_EQ(logged[0], "refused a connection from uid " + std::to_string(k.peer) + ": not root or the owner");
    }
    // The old daemon has to go before the next start, which would otherwise build the new one on
    // the same path while the old one still exists.
    daemon_.reset();
  }
}

// Raises the soft limit of open files for tests that hold many connections.
void raiseFileLimit(rlim_t want) {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return;
  // Never lowers the current limit and never passes the hard one: asking for 8192 under a hard
  // limit of 4096 gives 4096.
  r.rlim_cur = std::min(r.rlim_max, std::max(r.rlim_cur, want));
  (void)::setrlimit(RLIMIT_NOFILE, &r);
}

// Linux lists one directory entry per thread of the process here.
int threadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Garbage, an endless line, deep nesting: each is refused, the daemon stays.
TEST_F(ServeTest, HostileLines) {
  start();
  auto c = dial(sock());
  ASSERT_NE(c, nullptr);
  std::string garbage;
  // Every byte value once, except that the line feed becomes an x; otherwise the garbage would
  // count as two requests and the replies would no longer match the lines.
  for (int i = 0; i < 256; ++i) garbage += static_cast<char>(i == '\n' ? 'x' : i);
  // All but the garbage are longer than 65536 bytes and take the one-at-a-time decoding path, yet
  // stay below the 4 MiB line limit. The last one is a valid hello padded to 100018 bytes, so it
  // must succeed.
  for (const std::string& line : {garbage, std::string(1 << 20, '['), std::string(1 << 20, '{'),
                                  std::string("{\"method\":\"hello\"") + std::string(100000, ' ') + "}"}) {
    Json r = ask(*c, line);
    ASSERT_TRUE(r.is_object());
    if (r["ok"] == true) {
      EXPECT_EQ(r["version"], 1);
    } else {
      EXPECT_EQ(r["code"], "bad_request");
    }
  }

  // 100 MB without a line feed: refused once the limit is passed, connection closed.
  const int big = rawConnect(sock());
  ASSERT_GE(big, 0);
  std::atomic<bool> writeFailed{false};
  // Written from a second thread, so the main one can check meanwhile that others are served.
  std::thread writer([&] {
    const std::string chunk(1 << 20, 'a');
    for (int i = 0; i < 100; ++i) {
      for (size_t done = 0; done < chunk.size();) {
        // The daemon is expected to close this connection in the middle of the writing; the flag
        // turns that into an error return instead of a signal that would end the test.
        const ssize_t n = ::send(big, chunk.data() + done, chunk.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
          writeFailed = true;
          return;
        }
        done += static_cast<size_t>(n);
      }
    }
  });
  // Meanwhile another client is answered.
  EXPECT_EQ(ask(*c, R"({"method":"hello"})")["version"], 1);
  // Joined before the socket is closed, since the thread still uses it, and before the flag is
  // read.
  writer.join();
  ::close(big);
  EXPECT_TRUE(writeFailed.load()) << "the daemon stopped reading";
  auto logged = daemon_->logged();
  ASSERT_FALSE(logged.empty());
  // The default limit, 4 << 20, is 4194304.
  EXPECT_EQ(logged[0], "closing a connection: request line longer than 4194304 bytes");
}

// A request begun and never finished, and a client that never reads: both are
// let go within their limits.
TEST_F(ServeTest, StalledClientsAreLetGo) {
  ServeOptions opts;
  // Shortened from 30 s and 10 s so the test sees both limits pass quickly.
  opts.lineTimeout = 300ms;
  opts.writeTimeout = 300ms;
  start({}, opts);
  auto half = dial(sock());
  ASSERT_NE(half, nullptr);
  // Six bytes without a line feed: enough to start the line time-out, never enough to finish the
  // request.
  ASSERT_EQ(::send(half->fd(), "{\"meth", 6, MSG_NOSIGNAL), 6);
  half->SetDeadline(Clock::now() + 10s);
  auto r = half->ReadLine(1 << 20);
  ASSERT_FALSE(r.ok());
  // The daemon ended the connection; ErrTimeout here would mean that the client's own 10 s ran out
  // first.
  EXPECT_EQ(r.error(), ErrClosed());

  // Status requests whose replies are never read, until the socket is full.
  for (int i = 0; i < 2000; ++i) log_->Addf("info", "engine", "line %d %s", i, std::string(200, 'x'));
  auto deaf = dial(sock());
  ASSERT_NE(deaf, nullptr);
  deaf->SetDeadline(Clock::now() + 10s);
  base::Err writeErr;
  // Each short request asks for a large reply. Once the unread replies fill the socket, the
  // daemon's write times out and it closes the connection, which makes a later write here fail and
  // ends the loop.
  for (int i = 0; i < 1000 && !writeErr; ++i) writeErr = deaf->WriteLine(R"({"method":"status"})");
  EXPECT_NE(writeErr, nullptr) << "the daemon let the connection go";
  auto other = dial(sock());
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(ask(*other, R"({"method":"hello"})")["version"], 1);
}

// Thousands of connections held open: the daemon keeps a bounded number and a
// newcomer is still served at once.
TEST_F(ServeTest, ConnectionFlood) {
  // The 3000 client sockets alone would pass a common soft limit of 1024 open files.
  raiseFileLimit(8192);
  start();
  // The first dial starts the run loop's threads, which are not the daemon's.
  ASSERT_NE(dial(sock()), nullptr);
  // Taken after one connection, so the threads started by the first dial are already in the count.
  const int before = threadCount();
  std::vector<std::unique_ptr<LineConn>> held;
  // None of these sends a byte, so every one becomes idle and can be evicted for those that
  // follow.
  for (int i = 0; i < 3000; ++i) {
    auto c = dial(sock());
    ASSERT_NE(c, nullptr) << "connection " << i;
    held.push_back(std::move(c));
  }
  auto c = dial(sock());
  ASSERT_NE(c, nullptr);
  // Tighter than the usual 10 s, since the newcomer should not have to wait for the held
  // connections.
  c->SetDeadline(Clock::now() + 3s);
  EXPECT_EQ(ask(*c, R"({"method":"hello"})")["version"], 1);
  // With 16 slots the bound is 34: entries are kept up to twice the slots before add waits for
  // evicted threads, plus a margin of two.
  EXPECT_LE(threadCount() - before, 2 * static_cast<int>(ServeOptions{}.maxConnections) + 2);
  // The held ones were let go, but for the newest.
  int open = 0;
  for (auto& h : held) {
    // An evicted connection reports its end at once, while one still served has nothing to read
    // and times out after 1 ms. Counting the time-outs therefore counts the open connections.
    h->SetDeadline(Clock::now() + 1ms);
    auto r = h->ReadLine(16);
    open += !r.ok() && r.error() == ErrTimeout();
  }
  EXPECT_LE(open, static_cast<int>(ServeOptions{}.maxConnections));
}

}  // namespace
}  // namespace velkin::remote
