// A test double of a tunnel: it records every operation, runs after a Start that
// succeeds, fails its Start or Reload as told, and dials as told.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/start_error.h"
#include "engine/core/tunnel.h"
#include "net/tcp.h"

namespace velkin::core {

class FakeTunnel : public Tunnel {
 public:
  struct Started {
    sub::ProfilePtr profile;
    core::Config cfg;
  };

  // How Dial answers: fail ("fake tunnel: no route"), connect to the address asked
  // (as a tunnel does, without a server in between), or to `redirect` instead.
  enum class DialMode { Fail, Direct, Redirect };

  // What the next calls answer.
  void setDial(DialMode mode, std::string redirect = {}) {
    std::lock_guard lock(mu_);
    dialMode_ = mode;
    redirect_ = std::move(redirect);
  }
  void failStart(base::Err e) { set(startErr_, std::move(e)); }
  void failReload(base::Err e) { set(reloadErr_, std::move(e)); }
  void setStatus(core::Status st) {
    std::lock_guard lock(mu_);
    status_ = std::move(st);
  }

  // What was asked.
  std::vector<Started> starts() const { return get(starts_); }
  // Stops of a running tunnel (a Stop of a stopped one changes nothing).
  int stops() const { return get(stops_); }
  std::vector<sub::ProfilePtr> reloads() const { return get(reloads_); }
  std::vector<std::pair<std::string, std::string>> selects() const { return get(selects_); }
  int testNows() const { return get(testNows_); }
  int dials() const { return get(dials_); }
  // Every operation that changes the tunnel (Start, a Stop that stopped it, Reload, Select).
  int changes() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(starts_.size() + reloads_.size() + selects_.size()) + stops_;
  }

  net::Task<base::Result<net::StreamPtr>> Dial(net::Ctx ctx, std::string, std::string address) override {
    DialMode mode;
    {
      std::lock_guard lock(mu_);
      ++dials_;
      mode = dialMode_;
      if (mode == DialMode::Redirect) address = redirect_;
    }
    if (mode == DialMode::Fail) co_return base::Result<net::StreamPtr>(base::New("fake tunnel: no route"));
    auto conn = co_await net::DialTcp(ctx, address);
    if (!conn) co_return conn.error();
    co_return net::StreamPtr(*conn);
  }
  base::Err Reload(sub::ProfilePtr profile) override {
    std::lock_guard lock(mu_);
    reloads_.push_back(std::move(profile));
    return reloadErr_;
  }
  bool Running() override { return get(running_); }
  void Select(const std::string& serverId, const std::string& location) override {
    std::lock_guard lock(mu_);
    selects_.emplace_back(serverId, location);
  }
  base::Err Start(sub::ProfilePtr profile, core::Config cfg) override {
    std::lock_guard lock(mu_);
    if (running_) return base::New("already running");
    starts_.push_back({std::move(profile), std::move(cfg)});
    running_ = startErr_ == nullptr;
    return startErr_;
  }
  core::Status Status() override { return get(status_); }
  base::Err Stop() override {
    std::lock_guard lock(mu_);
    stops_ += running_;
    running_ = false;
    return nullptr;
  }
  void TestNow() override {
    std::lock_guard lock(mu_);
    ++testNows_;
  }

 private:
  template <class T>
  T get(const T& field) const {
    std::lock_guard lock(mu_);
    return field;
  }
  template <class T>
  void set(T& field, T value) {
    std::lock_guard lock(mu_);
    field = std::move(value);
  }

  mutable std::mutex mu_;
  base::Err startErr_, reloadErr_;
  core::Status status_{.State = core::kStateDisconnected};
  bool running_ = false;
  std::vector<Started> starts_;
  std::vector<sub::ProfilePtr> reloads_;
  std::vector<std::pair<std::string, std::string>> selects_;
  int stops_ = 0, testNows_ = 0, dials_ = 0;
  DialMode dialMode_ = DialMode::Fail;
  std::string redirect_;
};

}  // namespace velkin::core
