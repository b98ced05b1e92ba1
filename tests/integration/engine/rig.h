// The engine with real peers: Hysteria2 test servers, a web site that also
// answers the probes with 204, curl through the local ports, and a clock the
// test moves by hand so the monitor's rounds come when the test asks.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/process.h"
#include "engine/core/engine.h"
#include "engine/core/manual_clock.h"
#include "engine/sub/profile.h"
#include "testing/hy2server/server.h"
#include "testing/testkit/web_site.h"

namespace velkin::enginetest {

using namespace std::chrono_literals;

// A Hysteria2 server record for `srv`, pinned to its certificate.
sub::Server Hy2Record(const testing::Hy2Server& srv, std::string id, std::string name, std::string location,
                      std::string auth = "secret");

// The settings of these tests: local ports at `port` and `port` + 1, everything
// proxied (the test peers are on private addresses), no interface binding.
core::Config TestConfig(int port, const std::string& probeUrl);

sub::ProfilePtr ProfileOf(std::vector<sub::Server> servers);

// curl through a proxy URL ("socks5h://127.0.0.1:P", "http://127.0.0.1:P").
base::ProcessResult Curl(const std::string& proxy, const std::string& url, std::vector<std::string> extra = {});

// Waits (real time) until the engine's state is `state`; the last state seen.
std::string AwaitState(core::Engine& e, const std::string& state, std::chrono::milliseconds within = 15s);

class Rig {
 public:
  Rig();
  // A server on 127.0.0.1 (or `ip`) accepting the password "secret".
  testing::Hy2Server& AddServer(testing::Hy2ServerOptions opts = {});
  core::Engine& Engine() { return *engine_; }
  core::ManualClock& Clock() { return *clock_; }
  testkit::WebSite& Site() { return *site_; }
  std::string ProbeURL() const { return site_->url("/generate_204"); }
  // Moves the clock to the monitor's next round and waits until it has run and
  // the monitor waits again for `next`; false when it did not.
  bool NextRound(std::chrono::seconds next);
  // Ends the engine's run before the peers go.
  ~Rig();

  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
  std::unique_ptr<testkit::WebSite> site_;
  std::vector<std::unique_ptr<testing::Hy2Server>> servers_;
  std::shared_ptr<core::Engine> engine_;
};

}  // namespace velkin::enginetest
