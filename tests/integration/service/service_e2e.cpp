/*
 * Drives the opened library through JSON calls and checks traffic with curl run in a shell. A test
 * first starts the rig, then signs in, which needs the rig's probe and subscription URLs, and then
 * connects. Failures of the rig or the library to start leave their reason in one shared string.
 */
#include "tests/integration/service/service_e2e.h"

#include "testing/ports/ports.h"
#include "testing/testkit/process.h"

namespace velkin::e2e {

CurlResult Curl(const std::string& proxy, const std::string& url, std::chrono::seconds within,
                const std::string& extra) {
  // The URL is quoted so that the shell leaves "?" alone; `extra` is not, so "-o /dev/null" splits
  // into two arguments.
  testkit::ShellResult r = testkit::RunShell("curl -sS --max-time " + std::to_string(within.count()) + " -x " +
                                             proxy + " " + extra + " '" + url + "'");
  return {r.status, r.out};
}

void ServiceE2E::SetUp() {
  lib_ = Library::Open(VELKIN_LIB_PATH, &why_);
  ASSERT_NE(lib_, nullptr) << why_;
  (void)call("shutdown");
  port_ = testing::PeerPortPair();
}

void ServiceE2E::TearDown() {
  // The tunnel ends before the provider goes.
  (void)call("shutdown");
}

bool ServiceE2E::startRig(std::vector<Hy2Spec> servers) {
  RigOptions o;
  o.servers = std::move(servers);
  o.workDir = tmp_.file("rig");
  rig_ = Rig::Start(std::move(o), &why_);
  return rig_ != nullptr;
}

void ServiceE2E::signIn(const Json& patch) {
  Json init = {{"dir", stateDir()},        {"version", "0.3.1"}, {"platform", "linux"},
               {"osVersion", "12"},        {"defaultMode", "proxy"},
               {"probeUrl", rig_->probeURL()}};
  ASSERT_EQ(lib_->Result("init", init), true);
  Json settings = lib_->Result("snapshot")["settings"];
  settings.merge_patch(ClientSettings());
  settings["net"]["localPort"] = port_;
  // Merged last, so a test's patch wins over the rig's settings and even the port set above.
  settings.merge_patch(patch);
  ASSERT_EQ(call("setSettings", settings), (Json{{"ok", true}}));
  ASSERT_EQ(call("setLink", {{"link", rig_->subscriptionURL()}}), (Json{{"ok", true}}));
}

void ServiceE2E::connectAndWait(std::chrono::seconds within) {
  ASSERT_EQ(call("connect"), (Json{{"ok", true}}));
  Json st = awaitState("connected", within);
  // The wait also returns at its time-out, with the last status seen, so the state is checked
  // again.
  ASSERT_EQ(st["state"], "connected") << st;
}

bool ServiceE2E::logged(const std::string& text) {
  for (const Json& line : lib_->Result("logs", {{"n", 0}})) {
    if (line.value("msg", "").find(text) != std::string::npos) return true;
  }
  return false;
}

std::string ServiceE2E::idOf(const std::string& name) {
  const Json snap = lib_->Result("snapshot");
  for (const Json& row : snap["account"]["servers"]) {
    if (row.value("name", "") == name) return row.value("id", "");
  }
  // An unknown name gives "" rather than a failure.
  return "";
}

}  // namespace velkin::e2e
