#include "proxy/tun/nat.h"

#include <gtest/gtest.h>

#include <set>

#include "proxy/tun/packet.h"

namespace velkin::proxy::tun {
namespace {

using namespace std::chrono_literals;
using Clock = TcpNat::Clock;

Tuple Conn(uint16_t sport, const char* dst = "93.184.216.34") {
  return Tuple{*IpAddr::Parse("172.19.0.1"), *IpAddr::Parse(dst), sport, 443};
}

TEST(TcpNat, MapsAConnectionBothWays) {
  TcpNat nat;
  auto t0 = Clock::now();
  EXPECT_FALSE(nat.fromApp(Conn(40000), kAck, t0)) << "a segment of a connection it never saw";
  auto port = nat.fromApp(Conn(40000), kSyn, t0);
  ASSERT_TRUE(port);
  EXPECT_GE(*port, TcpNat::kFirstPort);
  EXPECT_EQ(nat.fromApp(Conn(40000), kAck, t0), port) << "later segments keep the port";
  EXPECT_EQ(nat.fromApp(Conn(40000), kSyn, t0), port) << "a retransmitted SYN too";
  EXPECT_EQ(nat.lookup(*port), Conn(40000));
  EXPECT_EQ(nat.fromListener(*port, kSyn | kAck, t0), Conn(40000));
  EXPECT_FALSE(nat.fromListener(uint16_t(*port + 1), kAck, t0));
  EXPECT_FALSE(nat.lookup(uint16_t(*port + 1)));
  EXPECT_FALSE(nat.fromApp(Conn(40001), kSyn | kAck, t0)) << "a SYN-ACK opens nothing";
}

TEST(TcpNat, GivesEveryConnectionItsOwnPortAndGoesRoundTheRange) {
  TcpNat nat;
  auto t0 = Clock::now();
  std::set<uint16_t> ports;
  for (uint16_t i = 0; i < 2000; i++) ports.insert(*nat.fromApp(Conn(uint16_t(10000 + i)), kSyn, t0));
  EXPECT_EQ(ports.size(), 2000u);
  // A port is not handed out again soon after its connection was forgotten.
  auto first = nat.fromApp(Conn(30000), kSyn, t0);
  nat.fromApp(Conn(30000), kRst, t0);
  nat.sweep(t0 + 1h);
  EXPECT_EQ(nat.size(), 0u);
  auto next = nat.fromApp(Conn(30001), kSyn, t0 + 1h);
  EXPECT_NE(next, first);
}

TEST(TcpNat, ForgetsConnectionsWhenTheirTimeIsUp) {
  TcpNat::Limits l;  // idle 600 s, closing 30 s, reset 2 s, opening 30 s
  struct Case {
    const char* name;
    std::vector<std::pair<bool, uint8_t>> packets;  // (from the app?, flags) after the SYN
    std::chrono::seconds kept, gone;
  } cases[] = {
      {"never answered", {}, 29s, 30s},
      {"open and idle", {{false, kSyn | kAck}, {true, kAck}}, 599s, 600s},
      {"one side finished", {{false, kSyn | kAck}, {true, kFin | kAck}}, 599s, 600s},
      {"both finished", {{false, kSyn | kAck}, {true, kFin | kAck}, {false, kFin | kAck}}, 29s, 30s},
      {"reset by the app", {{false, kSyn | kAck}, {true, kRst}}, 1s, 2s},
      {"reset by the listener", {{false, kSyn | kAck}, {false, kRst}}, 1s, 2s},
  };
  for (const auto& c : cases) {
    for (auto wait : {c.kept, c.gone}) {
      TcpNat nat(l);
      auto t0 = Clock::now();
      auto port = *nat.fromApp(Conn(1), kSyn, t0);
      for (auto [app, flags] : c.packets) {
        if (app) nat.fromApp(Conn(1), flags, t0);
        else nat.fromListener(port, flags, t0);
      }
      nat.sweep(t0 + wait);
      EXPECT_EQ(nat.lookup(port).has_value(), wait == c.kept) << c.name << " after " << wait.count() << " s";
    }
  }
}

TEST(TcpNat, ANewSynOnAFinishedTupleIsANewConnection) {
  TcpNat nat;
  auto t0 = Clock::now();
  auto port = *nat.fromApp(Conn(7), kSyn, t0);
  nat.fromListener(port, kSyn | kAck, t0);
  nat.fromApp(Conn(7), kRst, t0);
  EXPECT_EQ(nat.fromApp(Conn(7), kSyn, t0 + 1s), port);
  nat.sweep(t0 + 3s);  // the reset's short time no longer applies
  EXPECT_TRUE(nat.lookup(port));
}

TEST(TcpNat, StaysWithinItsCapacity) {
  TcpNat::Limits l;
  l.capacity = 3;
  TcpNat nat(l);
  auto t0 = Clock::now();
  std::vector<uint16_t> ports;
  for (uint16_t i = 0; i < 3; i++) ports.push_back(*nat.fromApp(Conn(uint16_t(100 + i)), kSyn, t0));
  EXPECT_FALSE(nat.fromApp(Conn(200), kSyn, t0)) << "full of live connections";
  EXPECT_EQ(nat.size(), 3u);
  // One that ended makes room, and it is the one forgotten.
  nat.fromListener(ports[1], kRst, t0);
  auto fresh = nat.fromApp(Conn(200), kSyn, t0);
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(nat.lookup(ports[1]) && nat.lookup(ports[1]) == Conn(101));
  EXPECT_TRUE(nat.lookup(ports[0]));
  EXPECT_TRUE(nat.lookup(ports[2]));
  // So does one whose time is up, even before a sweep.
  EXPECT_TRUE(nat.fromApp(Conn(201), kSyn, t0 + 31s));
  EXPECT_EQ(nat.size(), 3u);
}

}  // namespace
}  // namespace velkin::proxy::tun
