/*
 * Checks the daemon's policy with made-up interface lists, resolver texts and client
 * configurations, so the results do not depend on the machine. The two helpers that feed the
 * policy are tested first, then the fields ApplyPolicy forces or keeps, then the values it
 * refuses. clientConfig gives the later tests a request in which every forced field starts with a
 * value that must not survive in full-device mode.
 */
#include "engine/cmd/velkin-helper/policy.h"

#include <gtest/gtest.h>

namespace velkin::helper {
namespace {

// Both ends are included: utuns(0, 2) gives utun0, utun1 and utun2.
std::vector<std::string> utuns(int from, int to) {
  std::vector<std::string> v;
  for (int i = from; i <= to; ++i) v.push_back("utun" + std::to_string(i));
  return v;
}

TEST(Policy, FreeUtun) {
  struct Case {
    std::vector<std::string> names;
    const char* want;
  };
  // Numbers 9 to 12 are taken, so the search ends at 13.
  std::vector<std::string> lowAndNine = utuns(0, 12);
  // Only 9 and 11 are taken in the searched range; the gap at 10 must be found, not the number
  // after the highest.
  std::vector<std::string> gapAtTen = utuns(0, 9);
  gapAtTen.push_back("utun11");
  // Every number from 9 to 63 is taken, so the loop runs out and the fixed fallback name is
  // returned.
  std::vector<std::string> all = utuns(0, 63);
  all.push_back("eth0");
  const Case cases[] = {
      {{}, "utun9"},
      {{"lo", "eth0", "utun0", "utun1", "utun2"}, "utun9"},  // whatever lower numbers are in use
      {lowAndNine, "utun13"},
      {gapAtTen, "utun10"},
      {all, "utun99"},
      {{"utun9x", "utun09"}, "utun9"},  // names are compared whole
  };
  for (const auto& c : cases) EXPECT_EQ(freeUtun(c.names), c.want) << testing::PrintToString(c.names);
}

TEST(Policy, ResolverRoutes) {
  struct Case {
    const char* conf;
    std::vector<std::string> want;
  };
  // The cases cover the order of the routes, odd spacing, loopback and IPv6 servers, mapped and
  // bracketed addresses, and a CRLF line ending. The keyword is matched with its case, so
  // "Nameserver" gives no route.
  const Case cases[] = {
      {"nameserver 127.0.0.1\nnameserver 192.168.1.1\nnameserver fe80::1\n", {"192.168.1.1/32"}},
      {"# comment\nsearch lan\nnameserver 10.0.0.2\nnameserver  8.8.8.8 \n\tnameserver\t1.1.1.1\n",
       {"10.0.0.2/32", "8.8.8.8/32", "1.1.1.1/32"}},
      {"nameserver 9.9.9.9 # quad nine\nnameserver\nnameserver 1.2.3\noptions ndots:1\n", {}},
      {"nameserver 127.0.0.53\nnameserver 127.1.2.3\nnameserver ::1\n", {}},
      {"nameserver ::ffff:192.0.2.7\nnameserver [192.0.2.8]\n", {"192.0.2.7/32"}},
      {"Nameserver 192.0.2.9\nnameserver 192.0.2.10\r\n", {"192.0.2.10/32"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(resolverRoutes(c.conf), c.want) << c.conf;
}

// The TUN name, extra route, folders, proxy services and descriptor are values the daemon must
// replace. The excluded route, the pinned server and the kill switch are valid choices that must
// come through unchanged.
core::Config clientConfig(const char* mode) {
  core::Config c;
  c.Net = xcfg::DefaultSettings(mode);
  c.Net.TunName = "eth0";
  c.Net.TunExtraRoutes = {"0.0.0.0/1"};
  c.Net.BindInterface = "";
  c.Net.ExcludedRoutes = {"192.168.0.0/16"};
  c.SystemProxy = true;
  c.ProxyServices = {"Wi-Fi"};
  c.TunFD = 9;
  c.GeoDir = "/home/user/geo";
  c.StateDir = "/home/user/state";
  c.PinnedServer = "hy2-aaaaaaaaaa";
  c.KillSwitch = true;
  return c;
}

TEST(Policy, ForcesFullDeviceModeUnlessProxyModeIsAllowed) {
  Flags flags;
  flags.geo = "/usr/share/velkin/geo";
  flags.state = "/var/lib/velkin";
  // With utun0 to utun10 in use the forced name below has to be "utun11", which differs from the
  // client's "eth0".
  const PolicyInputs in{utuns(0, 10), {"192.168.1.1/32"}};
  struct Case {
    const char* mode;
    bool allowProxy;
    const char* want;
  };
  // Only a "proxy" request with allowProxy set stays in proxy mode; allowProxy does not turn a
  // "tun" request into anything else.
  const Case cases[] = {{"proxy", false, "tun"}, {"tun", false, "tun"}, {"proxy", true, "proxy"}, {"tun", true, "tun"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mode << " allow-proxy " << c.allowProxy);
    flags.allowProxy = c.allowProxy;
    // A fresh configuration for each case, since ApplyPolicy changes it in place.
    core::Config cfg = clientConfig(c.mode);
    ASSERT_EQ(ApplyPolicy(cfg, flags, in), nullptr);
    // The user's session never reaches the daemon.
    EXPECT_FALSE(cfg.SystemProxy);
    EXPECT_TRUE(cfg.ProxyServices.empty());
    EXPECT_EQ(cfg.TunFD, 0);
    EXPECT_EQ(cfg.GeoDir, flags.geo);
    EXPECT_EQ(cfg.StateDir, flags.state);
    // The rest as sent.
    EXPECT_EQ(cfg.PinnedServer, "hy2-aaaaaaaaaa");
    EXPECT_TRUE(cfg.KillSwitch);
    EXPECT_EQ(cfg.Net.ExcludedRoutes, std::vector<std::string>{"192.168.0.0/16"});
    EXPECT_EQ(cfg.Net.Mode, c.want);
    if (std::string(c.want) == "tun") {
      EXPECT_TRUE(cfg.Net.TunAutoRoute);
      EXPECT_EQ(cfg.Net.TunName, "utun11");
      EXPECT_EQ(cfg.Net.TunExtraRoutes, std::vector<std::string>{"192.168.1.1/32"});
      EXPECT_EQ(cfg.Net.BindInterface, "auto");
    } else {
      EXPECT_EQ(cfg.Net.TunName, "eth0") << "untouched outside full-device mode";
      // The empty name is filled with "auto" only in full-device mode, and an empty name also
      // passes the interface check.
      EXPECT_EQ(cfg.Net.BindInterface, "");
    }
  }
  core::Config named = clientConfig("tun");
  // A valid name chosen by the client is kept; "auto" replaces only an empty one.
  named.Net.BindInterface = "enp3s0";
  ASSERT_EQ(ApplyPolicy(named, Flags{}, in), nullptr);
  EXPECT_EQ(named.Net.BindInterface, "enp3s0");
  EXPECT_EQ(named.GeoDir, "") << "no -geo: none";
}

// What the client still chooses and the root daemon would act on.
TEST(Policy, RefusesNamesAndRangesThatAreNot) {
  struct Case {
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*change)(xcfg::Settings&);
    const char* error;  // "" = accepted
  };
  // Each case changes one field of a configuration that would otherwise be accepted, so the
  // expected message can only come from that field. The long interface name has 26 characters,
  // where Linux allows 15. In the list cases with two entries and an error, the first entry is
  // valid, which shows that the check goes on past it.
  const Case cases[] = {
      {[](xcfg::Settings& s) { s.BindInterface = "eth0; reboot"; }, "bind interface \"eth0; reboot\" is not an interface name"},
      {[](xcfg::Settings& s) { s.BindInterface = "../../etc/passwd"; }, "bind interface \"../../etc/passwd\" is not an interface name"},
      {[](xcfg::Settings& s) { s.BindInterface = "a-very-long-interface-name"; }, "bind interface \"a-very-long-interface-name\" is not an interface name"},
      {[](xcfg::Settings& s) { s.BindInterface = "wlp2s0.100"; }, ""},
      {[](xcfg::Settings& s) { s.ExcludedRoutes = {"10.0.0.0/8", "10.0.0.1"}; }, "excluded route: \"10.0.0.1\" is not a CIDR range"},
      {[](xcfg::Settings& s) { s.ExcludedRoutes = {"10.0.0.0/33"}; }, "excluded route: \"10.0.0.0/33\" is not a CIDR range"},
      {[](xcfg::Settings& s) { s.ExcludedRoutes = {"fd00::/8"}; }, ""},
      {[](xcfg::Settings& s) { s.TunGateway = {"172.19.0.1/30", "fdfe::1"}; }, ""},
      {[](xcfg::Settings& s) { s.TunGateway = {"gateway"}; }, "TUN gateway: \"gateway\" is not an address"},
      {[](xcfg::Settings& s) { s.TunDNS = {"1.1.1.1", "8.8.8.8/32"}; }, "TUN DNS server: \"8.8.8.8/32\" is not an IP address"},
      {[](xcfg::Settings& s) { s.LocalPort = 80; }, "local port 80 is a privileged port"},
      {[](xcfg::Settings& s) { s.LocalPort = 1080; }, ""},
  };
  for (const auto& c : cases) {
    core::Config cfg = clientConfig("tun");
    c.change(cfg.Net);
    // Empty inputs are enough here: the TUN name becomes "utun9" and there are no resolver routes,
    // neither of which affects the checks.
    base::Err e = ApplyPolicy(cfg, Flags{}, PolicyInputs{});
    EXPECT_EQ(base::Text(e), c.error);
  }
}

}  // namespace
}  // namespace velkin::helper
