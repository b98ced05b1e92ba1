/*
 * Drives selectorHandler with real Connection objects and two recording outbounds, one standing
 * for a Hysteria server and one for a VLESS server. The table test sets target and QUIC mode,
 * dispatches one connection and looks at three things: which recorder got it, what the far end of
 * its socket sees, and which tag its record carries. A second test changes the target between two
 * dispatches.
 */
#include "engine/core/selector.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velkin::core {
namespace {

// An outbound that keeps every connection it is given.
class Recorder : public proxy::OutboundHandler {
 public:
  explicit Recorder(std::string tag) : tag_(std::move(tag)) {}
  std::string tag() const override { return tag_; }
  // Keeping the pointer keeps the connection alive, as an outbound at work would, so a forwarded
  // one isn't closed merely because dispatch returned.
  void dispatch(proxy::ConnectionPtr c) override { got.push_back(std::move(c)); }
  std::vector<proxy::ConnectionPtr> got;

 private:
  std::string tag_;
};

constexpr const char* kHy2 = "hy2-00000000aa";
constexpr const char* kVless = "vl-00000000bb";

struct Case {
  const char* name;
  const char* target;  // the server in use; "" = none yet
  bool onTCP;
  const char* mode;    // as given to setBlockQUICMode
  // dispatch takes network and port from the last record, not from the connection, so without a
  // record even UDP to port 443 is forwarded.
  bool record;         // the connection carries an outbound record
  proxy::Network net;
  uint16_t port;
  const char* want;    // the outbound that gets it, or "" for dropped
};

TEST(Selector, ForwardsToTheServerInUseAndDropsQuicAsSet) {
  using proxy::Network;
  // QUIC is recognised by UDP and port 443 together, so the rows vary one of them at a time: UDP
  // 53, UDP 8443 and TCP 443 pass where UDP 443 is dropped.
  const Case cases[] = {
      {"no server in use yet", "", false, "auto", true, Network::Tcp, 443, ""},
      {"tcp to the server in use", kHy2, false, "auto", true, Network::Tcp, 443, kHy2},
      {"auto: quic passes on hysteria", kHy2, false, "auto", true, Network::Udp, 443, kHy2},
      {"auto: quic dropped on vless", kVless, true, "auto", true, Network::Udp, 443, ""},
      {"auto: udp 53 passes on vless", kVless, true, "auto", true, Network::Udp, 53, kVless},
      {"auto: udp 8443 passes on vless", kVless, true, "auto", true, Network::Udp, 8443, kVless},
      {"auto: tcp 443 passes on vless", kVless, true, "auto", true, Network::Tcp, 443, kVless},
      {"empty mode is auto", kVless, true, "", true, Network::Udp, 443, ""},
      {"on: quic dropped on hysteria", kHy2, false, "on", true, Network::Udp, 443, ""},
      {"on: quic dropped on vless", kVless, true, "on", true, Network::Udp, 443, ""},
      {"on: tcp 443 passes", kHy2, false, "on", true, Network::Tcp, 443, kHy2},
      {"on: udp 53 passes", kHy2, false, "on", true, Network::Udp, 53, kHy2},
      {"off: quic passes on vless", kVless, true, "off", true, Network::Udp, 443, kVless},
      {"another value never blocks", kVless, true, "sometimes", true, Network::Udp, 443, kVless},
      {"no record: never taken for quic", kVless, true, "on", false, Network::Udp, 443, kVless},
      {"a server whose outbound is gone", "hy2-0000000gone", false, "auto", true, Network::Tcp, 80, ""},
  };
  // Outbounds, selector and connection are new in each round, so a recorder's count can only be 0
  // or 1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto rt = std::make_shared<proxy::Runtime>();
    proxy::OutboundManager om;
    auto hy2 = std::make_shared<Recorder>(kHy2);
    auto vless = std::make_shared<Recorder>(kVless);
    om.put(hy2);
    om.put(vless);
    selectorHandler sel(&om);
    EXPECT_EQ(sel.tag(), "proxy");
    sel.set(c.target, c.onTCP);
    sel.setBlockQUICMode(c.mode);
    EXPECT_EQ(sel.current(), c.target);

    // The connection gets fds[0]; the test keeps fds[1] as the peer, which notices when the
    // connection closes its end.
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    auto dest = proxy::Destination::Make("203.0.113.7", c.port, c.net);
    auto conn = std::make_shared<proxy::Connection>(rt, io.get_executor(), "socks-in", dest);
    conn->setStream(std::make_unique<proxy::Socket>(io, asio::generic::stream_protocol(AF_UNIX, 0), fds[0]));
    // The tag starts as "proxy", the selector's own, so a later match with the server's ID proves
    // that dispatch rewrote it.
    if (c.record) conn->records().push_back({"proxy", dest});
    bool abandoned = false;
    conn->onAbandoned([&] { abandoned = true; });
    // Passes a copy of the pointer, so the test can still look at the connection afterwards, even
    // a dropped one.
    sel.dispatch(conn);

    std::string want = c.want;
    // An empty `want` gives 0 for both, so a dropped connection must have reached neither
    // outbound.
    size_t toHy2 = want == kHy2 ? 1 : 0, toVless = want == kVless ? 1 : 0;
    EXPECT_EQ(hy2->got.size(), toHy2);
    EXPECT_EQ(vless->got.size(), toVless);
    char byte;
    // Without waiting, recv gives 0 when the peer has closed and -1 when it is open with nothing
    // to read.
    ssize_t r = ::recv(fds[1], &byte, 1, MSG_DONTWAIT);
    if (want.empty()) {
      EXPECT_EQ(r, 0) << "a dropped connection ends at once";
      // The end was seen above while this reference was still held, so it came from the drop and
      // not from destruction. The abandoned flag is read only after the reference is gone.
      conn.reset();
      EXPECT_TRUE(abandoned);
    } else {
      EXPECT_EQ(r, -1) << "a forwarded connection stays open";
      if (c.record) EXPECT_EQ(conn->records().back().tag, want) << "the hop names the server";
    }
    // Lets go of the connection while `abandoned` still exists: its callback refers to that
    // variable, and the recorders, declared earlier, would otherwise hold the connection longer.
    hy2->got.clear();
    vless->got.clear();
    conn.reset();
    ::close(fds[1]);
  }
}

TEST(Selector, ASwitchTakesEffectForTheNextConnection) {
  asio::io_context io;
  auto rt = std::make_shared<proxy::Runtime>();
  proxy::OutboundManager om;
  auto hy2 = std::make_shared<Recorder>(kHy2);
  auto vless = std::make_shared<Recorder>(kVless);
  om.put(hy2);
  om.put(vless);
  selectorHandler sel(&om);
  // Each call makes a new connection; once it returns, only the recorder that got it still holds
  // it.
  auto dispatch = [&] {
    auto dest = proxy::Destination::Make("example.test", 443);
    auto conn = std::make_shared<proxy::Connection>(rt, io.get_executor(), "http-in", dest);
    conn->records().push_back({"proxy", dest});
    sel.dispatch(conn);
  };
  sel.set(kHy2, false);
  dispatch();
  sel.set(kVless, true);
  dispatch();
  // One each: the second call to set neither moved the first connection nor sent the second to the
  // old server.
  ASSERT_EQ(hy2->got.size(), 1u);
  ASSERT_EQ(vless->got.size(), 1u);
  // The first connection stays where it started.
  EXPECT_EQ(hy2->got[0]->records().back().tag, kHy2);
}

}  // namespace
}  // namespace velkin::core
