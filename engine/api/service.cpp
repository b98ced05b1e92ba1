#include "engine/api/service.h"

#include <unordered_set>

#include "base/files.h"
#include "base/random.h"
#include "engine/api/device_id.h"
#include "engine/sub/parse.h"

namespace velkin::api {

namespace {

// Identifiers shorter than this are replaced by a new one.
constexpr size_t kMinHWIDBytes = 16;

}  // namespace

Service::Service(Options opts, std::shared_ptr<Clock> clock)
    : Service(std::move(opts), std::move(clock), core::Engine::New()) {}

Service::Service(Options opts, std::shared_ptr<Clock> clock, std::shared_ptr<core::Engine> engine)
    : opts_(std::move(opts)),
      clock_(std::move(clock)),
      platformID_(platformDeviceID),
      log_(engine->Log()),
      local_(engine),
      eng_(std::move(engine)) {}

base::Result<std::shared_ptr<Service>> Service::New(Options opts, std::shared_ptr<Clock> clock) {
  if (opts.Dir.empty()) return base::New("state dir required");
  if (opts.Platform.empty()) opts.Platform = "unknown";
  if (base::Err e = base::MakeDirs(opts.Dir, 0700)) return e;
  std::shared_ptr<Service> s(new Service(std::move(opts), std::move(clock)));
  {
    std::lock_guard lock(s->mu_);
    s->loadLocked();
  }
  s->recoverSystemProxy();  // outside mu_: it may run child processes
  return s;
}

std::string Service::pathOf(const char* name) const { return base::JoinPath(opts_.Dir, name); }

void Service::loadLocked() {
  // Missing, damaged or wrongly typed files leave the defaults of what they miss.
  settings_ = readSettingsFile();
  acct_ = readAccountFile();
  loadHWIDLocked();
  profile_.reset();
  if (!acct_.Body.empty()) {
    auto parsed = sub::ParseBody(acct_.Body, acct_.Header);
    if (parsed.ok()) profile_ = std::make_shared<const sub::Profile>(std::move(*parsed));
  }
  if (!acct_.URL.empty()) log_->SetSecrets({acct_.URL});
}

Settings Service::readSettingsFile() const {
  Settings s = DefaultSettings(opts_.DefaultMode);
  (void)base::readJSON(pathOf(kSettingsFile), s);
  return s;
}

account Service::readAccountFile() const {
  account a;
  (void)base::readJSON(pathOf(kAccountFile), a);
  return a;
}

void Service::loadHWIDLocked() {
  auto stored = base::ReadFile(pathOf(kHWIDFile));
  if (stored.ok() && stored->size() >= kMinHWIDBytes) {
    hwid_ = std::move(*stored);
    return;
  }
  auto fresh = base::RandomHex(16);
  if (!fresh.ok()) {
    log_->Addf(logbuf::kError, logbuf::kSrcEngine, "install identifier: %v", fresh.error());
    return;
  }
  hwid_ = std::move(*fresh);
  (void)base::WriteFileAtomic(pathOf(kHWIDFile), hwid_, 0600);  // the identifier works without the file
}

void Service::saveLocked() {
  if (base::Err e = base::writeJSON(pathOf(kSettingsFile), settings_))
    log_->Addf(logbuf::kError, logbuf::kSrcEngine, "save settings: %v", e);
  if (base::Err e = base::writeJSON(pathOf(kAccountFile), acct_))
    log_->Addf(logbuf::kError, logbuf::kSrcEngine, "save account: %v", e);
}

void Service::Close() {
  stop_.Raise();
  std::shared_ptr<core::Tunnel> eng;
  {
    std::lock_guard lock(mu_);
    eng = eng_;
  }
  (void)eng->Stop();
}

api::Snapshot Service::Snapshot() const {
  std::shared_ptr<core::Tunnel> eng;
  {
    std::lock_guard lock(mu_);
    eng = eng_;
  }
  api::Snapshot snap;
  snap.Status = eng->Status();  // outside mu: the tunnel has its own lock

  std::lock_guard lock(mu_);
  Account& a = snap.Account;
  a.Has = !acct_.URL.empty();
  if (profile_) {
    const sub::Profile& p = *profile_;
    a.Meta = p.Meta;
    a.Placeholder = p.Placeholder;
    a.Kind = p.PlaceholderKind;
    a.ResumesOn = p.ResumesOn;
    a.Messages = p.PlaceholderMessages;
    std::unordered_set<std::string_view> seen;
    for (const auto& srv : p.Servers) {
      if (seen.insert(srv.Location).second) a.Locations.push_back(srv.Location);
    }
    if (snap.Status.Servers.empty()) {
      a.Servers.reserve(p.Servers.size());
      for (const auto& srv : p.Servers) a.Servers.push_back({srv.ID, srv.Name, srv.Location, srv.Protocol, 0});
    }
  }
  if (!snap.Status.Servers.empty()) a.Servers = snap.Status.Servers;
  a.LastSuccess = acct_.LastSuccess;
  a.LastError = acct_.LastError;
  a.Refreshing = refreshing_;
  snap.Settings = settings_;
  snap.HWID = hwid_;
  snap.Update.Check = updCheck_;
  snap.Update.State = updState_;
  return snap;
}

}  // namespace velkin::api
