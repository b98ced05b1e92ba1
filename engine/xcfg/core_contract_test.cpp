// The proxy core reads its configuration strictly: every configuration built here
// from Hysteria2 servers, in proxy mode and in full-device mode, must be one it
// accepts. (VLESS outbounds join this check once the core reads them.)
#include <gtest/gtest.h>

#include "base/error.h"
#include "engine/xcfg/config.h"
#include "proxy/config.h"

namespace velkin::xcfg {
namespace {

// Servers built here differ only in their id, which has to be a key of the bridges map in the
// test, because Build fails on a server that has no bridge.
sub::Server hy2(const std::string& id) {
  sub::Server s;
  s.ID = id;
  s.Protocol = "hysteria2";
  s.Host = "hy.example.net";
  s.Port = 443;
  return s;
}

TEST(CoreContractTest, CoreAcceptsBuiltConfigurations) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because no case's lambda captures anything; one that
    // captured a variable would not convert to it.
    void (*change)(Settings&);
  };
  const std::vector<Case> cases = {
      {"defaults", [](Settings&) {}},
      {"fake DNS", [](Settings& s) { s.FakeDNS = true; }},
      {"IPv6, ads, QUIC on", [](Settings& s) {
         s.IPv6 = true;
         s.BlockAds = true;
         s.BlockQUIC = "on";
       }},
      {"LAN sharing with credentials, no binding", [](Settings& s) {
         s.ShareLAN = true;
         s.ProxyUser = "u";
         s.ProxyPass = "p";
         // Overrides the "lo" that the loop sets before it applies the change.
         s.BindInterface = "";
         s.LogLevel = "";
       }},
      {"everything routed", [](Settings& s) {
         s.ChinaDirect = false;
         s.BypassLAN = false;
         s.DirectDNS = "udp://223.5.5.5:53";
         s.RemoteDNS = "tls://9.9.9.9";
       }},
      {"user rules and excluded routes", [](Settings& s) {
         // Uses all six rule types and all three actions, with an address range and a single IPv6
         // address, and with a port range and a single port.
         s.Rules = {{"domain", "a.example", "block"}, {"suffix", ".b.example", "direct"},
                    {"keyword", "ads", "block"},      {"ip", "10.0.0.0/8", "direct"},
                    {"ip", "2001:db8::1", "proxy"},   {"port", "1000-2000", "direct"},
                    {"port", "22", "block"},          {"process", "curl", "direct"}};
         s.ExcludedRoutes = {"192.168.0.0/16", "2001:db8::/32"};
       }},
      {"full device as the daemon sets it", [](Settings& s) {
         s.Mode = "tun";
         s.TunName = "utun9";
         s.TunAutoRoute = true;
         s.TunExtraRoutes = {"192.168.1.1/32"};
         s.IPv6 = true;
         s.MTU = 9000;
       }},
      {"full device with every TUN field", [](Settings& s) {
         s.Mode = "tun";
         s.TunAutoRoute = true;
         s.TunGateway = {"172.19.0.1"};
         s.TunDNS = {"172.19.0.2"};
         s.TunWfpBlock = {"x"};
         s.FakeDNS = true;
       }},
  };
  const Bridges bridges = {{"hy2-a", {"127.0.0.1:40001", "ua", "pa"}}, {"hy2-b", {"127.0.0.1:40002", "ub", "pb"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s = DefaultSettings();
    // Set before the change is applied, so that a case can still replace it. Each case starts
    // again from the defaults, and nothing carries over from the one before.
    s.BindInterface = "lo";
    c.change(s);
    bool tun = s.Mode == "tun";
    // Full-device cases pass 0 for both local ports; the others pass 17890 and 17891.
    auto text = Build({hy2("hy2-a"), hy2("hy2-b")}, bridges, tun ? 0 : 17890, tun ? 0 : 17891, s);
    // Stops the whole test on failure, since the text is dereferenced next. The check on the
    // parsed result only records a failure and lets the remaining cases run.
    ASSERT_TRUE(text.ok()) << base::Text(text.error());
    auto cfg = proxy::ParseConfig(*text);
    EXPECT_TRUE(cfg.ok()) << base::Text(cfg.error());
  }
}

}  // namespace
}  // namespace velkin::xcfg
