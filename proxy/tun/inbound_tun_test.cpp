// The "tun" inbound over a device of the test's own (one end of a datagram
// socket pair carrying bare IP packets): what it writes back for what an app
// would send, without an interface, routes or root.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/format.h"
#include "proxy/instance.h"
#include "proxy/tun/test_packets.h"
#include "testing/testkit/eventually.h"
#include "testing/testkit/sockets.h"

namespace velkin::proxy::tun {
namespace {

using namespace std::chrono_literals;
using namespace testpackets;

class TunInboundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv), 0);
    app_ = sv[0];
    int big = 4 << 20;
    setsockopt(app_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    Instance::Options opts;
    opts.threads = 2;
    opts.tunDevice = [fd = sv[1]]() -> Result<std::unique_ptr<Device>> {
      return Device::Wrap(fd, "test", Framing::None, false);
    };
    auto r = Instance::Create(R"({
      "inbounds": [{"tag": "tun-in", "protocol": "tun", "settings": {}}],
      "outbounds": [{"tag": "direct", "protocol": "freedom"}, {"tag": "block", "protocol": "blackhole"}],
      "routing": {"rules": [{"type": "field", "port": "9", "outboundTag": "block"}]}
    })",
                              opts);
    ASSERT_TRUE(r.ok()) << base::Text(r.error());
    inst_ = std::move(*r);
    ASSERT_EQ(inst_->start(), nullptr);
  }
  void TearDown() override {
    if (inst_) inst_->close();
    if (app_ >= 0) close(app_);
  }

  void send(const Bytes& pkt) { ASSERT_EQ(::send(app_, pkt.data(), pkt.size(), 0), ssize_t(pkt.size())); }
  // The next packet the inbound writes, or none within `within`.
  std::optional<Bytes> next(std::chrono::milliseconds within = 3s) {
    pollfd p{app_, POLLIN, 0};
    if (poll(&p, 1, int(within.count())) != 1) return std::nullopt;
    Bytes b(70000);
    ssize_t n = recv(app_, b.data(), b.size(), 0);
    if (n <= 0) return std::nullopt;
    b.resize(size_t(n));
    return b;
  }
  PacketView view(const Bytes& b) {
    PacketView v;
    EXPECT_EQ(ParsePacket(b, v), ParseStatus::Ok);
    return v;
  }

  int app_ = -1;
  std::unique_ptr<Instance> inst_;
};

TEST_F(TunInboundTest, TranslatesATcpConnectionBothWays) {
  send(Tcp("10.0.0.1", 40000, "93.184.216.34", 443, kSyn, 1000));
  auto syn = next();
  ASSERT_TRUE(syn);
  PacketView s = view(*syn);
  // Towards the listener on the interface's address, from the second address.
  EXPECT_EQ(s.src, Ip("172.19.0.2"));
  EXPECT_EQ(s.dst, Ip("172.19.0.1"));
  EXPECT_EQ(s.flags, kSyn);
  EXPECT_EQ(s.seq, 1000u);
  EXPECT_TRUE(TransportChecksumOk(*syn));
  EXPECT_TRUE(Ipv4HeaderOk(*syn));

  // The listener's answer goes back to the app as if from the destination.
  send(Tcp("172.19.0.1", s.dport, "172.19.0.2", s.sport, kSyn | kAck, 5000, 1001));
  auto synAck = next();
  ASSERT_TRUE(synAck);
  PacketView a = view(*synAck);
  EXPECT_EQ(a.src, Ip("93.184.216.34"));
  EXPECT_EQ(a.sport, 443);
  EXPECT_EQ(a.dst, Ip("10.0.0.1"));
  EXPECT_EQ(a.dport, 40000);
  EXPECT_EQ(a.ack, 1001u);
  EXPECT_TRUE(TransportChecksumOk(*synAck));

  // A second connection gets a port of its own; the first keeps its own.
  send(Tcp("10.0.0.1", 40001, "93.184.216.34", 443, kSyn));
  auto second = next();
  ASSERT_TRUE(second);
  EXPECT_NE(view(*second).sport, s.sport);
  send(Tcp("10.0.0.1", 40000, "93.184.216.34", 443, kAck, 1001, 5001));
  auto ack = next();
  ASSERT_TRUE(ack);
  EXPECT_EQ(view(*ack).sport, s.sport);
}

TEST_F(TunInboundTest, ResetsWhatItCannotCarry) {
  // A segment of a connection it never saw.
  send(Tcp("10.0.0.1", 40000, "93.184.216.34", 443, kAck | kPsh, 10, 20, Bytes(5)));
  auto r = next();
  ASSERT_TRUE(r);
  PacketView v = view(*r);
  EXPECT_EQ(v.flags, kRst);
  EXPECT_EQ(v.seq, 20u);
  EXPECT_EQ(v.src, Ip("93.184.216.34"));
  // No IPv6 address on the interface (no IPv6 route asked for): nothing to carry it.
  send(Tcp("fd00::1", 1, "2001:db8::1", 80, kSyn, 7));
  r = next();
  ASSERT_TRUE(r);
  EXPECT_EQ(view(*r).flags, kRst | kAck);
  EXPECT_EQ(view(*r).ack, 8u);
}

TEST_F(TunInboundTest, CarriesUdpAndAnswersAsTheDestination) {
  testkit::UdpEcho echo;
  Bytes hello = {'h', 'e', 'l', 'l', 'o'};
  send(Udp("10.0.0.1", 5555, "127.0.0.1", uint16_t(echo.port()), hello));
  auto r = next();
  ASSERT_TRUE(r);
  PacketView v = view(*r);
  EXPECT_EQ(v.proto, kProtoUdp);
  EXPECT_EQ(v.src, Ip("127.0.0.1"));
  EXPECT_EQ(v.sport, echo.port());
  EXPECT_EQ(v.dst, Ip("10.0.0.1"));
  EXPECT_EQ(v.dport, 5555);
  EXPECT_EQ(Bytes(r->begin() + long(v.payload), r->begin() + long(v.length)), hello);
  EXPECT_TRUE(TransportChecksumOk(*r));
  // The flow stays: the next datagram of the same socket goes the same way.
  send(Udp("10.0.0.1", 5555, "127.0.0.1", uint16_t(echo.port()), {'!'}));
  r = next();
  ASSERT_TRUE(r);
  EXPECT_EQ(view(*r).payloadLength(), 1u);
}

TEST_F(TunInboundTest, BlockedRefusesEveryNewFlowUntilReleased) {
  testkit::UdpEcho echo;
  inst_->setTunBlocked(true);
  send(Tcp("10.0.0.1", 40000, "93.184.216.34", 443, kSyn, 1));
  auto r = next();
  ASSERT_TRUE(r);
  EXPECT_EQ(view(*r).flags, kRst | kAck) << "a SYN is refused at once";
  send(Udp("10.0.0.1", 5555, "127.0.0.1", uint16_t(echo.port()), {'x'}));
  EXPECT_FALSE(next(300ms)) << "a datagram goes nowhere";
  inst_->setTunBlocked(false);
  send(Udp("10.0.0.1", 5555, "127.0.0.1", uint16_t(echo.port()), {'y'}));
  r = next();
  ASSERT_TRUE(r);
  EXPECT_EQ(view(*r).proto, kProtoUdp);
}

TEST_F(TunInboundTest, IgnoresGarbageAndKeepsWorking) {
  testkit::UdpEcho echo;
  Bytes tcp = Tcp("10.0.0.1", 1, "10.0.0.2", 2, kSyn);
  Bytes frag = tcp;
  frag[6] = 0x20;  // more fragments
  Bytes icmp = tcp;
  icmp[9] = 1;
  Bytes cut(tcp.begin(), tcp.begin() + 30);
  Bytes badVersion = tcp;
  badVersion[0] = 0x75;
  for (const Bytes& b : {frag, icmp, cut, badVersion, Bytes{}, Bytes(1, 0x45), Bytes(65000, 0x60)}) {
    if (!b.empty()) send(b);
  }
  send(Udp("10.0.0.1", 6000, "127.0.0.1", uint16_t(echo.port()), {'o', 'k'}));
  // Only the answer comes back: garbage gets nothing, not even a reset.
  auto r = next();
  ASSERT_TRUE(r);
  PacketView v;
  while (r && ParsePacket(*r, v) == ParseStatus::Ok && v.proto == kProtoTcp) r = next();
  ASSERT_TRUE(r);
  EXPECT_EQ(view(*r).proto, kProtoUdp);
  EXPECT_EQ(view(*r).payloadLength(), 2u);
}

TEST_F(TunInboundTest, AFloodOfFlowsStaysBounded) {
  // 6000 sockets of an app to a port where nothing answers: every flow waits,
  // and the oldest make room for new ones.
  int quiet = testkit::UdpEcho().port();  // a port that was free a moment ago
  for (int i = 0; i < 6000; i++) send(Udp("10.0.0.1", uint16_t(10000 + i), "127.0.0.1", uint16_t(quiet), {1}));
  testkit::UdpEcho echo;
  send(Udp("10.0.0.1", 9999, "127.0.0.1", uint16_t(echo.port()), {'z'}));
  auto r = next(10s);
  ASSERT_TRUE(r) << "a new flow after the flood still gets through";
  // Flows made to give way end as soon as their loop gets to them.
  EXPECT_TRUE(testkit::Eventually([&] { return inst_->liveConnections() <= 2048; }, 10s)) << inst_->liveConnections();
}

}  // namespace
}  // namespace velkin::proxy::tun
