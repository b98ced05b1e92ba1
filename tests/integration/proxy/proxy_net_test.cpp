// The HTTP client of net/ dialling through outbounds of the core, as probes do.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/format.h"
#include "net/context.h"
#include "net/http.h"
#include "net/run.h"
#include "proxy/net_dial.h"
#include "tests/integration/proxy/peers.h"

namespace velkin::proxy {
namespace {

using namespace velkin::proxy::testing;

// Fetches one small file from a local Python server with the same GET under three outbound tags:
// one that connects, one that refuses and one that is not configured.
TEST(ProxyNet, HttpClientThroughAnOutbound) {
  TempDir dir;
  dir.write("probe", "ok");
  int webPort = PeerPort();
  Child web({"python3", "-m", "http.server", "--bind", "127.0.0.1", std::to_string(webPort), "--directory", dir.path()});
  ASSERT_TRUE(WaitForPort(webPort));
  // The stats and policy sections are there for the downlink counter read further down.
  auto core = Instance::Create(R"({"outbounds":[{"tag":"direct","protocol":"freedom"},
      {"tag":"block","protocol":"blackhole"}],"stats":{},
      "policy":{"system":{"statsOutboundUplink":true,"statsOutboundDownlink":true}}})");
  ASSERT_TRUE(core.ok()) << base::Text(core.error());
  ASSERT_EQ((*core)->start(), nullptr);
  // Any status but 200 becomes an error, so ok() on the result also vouches for the status.
  auto get = [&](const std::string& tag) -> base::Result<std::string> {
    net::ClientOptions opts;
    opts.dial = DialThrough(**core, tag);
    net::Request req;
    req.url = base::Sprintf("http://localhost:%d/probe", webPort);
    auto ctx = net::WithTimeout(net::Background(), std::chrono::seconds(5));
    // Passed as parameters, the values are held in the coroutine frame; captures would stay in the
    // closure object.
    return net::RunSync(ctx, [](net::Ctx c, net::Request r, net::ClientOptions o) -> net::Task<base::Result<std::string>> {
      auto resp = co_await net::Do(c, std::move(r), std::move(o));
      if (!resp) co_return resp.error();
      if (resp->status != 200) co_return base::Errorf("status %d", resp->status);
      co_return co_await resp->body->ReadUpTo(1024);
    }(ctx, req, opts));
  };
  auto body = get("direct");
  ASSERT_TRUE(body.ok()) << base::Text(body.error());
  EXPECT_EQ(*body, "ok");
  // Polls, since the count may trail the body. Above 2 means more than the two bytes of "ok", as
  // response headers pass too.
  Eventually([&] { return downlinkOf(**core, "direct")() > 2u; });
  EXPECT_GT(downlinkOf(**core, "direct")(), 2u);
  auto refused = get("block");
  ASSERT_FALSE(refused.ok());
  // The text tells a refusal from a timeout.
  EXPECT_NE(base::Text(refused.error()).find("blocked"), std::string::npos) << base::Text(refused.error());
  EXPECT_FALSE(get("missing").ok());
}

}  // namespace
}  // namespace velkin::proxy
