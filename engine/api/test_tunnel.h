// A tunnel for the service's tests: says whether it runs, dials as told, reports
// the status error the test sets, and records what it was asked to do.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "engine/core/status.h"
#include "engine/core/tunnel.h"
#include "net/tcp.h"

namespace velkin::api {

class TestTunnel : public core::Tunnel {
 public:
  // How Dial behaves: refuse at once, connect to the asked address (as a tunnel
  // would, only without the server in between), or connect to `redirect` instead.
  enum class DialMode { Fail, Direct, Redirect };

  void setRunning(bool v) { running_ = v; }
  void setDial(DialMode m, std::string redirect = {}) {
    std::lock_guard lock(mu_);
    mode_ = m;
    redirect_ = std::move(redirect);
  }
  void setError(std::string code) {
    std::lock_guard lock(mu_);
    error_ = std::move(code);
  }
  int dials() const { return dials_; }
  int stops() const { return stops_; }
  std::vector<sub::ProfilePtr> reloads() const {
    std::lock_guard lock(mu_);
    return reloads_;
  }

  net::Task<base::Result<net::StreamPtr>> Dial(net::Ctx ctx, std::string, std::string address) override {
    ++dials_;
    DialMode mode;
    std::string target;
    {
      std::lock_guard lock(mu_);
      mode = mode_;
      target = mode_ == DialMode::Redirect ? redirect_ : address;
    }
    if (mode == DialMode::Fail) co_return base::New("not connected");
    auto s = co_await net::DialTcp(ctx, target);
    if (!s) co_return s.error();
    co_return net::StreamPtr(*s);
  }
  base::Err Reload(sub::ProfilePtr profile) override {
    std::lock_guard lock(mu_);
    reloads_.push_back(std::move(profile));
    return nullptr;
  }
  bool Running() override { return running_; }
  void Select(const std::string&, const std::string&) override {}
  base::Err Start(sub::ProfilePtr, core::Config) override {
    running_ = true;
    return nullptr;
  }
  core::Status Status() override {
    core::Status st;
    st.State = running_ ? core::kStateConnected : core::kStateDisconnected;
    std::lock_guard lock(mu_);
    st.Error = error_;
    return st;
  }
  base::Err Stop() override {
    ++stops_;
    running_ = false;
    return nullptr;
  }
  void TestNow() override {}

 private:
  std::atomic<bool> running_{false};
  std::atomic<int> dials_{0}, stops_{0};
  mutable std::mutex mu_;
  DialMode mode_ = DialMode::Direct;
  std::string redirect_;
  std::string error_;
  std::vector<sub::ProfilePtr> reloads_;
};

}  // namespace velkin::api
