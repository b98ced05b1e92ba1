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
  static void setPlatformID(Service& s, std::function<std::string()> fn) { s.platformID_ = std::move(fn); }
  static void save(Service& s) {
    std::lock_guard lock(s.mu_);
    s.saveLocked();
  }
  // Puts a test double in place of the in-process engine (and as the tunnel in use).
  static void setLocal(Service& s, std::shared_ptr<core::Tunnel> t) {
    std::lock_guard lock(s.mu_);
    s.local_ = t;
    s.eng_ = std::move(t);
  }
  static std::shared_ptr<core::Tunnel> remote(Service& s) {
    std::lock_guard lock(s.mu_);
    return s.remote_;
  }
  static std::shared_ptr<core::Tunnel> inUse(Service& s) {
    std::lock_guard lock(s.mu_);
    return s.eng_;
  }
  static account acct(Service& s) {
    std::lock_guard lock(s.mu_);
    return s.acct_;
  }
  static sub::ProfilePtr profile(Service& s) {
    std::lock_guard lock(s.mu_);
    return s.profile_;
  }
  static bool due(Service& s, int64_t nowMs) {
    std::lock_guard lock(s.mu_);
    return s.dueLocked(nowMs);
  }
};

}  // namespace velkin::api
