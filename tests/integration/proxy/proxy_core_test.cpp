// The core's interface to the embedding program and its behaviour under load
// and bad input, with our own loopback peers.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <poll.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <future>

#include "base/format.h"
#include "proxy/instance.h"
#include "net/socks5.h"
#include "testing/testkit/eventually.h"
#include "testing/testkit/sockets.h"
#include "tests/integration/proxy/peers.h"

namespace velkin::proxy {
namespace {

using namespace velkin::proxy::testing;
using base::Sprintf;

// Sends `n` bytes through an echo and checks they come back unchanged.
bool echoes(int fd, size_t n, char seed) {
  std::string out(n, 0);
  for (size_t i = 0; i < n; i++) out[i] = char(seed + i * 7);
  std::thread w([&] { WriteAll(fd, out); });
  std::string in(n, 0);
  bool ok = ReadExact(fd, in.data(), n);
  w.join();
  return ok && in == out;
}

const char* kCounted = R"("stats":{},"policy":{"levels":{"0":{"handshake":2,"connIdle":30}},
    "system":{"statsOutboundUplink":true,"statsOutboundDownlink":true}}})";

TEST(ProxyCore, CountersAddUpToTheBytesMoved) {
  EchoServer echo;
  auto core = startCore(Sprintf(R"({"inbounds":[{"tag":"in","protocol":"socks","port":0}],
      "outbounds":[{"tag":"a","protocol":"freedom"},{"tag":"b","protocol":"freedom"}],
      "routing":{"rules":[{"port":"%d","inboundTag":["in"],"outboundTag":"b"}]},%s)",
                                echo.port(), kCounted));
  ASSERT_TRUE(core);
  const size_t sizes[] = {1, 1000, 300000, 4 << 20};
  uint64_t total = 0;
  for (size_t n : sizes) {
    int fd = Socks5Connect(core->inboundPort("in"), "127.0.0.1", echo.port());
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(echoes(fd, n, 'a'));
    close(fd);
    total += n;
  }
  ASSERT_TRUE(core->traffic("b"));
  EXPECT_EQ(EventuallyEq(uplinkOf(*core, "b"), total), total);
  EXPECT_EQ(EventuallyEq(downlinkOf(*core, "b"), total), total);
  EXPECT_EQ(core->traffic("a")->uplink, 0u);  // routing sent nothing to "a"
}

TEST(ProxyCore, CountersStayOffUnlessTurnedOn) {
  auto core = startCore(R"({"outbounds":[{"tag":"a","protocol":"freedom"}],"stats":{}})");
  ASSERT_TRUE(core);
  EXPECT_FALSE(core->traffic("a").has_value());
}

// The embedding program's handler under a tag: forwards to the outbound it
// names, or drops.
class Selector : public OutboundHandler {
 public:
  explicit Selector(OutboundManager& om) : om_(om) {}
  std::string tag() const override { return "proxy"; }
  void dispatch(ConnectionPtr c) override {
    seen++;
    std::string t;
    {
      std::lock_guard lock(mu_);
      t = target_;
    }
    auto h = t.empty() ? nullptr : om_.find(t);
    if (!h) {
      c->drop();
      return;
    }
    if (!c->records().empty()) c->records().back().tag = t;
    h->dispatch(std::move(c));
  }
  void set(std::string t) {
    std::lock_guard lock(mu_);
    target_ = std::move(t);
  }
  std::atomic<int> seen{0};

 private:
  OutboundManager& om_;
  std::mutex mu_;
  std::string target_;
};

TEST(ProxyCore, RegisteredHandlerForwardsOrDropsAndDialSkipsRouting) {
  EchoServer echo;
  auto core = startCore(Sprintf(R"({"inbounds":[{"tag":"in","protocol":"socks","port":0}],
      "outbounds":[{"tag":"direct","protocol":"freedom"},
                   {"tag":"block","protocol":"freedom","settings":{"firewall":[{"action":"block","network":"tcp,udp"}]}}],
      "routing":{"rules":[{"network":"tcp,udp","outboundTag":"proxy"}]},%s)",
                                kCounted));
  ASSERT_TRUE(core);
  // Before the handler exists, routing to "proxy" finds nothing: refused.
  EXPECT_LT(Socks5Connect(core->inboundPort("in"), "127.0.0.1", echo.port()), 0);
  auto sel = std::make_shared<Selector>(core->outbounds());
  ASSERT_EQ(core->registerHandler(sel), nullptr);
  // No target: dropped at once, nothing reaches the server.
  int before = echo.accepted();
  int fd = Socks5Connect(core->inboundPort("in"), "127.0.0.1", echo.port());
  EXPECT_LT(fd, 0);
  EXPECT_EQ(echo.accepted(), before);
  // A target: the connection leaves through it and is counted there.
  sel->set("direct");
  fd = Socks5Connect(core->inboundPort("in"), "127.0.0.1", echo.port());
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(echoes(fd, 5000, 'x'));
  close(fd);
  // The block outbound refuses with "not allowed".
  sel->set("block");
  EXPECT_EQ(Socks5Connect(core->inboundPort("in"), "127.0.0.1", echo.port()), -net::socks5::kNotAllowed);

  // dial forces a tag: "direct" works whatever the handler says...
  int seen = sel->seen;
  auto d = core->dial("direct", Sprintf("127.0.0.1:%d", echo.port()));
  ASSERT_TRUE(d.ok()) << base::Text(d.error());
  EXPECT_TRUE(echoes(*d, 2000, 'd'));
  close(*d);
  EXPECT_EQ(sel->seen, seen);
  // ...and through "proxy" it goes by the handler, which now blocks.
  auto blocked = core->dial("proxy", Sprintf("127.0.0.1:%d", echo.port()));
  EXPECT_FALSE(blocked.ok());
  // Unreachable, malformed and unknown.
  int closedPort = PeerPort();
  auto refused = core->dial("direct", Sprintf("127.0.0.1:%d", closedPort));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(base::Text(refused.error()).find("refused"), std::string::npos) << base::Text(refused.error());
  EXPECT_FALSE(core->dial("direct", "127.0.0.1").ok());
  EXPECT_FALSE(core->dial("nope", Sprintf("127.0.0.1:%d", echo.port())).ok());
  EXPECT_EQ(EventuallyEq(uplinkOf(*core, "direct"), 7000u), 7000u);
}

TEST(ProxyCore, OutboundsChangeUnderLoadWithoutCuttingOthers) {
  EchoServer echo;
  auto core = startCore(Sprintf(R"({"inbounds":[{"tag":"in","protocol":"socks","port":0}],
      "outbounds":[{"tag":"keep","protocol":"freedom"},{"tag":"old","protocol":"freedom"}],
      "routing":{"rules":[{"port":"%d","outboundTag":"proxy"}]},%s)",
                                echo.port(), kCounted));
  ASSERT_TRUE(core);
  auto sel = std::make_shared<Selector>(core->outbounds());
  sel->set("old");
  ASSERT_EQ(core->registerHandler(sel), nullptr);
  // Long-lived connections on "old" (through the handler) and on "keep" (dialled).
  constexpr int kEach = 20;
  std::vector<int> onOld, onKeep;
  for (int i = 0; i < kEach; i++) {
    onOld.push_back(Socks5Connect(core->inboundPort("in"), "127.0.0.1", echo.port()));
    auto d = core->dial("keep", Sprintf("127.0.0.1:%d", echo.port()));
    onKeep.push_back(d.ok() ? *d : -1);
  }
  for (int fd : onOld) ASSERT_GE(fd, 0);
  for (int fd : onKeep) ASSERT_GE(fd, 0);
  // Traffic keeps flowing on every connection while outbounds come and go.
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::atomic<int> oldTrips{0};  // round trips on the "old" connections
  std::vector<std::thread> load;
  for (int fd : onOld) {
    load.emplace_back([&, fd] {
      while (!stop) {
        if (!echoes(fd, 32 * 1024, 'o')) {
          failures++;
          return;
        }
        oldTrips++;
      }
    });
  }
  for (int fd : onKeep) load.emplace_back([&, fd] { while (!stop) if (!echoes(fd, 32 * 1024, 'k')) { failures++; return; } });
  for (int round = 0; round < 20; round++) {
    std::string tag = Sprintf("new-%d", round);
    ASSERT_EQ(core->addOutbound(Sprintf(R"({"tag":"%s","protocol":"freedom"})", tag)), nullptr);
    sel->set(tag);
    int fd = Socks5Connect(core->inboundPort("in"), "127.0.0.1", echo.port());
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(echoes(fd, 1000, 'n'));
    close(fd);
    if (round > 0) {
      ASSERT_EQ(core->removeOutbound(Sprintf("new-%d", round - 1)), nullptr);
    }
  }
  // Removing the outbound the first connections started on leaves them running.
  ASSERT_EQ(core->removeOutbound("old"), nullptr);
  const int before = oldTrips;
  EXPECT_TRUE(Eventually([&] { return oldTrips >= before + 2 * kEach || failures > 0; }, std::chrono::seconds(20)));
  stop = true;
  for (auto& t : load) t.join();
  EXPECT_EQ(failures, 0);
  for (int fd : onOld) EXPECT_TRUE(echoes(fd, 100, 'z'));
  uint64_t oldUp = core->traffic("old")->uplink;
  EXPECT_GT(oldUp, 0u);
  for (int fd : onOld) close(fd);
  for (int fd : onKeep) close(fd);
  // New connections cannot use a removed outbound; errors name the tag.
  sel->set("old");
  EXPECT_LT(Socks5Connect(core->inboundPort("in"), "127.0.0.1", echo.port()), 0);
  Err dup = core->addOutbound(R"({"tag":"keep","protocol":"freedom"})");
  EXPECT_NE(base::Text(dup).find("\"keep\" exists"), std::string::npos) << base::Text(dup);
  EXPECT_NE(base::Text(core->removeOutbound("gone")).find("\"gone\""), std::string::npos);
  Err bad = core->addOutbound(R"({"tag":"v","protocol":"vmess"})");
  EXPECT_NE(base::Text(bad).find("outbound.protocol: unsupported protocol \"vmess\""), std::string::npos);
}

TEST(ProxyCore, RoutingSendsEachConnectionToItsRule) {
  EchoServer echo;
  auto core = startCore(Sprintf(R"({"inbounds":[{"tag":"in","protocol":"socks","port":0}],
      "outbounds":[{"tag":"direct","protocol":"freedom"},{"tag":"other","protocol":"freedom"},
                   {"tag":"block","protocol":"blackhole"}],
      "routing":{"domainStrategy":"IPIfNonMatch","rules":[
          {"domain":["full:blocked.test"],"outboundTag":"block"},
          {"domain":["keyword:other"],"outboundTag":"other"},
          {"ip":["127.0.0.0/8"],"port":"%d","outboundTag":"other"}]},%s)",
                                echo.port(), kCounted));
  ASSERT_TRUE(core);
  int p = core->inboundPort("in");
  EXPECT_EQ(Socks5Connect(p, "blocked.test", echo.port()), -net::socks5::kNotAllowed);
  // "localhost" matches no domain rule; resolved, it matches the address rule.
  int fd = Socks5Connect(p, "localhost", echo.port());
  ASSERT_GE(fd, 0) << fd;
  EXPECT_TRUE(echoes(fd, 10, 'l'));
  close(fd);
  EXPECT_EQ(EventuallyEq(uplinkOf(*core, "other"), 10u), 10u);
  EXPECT_EQ(core->traffic("direct")->uplink, 0u);
}

TEST(ProxyCore, TakenPortFailsStartAndLeavesNothingOpen) {
  EchoServer taken;
  int freeOne = PeerPort();
  auto in = Instance::Create(Sprintf(R"({"inbounds":[
      {"tag":"a","protocol":"socks","port":%d},{"tag":"b","protocol":"http","port":%d}],
      "outbounds":[{"protocol":"freedom"}]})",
                                     freeOne, taken.port()));
  ASSERT_TRUE(in.ok());
  Err e = (*in)->start();
  ASSERT_NE(e, nullptr);
  EXPECT_NE(base::Text(e).find("address already in use"), std::string::npos) << base::Text(e);
  EXPECT_LT(ConnectTcp(freeOne), 0);  // the first inbound was closed again
}

TEST(ProxyCore, StalledGarbageAndManyClientsAreBounded) {
  EchoServer echo;
  auto core = startCore(Sprintf(R"({"inbounds":[{"tag":"s","protocol":"socks","port":0},{"tag":"h","protocol":"http","port":0}],
      "outbounds":[{"protocol":"freedom"}],"policy":{"levels":{"0":{"handshake":1}}}})"));
  ASSERT_TRUE(core);
  int s = core->inboundPort("s"), h = core->inboundPort("h");
  // Garbage ends the connection at once.
  for (const std::string& junk : {std::string("\x06\x01\x00\x50garbage", 11), std::string("\x05\x00", 2),
                                  std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n"), std::string(20000, 'A')}) {
    int fd = ConnectTcp(junk[0] == 'G' || junk[0] == 'A' ? h : s);
    ASSERT_GE(fd, 0);
    WriteAll(fd, junk);
    EXPECT_TRUE(ClosedWithin(fd, std::chrono::milliseconds(500))) << junk.substr(0, 8);
    close(fd);
  }
  // Thousands of clients that never finish their handshake: all are closed
  // after the handshake limit, and the core still serves.
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  int many = int(std::min<rlim_t>(2000, rl.rlim_cur / 4));
  std::vector<int> stalled;
  for (int i = 0; i < many; i++) {
    int fd = ConnectTcp(i % 2 ? s : h);
    if (fd < 0) break;
    if (i % 4 == 0) WriteAll(fd, i % 2 ? std::string("\x05\x01", 2) : std::string("CONNECT a:1 HTTP/1.1\r\n"));
    stalled.push_back(fd);
  }
  EXPECT_EQ(int(stalled.size()), many);
  auto start = std::chrono::steady_clock::now();
  int closed = 0;
  for (int fd : stalled) closed += ClosedWithin(fd, std::chrono::milliseconds(3000)) ? 1 : 0;
  EXPECT_EQ(closed, many);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  for (int fd : stalled) close(fd);
  EXPECT_EQ(EventuallyEq([&] { return core->liveConnections(); }, uint64_t{0}), 0u);
  int fd = Socks5Connect(s, "127.0.0.1", echo.port());
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(echoes(fd, 100, 'q'));
  close(fd);
}

TEST(ProxyCore, IdleConnectionsAreClosed) {
  EchoServer echo;
  auto core = startCore(R"({"inbounds":[{"tag":"s","protocol":"socks","port":0}],
      "outbounds":[{"protocol":"freedom"}],"policy":{"levels":{"0":{"connIdle":1}}}})");
  ASSERT_TRUE(core);
  int fd = Socks5Connect(core->inboundPort("s"), "127.0.0.1", echo.port());
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(echoes(fd, 10, 'i'));
  EXPECT_FALSE(ClosedWithin(fd, std::chrono::milliseconds(500)));  // active recently: still open
  EXPECT_TRUE(ClosedWithin(fd, std::chrono::milliseconds(2500)));
  close(fd);
}

TEST(ProxyCore, LogLinesGoToTheSinkFilteredByLevel) {
  struct Seen {
    std::mutex mu;
    std::vector<std::pair<LogLevel, std::string>> lines;
  };
  auto seen = std::make_shared<Seen>();
  SetLogSink([seen](LogLevel l, std::string_view m) {
    std::lock_guard lock(seen->mu);
    seen->lines.emplace_back(l, std::string(m));
  });
  for (const char* level : {"debug", "warning"}) {
    {
      std::lock_guard lock(seen->mu);
      seen->lines.clear();
    }
    auto core = startCore(Sprintf(R"({"log":{"loglevel":"%s","access":"none"},
        "inbounds":[{"tag":"s","protocol":"socks","port":0}],"outbounds":[{"protocol":"freedom"}],
        "routing":{"rules":[{"domain":["geosite:cn"],"outboundTag":"x"}]}})",
                                  level));
    ASSERT_TRUE(core);
    int fd = ConnectTcp(core->inboundPort("s"));
    WriteAll(fd, std::string("\x05\x01\x02", 3));  // offers only a method the inbound does not use
    ClosedWithin(fd, std::chrono::milliseconds(500));
    close(fd);
    core->close();
    std::lock_guard lock(seen->mu);
    bool debugLine = false, warnLine = false;
    for (const auto& [l, m] : seen->lines) {
      EXPECT_GE(int(l), int(std::string(level) == "debug" ? LogLevel::Debug : LogLevel::Warning)) << m;
      debugLine |= m.find("no acceptable authentication method") != std::string::npos;
      warnLine |= l == LogLevel::Warning && m.find("geosite:cn") != std::string::npos;
    }
    EXPECT_EQ(debugLine, std::string(level) == "debug");
    EXPECT_TRUE(warnLine);
  }
  SetLogSink(nullptr);
}

}  // namespace
}  // namespace velkin::proxy

namespace velkin::proxy {
namespace {

TEST(ProxyCore, UdpAssociateThroughFreedomIsCounted) {
  UdpEcho echo;
  auto core = startCore(Sprintf(R"({"inbounds":[{"tag":"u","protocol":"socks","port":0,"settings":{"udp":true}},
      {"tag":"t","protocol":"socks","port":0}],"outbounds":[{"tag":"direct","protocol":"freedom"}],%s)",
                                kCounted));
  ASSERT_TRUE(core);
  EXPECT_EQ(Socks5UdpRoundTrip(core->inboundPort("u"), echo.port(), "first"), "first");
  EXPECT_EQ(Socks5UdpRoundTrip(core->inboundPort("u"), echo.port(), std::string(1200, 'u')), std::string(1200, 'u'));
  ASSERT_TRUE(core->traffic("direct"));
  EXPECT_EQ(EventuallyEq(uplinkOf(*core, "direct"), 5u + 1200u), 5u + 1200u);
  EXPECT_EQ(EventuallyEq(downlinkOf(*core, "direct"), 5u + 1200u), 5u + 1200u);
  // Without "udp" the command is refused.
  EXPECT_EQ(Socks5UdpRoundTrip(core->inboundPort("t"), echo.port(), "x"), "associate refused");
}

TEST(ProxyCore, ProcessRulesMatchTheClientProgram) {
  EchoServer echo;
  TempDir dir;
  dir.write("f.txt", "from the web server");
  int webPort = PeerPort();
  Child web({"python3", "-m", "http.server", "--bind", "127.0.0.1", std::to_string(webPort), "--directory", dir.path()});
  ASSERT_TRUE(WaitForPort(webPort));
  // This test program is refused; curl, another program, goes through.
  auto core = startCore(R"({"inbounds":[{"tag":"in","protocol":"socks","port":0}],
      "outbounds":[{"tag":"direct","protocol":"freedom"},{"tag":"block","protocol":"blackhole"}],
      "routing":{"rules":[{"process":["proxy_core_test"],"outboundTag":"block"},
                          {"process":["/no/such/program"],"outboundTag":"block"}]}})");
  ASSERT_TRUE(core);
  EXPECT_EQ(Socks5Connect(core->inboundPort("in"), "127.0.0.1", echo.port()), -net::socks5::kNotAllowed);
  auto r = RunShell(Sprintf("curl -s --max-time 10 --socks5-hostname 127.0.0.1:%d http://127.0.0.1:%d/f.txt",
                       core->inboundPort("in"), webPort));
  EXPECT_EQ(r.out, "from the web server");
}

}  // namespace
}  // namespace velkin::proxy

namespace velkin::proxy {
namespace {

// A listener whose accept queue is full drops new SYNs, so the core's connect
// is still under way when connect() returns and only completes when the SYN is
// sent again after the queue has room: the slow path next to the one where
// the handshake is done at once.
TEST(ProxyCore, AConnectStillUnderWayCompletesLater) {
  int l = velkin::testkit::ListenLoopback(0);
  ASSERT_GE(l, 0);
  sockaddr_in a = velkin::testkit::Loopback(velkin::testkit::PortOf(l));
  // Fill the queue until a connect hangs.
  std::vector<int> fillers;
  bool full = false;
  for (int i = 0; i < 8 && !full; i++) {
    int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(c);
    pollfd p{c, POLLOUT, 0};
    full = poll(&p, 1, 100) == 0;
  }
  ASSERT_TRUE(full) << "the accept queue never filled";
  auto core = startCore(R"({"outbounds":[{"tag":"direct","protocol":"freedom"}]})");
  ASSERT_TRUE(core);
  auto dialed = std::async(std::launch::async, [&] { return core->dial("direct", Sprintf("127.0.0.1:%d", ntohs(a.sin_port))); });
  ASSERT_EQ(dialed.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // Room again: accept everything that arrives, and greet each with one byte.
  std::atomic<bool> stop{false};
  std::thread server([&] {
    for (int i = 0; i < 100 && !stop; i++) {
      pollfd p{l, POLLIN, 0};
      if (poll(&p, 1, 50) != 1) continue;
      int c = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        WriteAll(c, "x");
        fillers.push_back(c);
      }
    }
  });
  auto d = dialed.get();
  stop = true;
  server.join();
  ASSERT_TRUE(d.ok()) << base::Text(d.error());
  char b = 0;
  EXPECT_TRUE(ReadExact(*d, &b, 1));
  EXPECT_EQ(b, 'x');
  close(*d);
  for (int c : fillers) close(c);
  close(l);
}

TEST(ProxyCore, OutboundSocketsAreBoundToTheirInterface) {
  EchoServer echo;
  auto core = startCore(R"({"outbounds":[
      {"tag":"lo","protocol":"freedom","streamSettings":{"sockopt":{"interface":"lo"}}},
      {"tag":"nowhere","protocol":"freedom","streamSettings":{"sockopt":{"interface":"velkin-none0"}}}]})");
  ASSERT_TRUE(core);
  auto ok = core->dial("lo", Sprintf("127.0.0.1:%d", echo.port()));
  ASSERT_TRUE(ok.ok()) << base::Text(ok.error());
  EXPECT_TRUE(echoes(*ok, 100, 'b'));
  close(*ok);
  auto bad = core->dial("nowhere", Sprintf("127.0.0.1:%d", echo.port()));
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(base::Text(bad.error()).find("velkin-none0"), std::string::npos) << base::Text(bad.error());
}

}  // namespace
}  // namespace velkin::proxy

namespace velkin::proxy {
namespace {

// A server that takes connections (the kernel completes them) and never reads or answers.
struct SilentServer {
  SilentServer() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 16);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~SilentServer() { close(fd); }
  int fd = -1;
  int port = 0;
};

// One timer of the loop watches every relay on it: an idle connection closes
// while a busy one beside it, opened later, stays open, and closes in its own
// time once it goes quiet.
TEST(ProxyCore, EachConnectionOnALoopKeepsItsOwnIdleLimit) {
  EchoServer echo;
  Instance::Options one;
  one.threads = 1;
  auto made = Instance::Create(R"({"inbounds":[{"tag":"s","protocol":"socks","port":0}],
      "outbounds":[{"protocol":"freedom"}],"policy":{"levels":{"0":{"connIdle":1}}}})", one);
  ASSERT_TRUE(made.ok()) << base::Text(made.error());
  auto& core = *made;
  ASSERT_EQ(core->start(), nullptr);
  int idle = Socks5Connect(core->inboundPort("s"), "127.0.0.1", echo.port());
  ASSERT_GE(idle, 0);
  EXPECT_TRUE(echoes(idle, 10, 'i'));
  int busy = Socks5Connect(core->inboundPort("s"), "127.0.0.1", echo.port());
  ASSERT_GE(busy, 0);
  // Whether the core has ended `fd`, without waiting.
  auto endedNow = [](int fd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    char c;
    ssize_t r = recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
    return r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  };
  // The busy connection never rests while the idle one runs out its second.
  bool busyFailed = false;
  bool idleClosed = Eventually(
      [&] {
        busyFailed = busyFailed || !echoes(busy, 10, 'b');
        return busyFailed || endedNow(idle);
      },
      std::chrono::seconds(10));
  EXPECT_TRUE(idleClosed);
  EXPECT_FALSE(busyFailed) << "the busy connection was closed with the idle one";
  EXPECT_TRUE(echoes(busy, 10, 'c'));
  // Quiet from now on, it closes too, in its own time: not before about its limit.
  auto quiet = std::chrono::steady_clock::now();
  EXPECT_TRUE(ClosedWithin(busy, std::chrono::seconds(10)));
  EXPECT_GE(std::chrono::steady_clock::now() - quiet, std::chrono::milliseconds(500));
  close(idle);
  close(busy);
}

TEST(ProxyCore, AfterTheClientFinishesTheAnswerHasDownlinkOnly) {
  SilentServer silent;
  // downlinkOnly is short and uplinkOnly long: a client that has finished
  // sending waits at most downlinkOnly for a silent server.
  auto core = startCore(R"({"inbounds":[{"tag":"s","protocol":"socks","port":0}],"outbounds":[{"protocol":"freedom"}],
      "policy":{"levels":{"0":{"connIdle":30,"uplinkOnly":10,"downlinkOnly":1}}}})");
  ASSERT_TRUE(core);
  int fd = Socks5Connect(core->inboundPort("s"), "127.0.0.1", silent.port);
  ASSERT_GE(fd, 0);
  WriteAll(fd, "request");
  EXPECT_FALSE(ClosedWithin(fd, std::chrono::milliseconds(500)));  // still open while both directions run
  shutdown(fd, SHUT_WR);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(ClosedWithin(fd, std::chrono::milliseconds(4000)));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  close(fd);
}

// A reset travels through the core as a reset, after the bytes sent before it,
// in both directions: the core neither turns it into a normal end (which would
// also leave it a TIME_WAIT socket per connection) nor loses data for it.
TEST(ProxyCore, AResetOnOneSideReachesTheOtherAsAReset) {
  SilentServer server;
  auto core = startCore(R"({"inbounds":[{"tag":"s","protocol":"socks","port":0}],"outbounds":[{"protocol":"freedom"}]})");
  ASSERT_TRUE(core);
  auto resetClose = [](int fd) {
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);
  };
  // What the peer of a reset sees once the bytes before it are read: 0 for a normal end.
  auto afterData = [](int fd, const std::string& want) -> std::string {
    std::string got(want.size(), 0);
    if (!ReadExact(fd, got.data(), got.size()) || got != want) return "data lost";
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    ssize_t n = recv(fd, &c, 1, 0);
    if (n == 0) return "normal end";
    return n < 0 && errno == ECONNRESET ? "reset" : "other";
  };
  for (bool clientResets : {true, false}) {
    SCOPED_TRACE(clientResets ? "the client resets" : "the server resets");
    int client = Socks5Connect(core->inboundPort("s"), "127.0.0.1", server.port);
    ASSERT_GE(client, 0);
    int up = accept(server.fd, nullptr, nullptr);
    ASSERT_GE(up, 0);
    int resetter = clientResets ? client : up, other = clientResets ? up : client;
    // The other side acknowledges at once what it receives (no delayed ACK),
    // so that the core knows the words arrived when they are there to read.
    int one = 1;
    ::setsockopt(other, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    ASSERT_TRUE(WriteAll(resetter, "last words"));
    // Relayed, not yet read: the words wait on the other side before the reset.
    EXPECT_TRUE(Eventually([&] {
      int queued = 0;
      return ::ioctl(other, FIONREAD, &queued) == 0 && queued >= 10;
    }));
    resetClose(resetter);
    EXPECT_EQ(afterData(other, "last words"), "reset");
    close(other);
  }
}

}  // namespace
}  // namespace velkin::proxy
