/*
 * Exercises Bridge::Start and the state it leaves behind, with no Hysteria2 server present. The
 * client is lazy, so starting only opens the local SOCKS5 listener and health is still "unknown"
 * afterwards.
 */
#include "engine/hy2bridge/bridge.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>


namespace velkin::hy2bridge {
namespace {

using namespace std::chrono_literals;

sub::Server hy2(std::string host, int64_t port) {
  sub::Server s;
  s.ID = "hy-test";
  s.Protocol = "hysteria2";
  s.Host = std::move(host);
  s.Port = port;
  s.Auth = "secret";
  return s;
}

bool isLowerHex(const std::string& s) { return s.find_first_not_of("0123456789abcdef") == std::string::npos; }

TEST(Bridge, StartChecksAndCredentials) {
  sub::Server vless = hy2("192.0.2.1", 443);
  vless.Protocol = "vless";
  auto bad = Bridge::Start(Options{}, vless);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(base::Text(bad.error()), "not a hysteria2 server");

  std::vector<std::string> lines;
  std::mutex mu;
  Options o;
  // Below the 5 s minimum, so the options read back from the bridge must show 5 s.
  o.HopInterval = 2s;
  // The callback refers to lines and mu; both are declared before b, so they are destroyed after
  // it.
  o.Logf = [&](const std::string& l) {
    std::lock_guard lock(mu);
    lines.push_back(l);
  };
  sub::Server s = hy2("192.0.2.1", 443);
  s.Insecure = true;
  auto b = Bridge::Start(o, s);
  ASSERT_TRUE(b.ok()) << base::Text(b.error());
  auto& br = **b;
  EXPECT_EQ(br.SocksUser().size(), 16u);
  EXPECT_EQ(br.SocksPass().size(), 32u);
  EXPECT_TRUE(isLowerHex(br.SocksUser()) && isLowerHex(br.SocksPass()));
  EXPECT_EQ(br.SocksAddr().address().to_string(), "127.0.0.1");
  EXPECT_GT(br.SocksAddr().port(), 0);
  EXPECT_EQ(br.options().HopInterval, 5s);
  EXPECT_EQ(br.Health().State, "unknown");
  EXPECT_EQ(br.Server(), s);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "warning: server hy-test allows insecure TLS");
  }
  // Another bridge draws other credentials.
  auto b2 = Bridge::Start(Options{}, hy2("192.0.2.1", 443));
  ASSERT_TRUE(b2.ok());
  // Same server record, different password: the credentials do not derive from the server.
  EXPECT_NE((*b2)->SocksPass(), br.SocksPass());
  // An Err tests true when it holds an error, so false means a successful close.
  EXPECT_FALSE(br.Close());
  EXPECT_FALSE((*b2)->Close());
}

}  // namespace
}  // namespace velkin::hy2bridge
