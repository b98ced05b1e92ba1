// The proxy core against programs we did not write: curl as the client of
// both inbounds, Python's HTTP server as the destination, dante as the SOCKS5
// server behind a "socks" outbound.
#include <gtest/gtest.h>

#include "base/format.h"
#include "proxy/instance.h"
#include "tests/integration/proxy/peers.h"

namespace velkin::proxy {
namespace {

using namespace velkin::proxy::testing;
using base::Sprintf;

// A Python HTTP server on loopback serving one file.
class WebServer {
 public:
  WebServer() : body_(std::string(200 * 1024, 'x') + "end") {
    dir_.write("f.txt", body_);
    port_ = PeerPort();
    child_ = std::make_unique<Child>(std::vector<std::string>{"python3", "-m", "http.server", "--bind", "127.0.0.1",
                                                              std::to_string(port_), "--directory", dir_.path()});
    EXPECT_TRUE(WaitForPort(port_));
  }
  int port() const { return port_; }
  const std::string& body() const { return body_; }
  std::string url(const std::string& host = "127.0.0.1") const { return Sprintf("http://%s:%d/f.txt", host, port_); }

 private:
  TempDir dir_;
  std::string body_;
  int port_ = 0;
  std::unique_ptr<Child> child_;
};

std::string socksAndHttp(const std::string& socksSettings, const std::string& httpSettings) {
  return Sprintf(R"({"log":{"loglevel":"warning"},
    "inbounds":[{"tag":"socks-in","protocol":"socks","listen":"127.0.0.1","port":0,"settings":%s},
                {"tag":"http-in","protocol":"http","listen":"127.0.0.1","port":0,"settings":%s}],
    "outbounds":[{"tag":"direct","protocol":"freedom"}]})",
                 socksSettings, httpSettings);
}

TEST(ProxyPeers, CurlThroughSocksWithAndWithoutPassword) {
  WebServer web;
  auto open = startCore(socksAndHttp(R"({"auth":"noauth"})", "{}"));
  ASSERT_TRUE(open);
  int p = open->inboundPort("socks-in");
  // The name is resolved by the core (--socks5-hostname sends it as a domain).
  auto r = RunShell(Sprintf("curl -s --max-time 10 --socks5-hostname 127.0.0.1:%d %s", p, web.url("localhost")));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, web.body());

  // SOCKS4 and 4a on the same port.
  for (const char* flag : {"--socks4", "--socks4a"}) {
    auto v4 = RunShell(Sprintf("curl -s --max-time 10 %s 127.0.0.1:%d %s", flag, p, web.url("localhost")));
    EXPECT_EQ(v4.status, 0) << flag;
    EXPECT_EQ(v4.out, web.body()) << flag;
  }

  auto locked = startCore(socksAndHttp(R"({"auth":"password","accounts":[{"user":"alice","pass":"s3cret"}]})", "{}"));
  ASSERT_TRUE(locked);
  int q = locked->inboundPort("socks-in");
  struct Case {
    std::string creds;
    bool ok;
  } cases[] = {{"alice:s3cret", true}, {"alice:wrong", false}, {"bob:s3cret", false}, {"", false}};
  for (const auto& c : cases) {
    std::string proxy = c.creds.empty() ? Sprintf("127.0.0.1:%d", q) : Sprintf("%s@127.0.0.1:%d", c.creds, q);
    auto res = RunShell(Sprintf("curl -s --max-time 10 --socks5-hostname %s %s", proxy, web.url()));
    EXPECT_EQ(res.status == 0, c.ok) << c.creds << " exit " << res.status;
    if (c.ok) {
      EXPECT_EQ(res.out, web.body());
    }
  }
  // SOCKS4 carries no password: refused where one is needed.
  EXPECT_NE(RunShell(Sprintf("curl -s --max-time 10 --socks4a 127.0.0.1:%d %s", q, web.url())).status, 0);
}

TEST(ProxyPeers, CurlThroughHttpPlainKeepAliveAndConnect) {
  WebServer web;
  auto core = startCore(socksAndHttp(R"({"auth":"noauth"})", "{}"));
  ASSERT_TRUE(core);
  int p = core->inboundPort("http-in");
  // Two forwarded requests over one kept-alive client connection.
  auto r = RunShell(Sprintf("curl -s --max-time 10 -x http://127.0.0.1:%d %s %s -w '[%%{num_connects}]'", p, web.url(),
                       web.url("localhost")));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, web.body() + "[1]" + web.body() + "[0]");
  // A tunnel (CONNECT) to the same server.
  r = RunShell(Sprintf("curl -s --max-time 10 -p -x http://127.0.0.1:%d %s", p, web.url()));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, web.body());
  // A HEAD answer has no body, and the connection stays usable after it.
  r = RunShell(Sprintf("curl -s --max-time 10 -x http://127.0.0.1:%d -I %s -w '%%{http_code}'", p, web.url()));
  EXPECT_NE(r.out.find("Content-Length: " + std::to_string(web.body().size())), std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - 3), "200");
}

TEST(ProxyPeers, HttpInboundAsksForCredentials) {
  WebServer web;
  auto core = startCore(socksAndHttp(R"({"auth":"noauth"})", R"({"accounts":[{"user":"u","pass":"p:w"}]})"));
  ASSERT_TRUE(core);
  int p = core->inboundPort("http-in");
  struct Case {
    std::string userFlag;
    std::string mode;  // "" forwarded, "-p" tunnel
    std::string want;  // status code printed by curl
  } cases[] = {
      {"", "", "407"},
      {"--proxy-user u:nope", "", "407"},
      {"--proxy-user 'u:p:w'", "", "200"},
      {"--proxy-user 'u:p:w'", "-p", "200"},
      {"", "-p", "000"},  // curl reports a refused tunnel as 000 with its own error
  };
  for (const auto& c : cases) {
    auto r = RunShell(Sprintf("curl -s -o /dev/null --max-time 10 %s %s -x http://127.0.0.1:%d %s -w '%%{http_code}'",
                         c.userFlag, c.mode, p, web.url()));
    EXPECT_EQ(r.out, c.want) << c.userFlag << " " << c.mode;
  }
  // The 407 names the scheme.
  int fd = ConnectTcp(p);
  ASSERT_GE(fd, 0);
  WriteAll(fd, Sprintf("GET %s HTTP/1.1\r\nHost: x\r\n\r\n", web.url()));
  std::string resp = ReadAll(fd);
  close(fd);
  EXPECT_EQ(resp.rfind("HTTP/1.1 407 ", 0), 0u) << resp;
  EXPECT_NE(resp.find("Proxy-Authenticate: Basic"), std::string::npos);
}

// dante (Debian's SOCKS5 server) as the upstream of a "socks" outbound, for
// TCP and for UDP.
class Dante {
 public:
  Dante() {
    port_ = PeerPort();
    std::string conf = Sprintf(
        "logoutput: stderr\n"
        "internal: 127.0.0.1 port = %d\n"
        "external: 127.0.0.1\n"
        "clientmethod: none\n"
        "socksmethod: none\n"
        "user.privileged: root\n"
        "user.unprivileged: nobody\n"
        "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
        "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect udpassociate udpreply }\n",
        port_);
    std::string path = dir_.write("danted.conf", conf);
    child_ = std::make_unique<Child>(std::vector<std::string>{"/usr/sbin/danted", "-f", path, "-N", "1"},
                                     dir_.path() + "/danted.log");
    EXPECT_TRUE(WaitForPort(port_)) << "danted did not start";
  }
  int port() const { return port_; }

 private:
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Child> child_;
};

TEST(ProxyPeers, DanteAsTheUpstreamOfASocksOutbound) {
  Dante dante;
  WebServer web;
  UdpEcho echo;
  auto core = startCore(Sprintf(R"({
    "inbounds":[{"tag":"socks-in","protocol":"socks","listen":"127.0.0.1","port":0,"settings":{"auth":"noauth","udp":true}}],
    "outbounds":[{"tag":"bridge","protocol":"socks","settings":{"address":"127.0.0.1","port":%d}}],
    "stats":{},"policy":{"system":{"statsOutboundUplink":true,"statsOutboundDownlink":true}}})",
                                dante.port()));
  ASSERT_TRUE(core);
  int p = core->inboundPort("socks-in");
  auto r = RunShell(Sprintf("curl -s --max-time 10 --socks5-hostname 127.0.0.1:%d %s", p, web.url()));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, web.body());
  EXPECT_EQ(Socks5UdpRoundTrip(p, echo.port(), "ping over dante"), "ping over dante");
  ASSERT_TRUE(core->traffic("bridge").has_value());
  Eventually([&] { return downlinkOf(*core, "bridge")() > web.body().size(); });
  EXPECT_GT(downlinkOf(*core, "bridge")(), web.body().size());
}

TEST(ProxyPeers, SocksOutboundWithUsernameAndPassword) {
  // A second core is the password-protected server; curl checks it accepts
  // only the right account, so this checks the client side of the exchange.
  WebServer web;
  UdpEcho echo;
  auto server = startCore(R"({"inbounds":[{"tag":"in","protocol":"socks","listen":"127.0.0.1","port":0,
      "settings":{"auth":"password","udp":true,"accounts":[{"user":"bu","pass":"bp"}]}}],
      "outbounds":[{"tag":"direct","protocol":"freedom"}]})");
  ASSERT_TRUE(server);
  for (const std::string pass : {"bp", "wrong"}) {
    auto client = startCore(Sprintf(R"({
      "inbounds":[{"tag":"socks-in","protocol":"socks","listen":"127.0.0.1","port":0,"settings":{"udp":true}}],
      "outbounds":[{"tag":"bridge","protocol":"socks","settings":{"address":"127.0.0.1","port":%d,"user":"bu","pass":"%s"}}]})",
                                    server->inboundPort("in"), pass));
    ASSERT_TRUE(client);
    auto r = RunShell(Sprintf("curl -s --max-time 10 --socks5-hostname 127.0.0.1:%d %s", client->inboundPort("socks-in"),
                         web.url()));
    if (pass == "bp") {
      EXPECT_EQ(r.out, web.body());
      EXPECT_EQ(Socks5UdpRoundTrip(client->inboundPort("socks-in"), echo.port(), "udp via bridge"), "udp via bridge");
    } else {
      EXPECT_NE(r.status, 0);
      EXPECT_EQ(r.out, "");
    }
  }
}

}  // namespace
}  // namespace velkin::proxy

namespace velkin::proxy {
namespace {

TEST(ProxyPeers, ForwardedRequestBodiesKeepTheirFraming) {
  int port = PeerPort();
  Child server({"python3", "tests/integration/proxy/echo_http.py", std::to_string(port)});
  ASSERT_TRUE(WaitForPort(port));
  TempDir dir;
  std::string body(300000, 'b');
  body += "tail";
  std::string file = dir.write("body", body);
  auto core = startCore(socksAndHttp("{}", "{}"));
  ASSERT_TRUE(core);
  int p = core->inboundPort("http-in");
  std::string want = Sprintf("POST /up?x=1 %d:", body.size()) + body;
  struct Case {
    std::string flags;
  } cases[] = {{""}, {"-H 'Transfer-Encoding: chunked'"}};
  for (const auto& c : cases) {
    // The body twice over one kept-alive connection: the second request only
    // works if the first body was delimited exactly.
    auto r = RunShell(Sprintf("curl -s --max-time 10 -x http://127.0.0.1:%d %s --data-binary @%s "
                         "http://127.0.0.1:%d/up?x=1 --next -x http://127.0.0.1:%d %s --data-binary @%s "
                         "http://127.0.0.1:%d/up?x=1",
                         p, c.flags, file, port, p, c.flags, file, port));
    EXPECT_EQ(r.status, 0) << c.flags;
    EXPECT_EQ(r.out, want + want) << c.flags << " got " << r.out.size() << " bytes";
  }
}

}  // namespace
}  // namespace velkin::proxy
