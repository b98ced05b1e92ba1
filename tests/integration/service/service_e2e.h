// The fixture of the library's end-to-end tests: libvelkin opened by path as the
// app opens it, a provider from the end-to-end rig (Hysteria2 test servers in
// network namespaces, a web site, a subscription), and curl through the local
// ports.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "testing/e2erig/library.h"
#include "testing/e2erig/rig.h"
#include "testing/testkit/eventually.h"
#include "testing/testkit/tempdir.h"

namespace velkin::e2e {

using namespace std::chrono_literals;
using base::Json;

struct CurlResult {
  int status = -1;   // curl's exit status
  std::string body;  // what it printed
};
// curl through a proxy ("socks5h://127.0.0.1:P" or "http://127.0.0.1:P"), at most `within`.
CurlResult Curl(const std::string& proxy, const std::string& url, std::chrono::seconds within = 15s,
                const std::string& extra = "");

class ServiceE2E : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the provider; false (with why_) when this machine cannot host it.
  bool startRig(std::vector<Hy2Spec> servers = ThreeServers());
  // "init" on the test's state folder with the rig's probe URL, the rig's client
  // settings with `patch` merged in, and the rig's subscription link added.
  void signIn(const Json& patch = Json::object());
  // "connect" and then "connected" within `within`.
  void connectAndWait(std::chrono::seconds within = 20s);

  Json call(const std::string& method, const Json& args = Json::object()) { return lib_->Call(method, args); }
  Json status() { return lib_->Result("snapshot")["status"]; }
  // Waits until `pred(status)` holds; the last status seen.
  template <class Pred>
  Json awaitStatus(Pred&& pred, std::chrono::milliseconds within);
  Json awaitState(const std::string& state, std::chrono::milliseconds within = 20s) {
    return awaitStatus([&](const Json& st) { return st.value("state", "") == state; }, within);
  }
  // Whether a log line holds `text`.
  bool logged(const std::string& text);
  // The ID of the profile server named `name`.
  std::string idOf(const std::string& name);

  std::string socks() const { return "socks5h://127.0.0.1:" + std::to_string(port_); }
  std::string http() const { return "http://127.0.0.1:" + std::to_string(port_ + 1); }
  std::string stateDir() const { return tmp_.file("state"); }

  testkit::TempDir tmp_{"velkin-e2e"};
  std::unique_ptr<Library> lib_;
  std::unique_ptr<Rig> rig_;
  std::string why_;
  int port_ = 0;
};

template <class Pred>
Json ServiceE2E::awaitStatus(Pred&& pred, std::chrono::milliseconds within) {
  Json st;
  (void)testkit::Eventually(
      [&] {
        st = status();
        return pred(st);
      },
      within);
  return st;
}

}  // namespace velkin::e2e
