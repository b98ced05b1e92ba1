// Helpers shared by the service's tests.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "engine/api/service.h"

namespace velkin::api {

// Reaches the service's private state the way later operations (refresh, sign-in)
// change it.
struct ServiceTestPeer {
  static void setProfile(Service& s, sub::ProfilePtr p) {
    std::lock_guard lock(s.mu_);
    s.profile_ = std::move(p);
  }
  static void setAccount(Service& s, account a) {
    std::lock_guard lock(s.mu_);
    s.acct_ = std::move(a);
  }
  static void setSettings(Service& s, Settings v) {
    std::lock_guard lock(s.mu_);
    s.settings_ = std::move(v);
  }
  static void setTunnel(Service& s, std::shared_ptr<core::Tunnel> t) {
    std::lock_guard lock(s.mu_);
    s.eng_ = std::move(t);
  }
  static void setPlatformID(Service& s, std::function<std::string()> fn) { s.platformID_ = std::move(fn); }
  static void save(Service& s) {
    std::lock_guard lock(s.mu_);
    s.saveLocked();
  }
};

}  // namespace velkin::api
