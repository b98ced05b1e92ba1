#include "engine/netbind/route.h"

#include <gtest/gtest.h>

namespace velkin::netbind {
namespace {

TEST(ParseRouteInterface, FindsTheFirstInterfaceLine) {
  const char* out =
      "   route to: default\n"
      "destination: default\n"
      "    gateway: 192.168.1.1\n"
      "  interface: en0 \n"
      "  interface: en1\n";
  EXPECT_EQ(ParseRouteInterface(out), "en0");
  EXPECT_EQ(ParseRouteInterface("interface:utun4"), "utun4");
  EXPECT_EQ(ParseRouteInterface("route: writing to routing socket: not in table\n"), "");
  EXPECT_EQ(ParseRouteInterface("  interface:   \n"), "");
  EXPECT_EQ(ParseRouteInterface("my interface: en3\n"), "");
}

TEST(ParseProcRoute, PicksTheUsableDefaultWithTheLowestMetric) {
  const char* table =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth1\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"   // not a default
      "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
      "eth0\t00000000\t0100000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
      "tun0\t00000000\t00000000\t0000\t0\t0\t1\t00000000\t0\t0\t0\n"   // not up
      "blk\t00000000\t00000000\t0201\t0\t0\t0\t00000000\t0\t0\t0\n";   // reject
  EXPECT_EQ(ParseProcRoute(table), "eth0");
  EXPECT_EQ(ParseProcRoute("Iface\tDestination\n"), "");
  EXPECT_EQ(ParseProcRoute(""), "");
}

TEST(ParseProcIpv6Route, PicksTheDefault) {
  const char* table =
      "fe800000000000000000000000000000 40 00000000000000000000000000000000 00 "
      "00000000000000000000000000000000 00000100 00000001 00000000 00000001     eth0\n"
      "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
      "fe800000000000000000000000000001 00000400 00000001 00000000 00000003     eth1\n"
      "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
      "00000000000000000000000000000000 ffffffff 00000001 00000000 00200200       lo\n";
  EXPECT_EQ(ParseProcIpv6Route(table), "eth1");
}

}  // namespace
}  // namespace velkin::netbind
