// The fixture of the service's operation tests: a service on a fresh state
// folder whose in-process engine is a FakeTunnel, and a plain-HTTP subscription
// server on loopback that serves "/sub".
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/files.h"
#include "engine/api/error.h"
#include "engine/core/fake_tunnel.h"
#include "engine/api/service.h"
#include "engine/api/test_util.h"
#include "testing/subserver/subserver.h"
#include "testing/testkit/tempdir.h"

namespace velkin::api {

using core::FakeTunnel;

// Three servers in two locations, none on loopback (so not a placeholder).
inline constexpr const char* kThreeServers =
    "hy2://pw1@de1.example.test:443?insecure=1#DE 1 · Germany\n"
    "hy2://pw2@nl1.example.test:443?insecure=1#NL 1 · Netherlands\n"
    "hy2://pw3@de2.example.test:443?insecure=1#DE 2 · Germany\n";
inline constexpr const char* kTwoServers =
    "hy2://pw1@de1.example.test:443?insecure=1#DE 1 · Germany\n"
    "hy2://pw4@nl2.example.test:443?insecure=1#NL 2 · Netherlands\n";
inline constexpr const char* kPlaceholder = "hy2://x@127.0.0.1:1#Subscription expired\n";

// The code of an error, or "" for none.
inline std::string CodeOf(const base::Err& e) {
  if (!e) return "";
  const auto* err = base::As<Error>(e);
  return err ? err->Code() : "(" + base::Text(e) + ")";
}
inline std::string MsgOf(const base::Err& e) {
  const auto* err = base::As<Error>(e);
  return err ? err->Msg() : base::Text(e);
}

class ServiceOps : public ::testing::Test {
 protected:
  void SetUp() override {
    auto srv = testing::SubServer::Start();
    ASSERT_TRUE(srv.ok()) << base::Text(srv.error());
    subs_ = std::move(*srv);
    serve(kThreeServers);
    svc_ = makeService();
    ASSERT_NE(svc_, nullptr);
  }

  Options options() const {
    Options o;
    o.Dir = dir_.path();
    o.GeoDir = "/opt/velkin/geo";
    o.Version = "0.3.1";
    o.Platform = "linux";
    o.OSVersion = "12";
    o.DefaultMode = "proxy";
    o.ProbeURL = "http://10.9.8.7/generate_204";
    return o;
  }
  std::shared_ptr<Service> makeService(Options o, std::shared_ptr<Clock> clock = SystemClock()) {
    auto s = Service::New(std::move(o), std::nullopt, std::move(clock));
    if (!s.ok()) return nullptr;
    ServiceTestPeer::setLocal(**s, local_);
    return *s;
  }
  std::shared_ptr<Service> makeService() { return makeService(options()); }

  std::string link() const { return "http://127.0.0.1:" + std::to_string(subs_->port()) + "/sub"; }
  void serve(std::string body, int status = 200) {
    testing::SubServer::Reply r;
    r.status = status;
    r.body = std::move(body);
    subs_->route("/sub", std::move(r));
  }

  // Signs in with the served subscription (links of other providers allowed).
  void signIn() {
    Settings s = svc_->Snapshot().Settings;
    s.AllowOtherSubs = true;
    ASSERT_EQ(svc_->SetSettings(nullptr, s), nullptr);
    ASSERT_EQ(svc_->SetLink(nullptr, link()), nullptr);
  }
  // Signed in and connected through the fake.
  void connect() {
    signIn();
    ASSERT_EQ(svc_->Connect(nullptr), nullptr);
    ASSERT_TRUE(local_->Running());
  }
  std::string file(const char* name) const {
    auto text = base::ReadFile(dir_.file(name));
    return text.ok() ? *text : "";
  }

  testkit::TempDir dir_;
  std::unique_ptr<testing::SubServer> subs_;
  std::shared_ptr<FakeTunnel> local_ = std::make_shared<FakeTunnel>();
  std::shared_ptr<Service> svc_;
};

}  // namespace velkin::api
