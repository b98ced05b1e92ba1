// The bridge end to end with real peers: curl as the SOCKS5 client, our
// Hysteria2 client, and ngtcp2's example HTTP/3 server as the far end.
#include <gtest/gtest.h>

#include "base/process.h"
#include "engine/hy2bridge/bridge.h"
#include "testing/ports/ports.h"

namespace velkin::hy2bridge {
namespace {

using namespace std::chrono_literals;

// curl → the bridge's SOCKS5 → our client → a plain HTTP/3 server (ngtcp2's
// gtlsserver), which answers the authentication with 404: the bridge reports
// "auth_rejected".
TEST(Bridge, RejectedAuthenticationShowsInTheHealth) {
  if (access("/usr/sbin/gtlsserver", X_OK) != 0 || access("/usr/bin/curl", X_OK) != 0)
    GTEST_SKIP() << "needs gtlsserver (ngtcp2-server) and curl";
  char tmpl[] = "/tmp/hy2-bridge-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string out;
  Err e = base::RunTool(base::ProcessOptions{{"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                              "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", dir + "/key.pem", "-out",
                                              dir + "/cert.pem", "-days", "2", "-subj", "/CN=localhost"},
                                             20s, true},
                        &out);
  ASSERT_FALSE(e) << out;
  int port = velkin::testing::PeerPort();
  auto server = base::Child::Start({"/usr/sbin/gtlsserver", "-q", "--no-quic-dump", "--no-http-dump", "-d", dir, "127.0.0.1",
                                    std::to_string(port), dir + "/key.pem", dir + "/cert.pem"});
  ASSERT_TRUE(server.ok());
  sub::Server s;
  s.ID = "hy-test";
  s.Protocol = "hysteria2";
  s.Host = "127.0.0.1";
  s.Port = port;
  s.Auth = "secret";
  s.Insecure = true;
  auto b = Bridge::Start(Options{}, s);
  ASSERT_TRUE(b.ok()) << base::Text(b.error());
  auto& br = **b;
  std::string proxy = "socks5h://" + br.SocksUser() + ":" + br.SocksPass() + "@127.0.0.1:" + std::to_string(br.SocksAddr().port());
  // The first attempt may beat the server's start (a handshake time-out); a few tries.
  for (int attempt = 0; attempt < 5 && br.Health().State != "auth_rejected"; ++attempt) {
    auto r = base::RunProcess(base::ProcessOptions{{"/usr/bin/curl", "-s", "-m", "5", "-x", proxy, "http://example.com/"}, 10s});
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->success());  // nothing gets through a refused connection
  }
  auto h = br.Health();
  EXPECT_EQ(h.State, "auth_rejected");
  EXPECT_EQ(h.LastError, "authentication failed (status 404)");
  EXPECT_FALSE(br.Close());
  (*server)->Stop();
  base::RunTool(base::ProcessOptions{{"/bin/rm", "-rf", dir}}, nullptr);
}

}  // namespace
}  // namespace velkin::hy2bridge
