// The pieces the VLESS tests share: a "real site" (openssl s_server with its
// own certificate), our REALITY test server in front of it, and a core whose
// outbound reaches that server.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/format.h"
#include "testing/testkit/sserver.h"
#include "testing/testkit/testca.h"
#include "testing/vlessserver/server.h"
#include "tests/integration/proxy/peers.h"

namespace velkin::proxy::testing {

inline constexpr const char* kUserId = "b831381d-6324-4d53-ad4f-8cda48b30811";
inline constexpr const char* kRealityName = "www.example.test";

struct RealityRig {
  TempDir dir;
  Pki pki;
  std::unique_ptr<SServer> site;  // the real site behind the REALITY server
  std::unique_ptr<velkin::testing::vless::Server> server;
  std::string publicKey;

  // `tune` adjusts the server's configuration before it starts.
  template <class Tune>
  explicit RealityRig(Tune&& tune) {
    std::string why;
    if (!MakePki(dir.path(), &pki, &why)) ADD_FAILURE() << why;
    site = std::make_unique<SServer>(pki.good_cert, pki.good_key, std::vector<std::string>{"-www"},
                                     dir.file("site.log"));
    EXPECT_GT(site->port(), 0) << site->log();
    velkin::testing::vless::ServerConfig cfg;
    cfg.security = velkin::testing::vless::Security::Reality;
    cfg.id = kUserId;
    auto [priv, pub] = velkin::testing::vless::Server::NewRealityKeys();
    cfg.privateKey = priv;
    publicKey = pub;
    cfg.shortIds = {"", "0123abcd"};
    cfg.serverNames = {kRealityName};
    cfg.target = base::Sprintf("127.0.0.1:%d", site->port());
    tune(cfg);
    auto s = velkin::testing::vless::Server::Start(cfg);
    EXPECT_TRUE(s.ok()) << base::Text(s.error());
    if (s.ok()) server = std::move(*s);
  }
  RealityRig() : RealityRig([](auto&) {}) {}
  const velkin::testing::vless::Counters& counters() const { return server->counters(); }
};

// A "vless" outbound object with security "reality".
inline std::string RealityOutbound(const std::string& tag, int port, const std::string& publicKey,
                                   const std::string& shortId = "", const std::string& fingerprint = "chrome",
                                   const std::string& flow = "", const std::string& extra = "") {
  return base::Sprintf(R"({"tag":"%s","protocol":"vless","settings":{"address":"127.0.0.1","port":%d,"id":"%s",
      "flow":"%s","encryption":"none"},"streamSettings":{"network":"raw","security":"reality",
      "realitySettings":{"serverName":"%s","fingerprint":"%s","publicKey":"%s","shortId":"%s"%s}}})",
                       tag, port, kUserId, flow, kRealityName, fingerprint, publicKey, shortId, extra);
}

// A core with a SOCKS inbound "in" and these outbounds (the first is the default).
inline std::unique_ptr<Instance> CoreWith(const std::string& outbounds, int connIdle = 20) {
  return startCore(base::Sprintf(R"({"inbounds":[{"tag":"in","protocol":"socks","port":0,"settings":{"udp":true}}],
    "outbounds":[%s],"stats":{},"policy":{"levels":{"0":{"handshake":3,"connIdle":%d,"uplinkOnly":1,"downlinkOnly":1}},
      "system":{"statsOutboundUplink":true,"statsOutboundDownlink":true}}})",
                                 outbounds, connIdle));
}

// Sends n bytes of a pattern through fd to an echo and reads them back.
inline bool Echoes(int fd, size_t n) {
  std::string out(n, 0);
  for (size_t i = 0; i < n; i++) out[i] = char(i * 131 + (i >> 9));
  std::thread w([&] { WriteAll(fd, out); });
  std::string in(n, 0);
  bool ok = ReadExact(fd, in.data(), n);
  w.join();
  return ok && in == out;
}

}  // namespace velkin::proxy::testing
