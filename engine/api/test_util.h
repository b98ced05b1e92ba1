// Helpers shared by the service's tests.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "engine/api/service.h"

namespace velkin::api {

// A fresh directory under the system's temporary directory, removed at the end.
class ScopedTempDir {
 public:
  ScopedTempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velkin-api-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~ScopedTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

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
  static void save(Service& s) {
    std::lock_guard lock(s.mu_);
    s.saveLocked();
  }
};

}  // namespace velkin::api
