/*
 * Sets up the inputs of an engine test and drives the engine through it. A peer started by
 * AddServer becomes a record through Hy2Record, ProfileOf gathers the records, and both the
 * profile and a TestConfig go to the engine's start. Time runs on two tracks: AwaitState polls in
 * real time, while NextRound moves the manual clock that the engine was built with.
 */
#include "tests/integration/engine/rig.h"

#include "engine/xcfg/settings.h"
#include "testing/testkit/eventually.h"

namespace velkin::enginetest {

sub::Server Hy2Record(const testing::Hy2Server& srv, std::string id, std::string name, std::string location,
                      std::string auth) {
  sub::Server s;
  s.ID = std::move(id);
  s.Name = std::move(name);
  s.Location = std::move(location);
  s.Protocol = "hysteria2";
  s.Host = "127.0.0.1";
  s.Port = srv.Ports().front();
  s.Auth = std::move(auth);
  s.PinSHA256 = srv.PinSHA256();
  return s;
}

core::Config TestConfig(int port, const std::string& probeUrl) {
  core::Config c;
  c.Net = xcfg::DefaultSettings("proxy");
  c.Net.LocalPort = port;
  c.Net.BypassLAN = false;
  c.Net.ChinaDirect = false;
  c.Net.BindInterface = "";
  c.ProbeURL = probeUrl;
  return c;
}

sub::ProfilePtr ProfileOf(std::vector<sub::Server> servers) {
  auto p = std::make_shared<sub::Profile>();
  p->Servers = std::move(servers);
  return p;
}

base::ProcessResult Curl(const std::string& proxy, const std::string& url, std::vector<std::string> extra) {
  base::ProcessOptions o;
  // With -S curl still prints its error despite -s. Its own limit of 10 s lies below the 20 s
  // process timeout, so a stalled transfer normally ends with curl's message.
  o.argv = {"/usr/bin/curl", "-s", "-S", "-m", "10", "-x", proxy};
  o.argv.insert(o.argv.end(), extra.begin(), extra.end());
  o.argv.push_back(url);
  o.timeout = 20s;
  auto r = base::RunProcess(o);
  if (!r) {
    // A curl that could not be run yields a result with the reason in err, so a test comparing out
    // can print err like any other failure.
    base::ProcessResult failed;
    failed.err = base::Text(r.error());
    return failed;
  }
  return *r;
}

std::string AwaitState(core::Engine& e, const std::string& state, std::chrono::milliseconds within) {
  return testkit::EventuallyEq([&] { return e.Status().State; }, state, within);
}

Rig::Rig() : site_(testkit::WebSite::Start()) {
  engine_ = core::Engine::New(core::EngineHooks{.clock = clock_});
}

testing::Hy2Server& Rig::AddServer(testing::Hy2ServerOptions opts) {
  auto srv = testing::Hy2Server::Start(std::move(opts));
  if (!srv) throw std::runtime_error("hy2 server: " + base::Text(srv.error()));
  servers_.push_back(std::move(*srv));
  // The vector holds pointers, so this reference stays valid when later calls make it grow.
  return *servers_.back();
}

bool Rig::NextRound(std::chrono::seconds next) {
  auto left = clock_->AwaitAnyWait("monitor", 5000ms);
  // A negative value means that no monitor wait showed up within the 5 s.
  if (left < core::Clock::Duration::zero()) return false;
  clock_->Advance(left);
  return clock_->AwaitWait("monitor", next, 20000ms);
}

Rig::~Rig() {
  // The destructor's body runs before any member is destroyed, so the site and servers still exist
  // here.
  if (engine_) engine_->Stop();
}

}  // namespace velkin::enginetest
