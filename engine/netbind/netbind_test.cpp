#include "engine/netbind/netbind.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "engine/netbind/bound_if.h"
#include "net/run.h"

namespace velkin::netbind {
namespace {

using asio::ip::make_address;

TEST(IsVirtual, PrefixesAreCaseSensitive) {
  for (const char* name : {"utun4", "tun0", "tap1", "ipsec0", "ppp0", "wg0", "awdl0", "llw0", "bridge0", "gif0",
                           "stf0", "anpi0", "ap1", "vmnet8", "docker0", "veth12ab", "Wintun", "wintun2"}) {
    EXPECT_TRUE(IsVirtual(name)) << name;
  }
  for (const char* name : {"en0", "en7", "eth0", "wlan0", "lo0", "UTUN1", "Tun0", "", "u"}) {
    EXPECT_FALSE(IsVirtual(name)) << name;
  }
}

TEST(ChoosePhysical, RouteFirstThenTheInterfaceWalk) {
  InterfaceInfo lo{"lo0", true, true, {make_address("127.0.0.1")}};
  InterfaceInfo utun{"utun4", true, false, {make_address("10.8.0.2")}};
  InterfaceInfo linkLocal{"en1", true, false, {make_address("169.254.7.7"), make_address("fe80::1"),
                                               make_address("2001:db8::5")}};
  InterfaceInfo down{"en2", false, false, {make_address("192.168.5.5")}};
  InterfaceInfo en0{"en0", true, false, {make_address("fe80::2"), make_address("192.168.1.20")}};
  InterfaceInfo mapped{"en3", true, false, {make_address("::ffff:10.1.2.3")}};
  InterfaceInfo mappedLinkLocal{"en4", true, false, {make_address("::ffff:169.254.1.1")}};
  std::vector<InterfaceInfo> all = {lo, utun, linkLocal, down, en0};

  struct Case {
    const char* name;
    std::string route;
    std::vector<InterfaceInfo> ifaces;
    std::string want;
  } cases[] = {
      {"tunnel default route: walk finds en0", "utun4", all, "en0"},
      {"physical default route wins without a walk", "en7", all, "en7"},
      {"no default route: walk", "", all, "en0"},
      {"link-local IPv4 and IPv6 only: not chosen", "utun4", {lo, utun, linkLocal, down}, ""},
      {"IPv4-mapped address counts", "", {mappedLinkLocal, mapped}, "en3"},
      {"nothing usable", "tun0", {lo, utun}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(choosePhysical(c.route, c.ifaces), c.want) << c.name;
}

TEST(ApplyBoundIf, SixOnlyGetsTheV6OptionOthersGetBoth) {
  struct Call {
    SockOpt opt;
    uint32_t value;
    bool operator==(const Call&) const = default;
  };
  auto record = [](std::vector<Call>& calls, int failV6, int failV4) {
    return [&calls, failV6, failV4](SockOpt opt, uint32_t v) {
      calls.push_back({opt, v});
      return opt == kIpv6BoundIf ? failV6 : failV4;
    };
  };
  std::vector<Call> calls;
  EXPECT_EQ(applyBoundIf("tcp6", 7, record(calls, 0, 0)), nullptr);
  EXPECT_EQ(calls, (std::vector<Call>{{kIpv6BoundIf, 7}}));

  calls.clear();
  EXPECT_EQ(applyBoundIf("tcp", 7, record(calls, EINVAL, 0)), nullptr) << "a v6 refusal is ignored";
  EXPECT_EQ(calls, (std::vector<Call>{{kIpv6BoundIf, 7}, {kIpBoundIf, 7}}));

  calls.clear();
  EXPECT_EQ(base::Text(applyBoundIf("udp4", 3, record(calls, 0, EPERM))),
            "setsockopt IP_BOUND_IF: Operation not permitted");
  calls.clear();
  EXPECT_EQ(base::Text(applyBoundIf("udp6", 3, record(calls, ENOPROTOOPT, 0))),
            "setsockopt IPV6_BOUND_IF: Protocol not available");
  EXPECT_EQ(kIpBoundIf, (SockOpt{0, 25}));
  EXPECT_EQ(kIpv6BoundIf, (SockOpt{41, 125}));
}

TEST(Options, UnknownInterfaceFailsDialAndListen) {
  Options opts{.Interface = "nosuchif9"};
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(base::Text(opts.control("tcp4", "127.0.0.1:1", fd)), "netbind: no such network interface \"nosuchif9\"");
  EXPECT_EQ(Options{}.control("tcp4", "127.0.0.1:1", fd), nullptr) << "no interface: nothing to do";
  close(fd);

  auto l = opts.ListenUDP();
  ASSERT_FALSE(l.ok());
  EXPECT_NE(base::Text(l.error()).find("no such network interface"), std::string::npos) << base::Text(l.error());

  auto listener = net::TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener.ok());
  auto ctx = net::WithTimeout(net::Background(), std::chrono::seconds(5));
  auto s = net::RunSync(ctx, opts.Dialer().DialTCP(ctx, "tcp", (*listener)->Address()));
  ASSERT_FALSE(s.ok());
  EXPECT_NE(base::Text(s.error()).find("no such network interface \"nosuchif9\""), std::string::npos)
      << base::Text(s.error());
  auto u = net::RunSync(ctx, opts.Dialer().DialUDP(ctx, "udp", "127.0.0.1:9"));
  EXPECT_FALSE(u.ok());
}

TEST(Options, BoundToLoopbackStillReachesLoopback) {
  if (geteuid() != 0) GTEST_SKIP() << "binding to a device needs root";
  Options opts{.Interface = "lo"};
  auto listener = net::TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener.ok());
  auto ctx = net::WithTimeout(net::Background(), std::chrono::seconds(5));
  auto s = net::RunSync(ctx, opts.Dialer().DialTCP(ctx, "tcp4", (*listener)->Address()));
  ASSERT_TRUE(s.ok()) << base::Text(s.error());
  (*s)->Close();
  auto u = opts.ListenUDP();
  ASSERT_TRUE(u.ok()) << base::Text(u.error());
  char dev[IFNAMSIZ] = {};
  socklen_t len = sizeof dev;
  ASSERT_EQ(getsockopt((*u)->socket().native_handle(), SOL_SOCKET, SO_BINDTODEVICE, dev, &len), 0);
  EXPECT_STREQ(dev, "lo");
  EXPECT_TRUE((*u)->LocalEndpoint().address().is_v6());
}

}  // namespace
}  // namespace velkin::netbind
