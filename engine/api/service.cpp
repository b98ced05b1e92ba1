#include "engine/api/service.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "base/files.h"
#include "base/random.h"
#include "engine/api/device_id.h"
#include "engine/sub/fetch.h"
#include "engine/sub/parse.h"

namespace velkin::api {

namespace {

// Largest state files read: "account.json" holds a body of up to the download
// limit as Base64, plus its headers; the others are small records.
constexpr size_t kAccountFileLimit = (sub::kMaxBodyBytes + 2) / 3 * 4 + (1 << 20);
constexpr size_t kSettingsFileLimit = 1 << 20;
constexpr size_t kHWIDFileLimit = 4096;

// An install identifier is kept as stored when it is 16 to 128 printable
// ASCII characters without white space: it travels in the "x-hwid" header,
// which takes nothing else, and in every snapshot.
bool usableHWID(std::string_view id) {
  if (id.size() < 16 || id.size() > 128) return false;
  for (char c : id) {
    if (c <= ' ' || c > '~') return false;
  }
  return true;
}

std::string octal(unsigned mode) {
  std::string out;
  for (int shift = 9; shift >= 0; shift -= 3) out += static_cast<char>('0' + ((mode >> shift) & 7));
  return out;
}

}  // namespace

Service::Service(Options opts, std::shared_ptr<Clock> clock)
    : Service(std::move(opts), std::move(clock), core::Engine::New()) {}

Service::Service(Options opts, std::shared_ptr<Clock> clock, std::shared_ptr<core::Engine> engine)
    : opts_(std::move(opts)),
      clock_(std::move(clock)),
      platformID_(platformDeviceID),
      log_(engine->Log()),
      local_(engine),
      eng_(std::move(engine)) {
  if (!opts_.HelperAddr.empty()) remote_ = remote::Client::ForSocket(opts_.HelperAddr, log_);
}

Service::StoredAccount Service::ReadStoredAccount(const std::string& dir) {
  StoredAccount out;
  (void)base::readJSON(base::JoinPath(dir, kAccountFile), out.acct, kAccountFileLimit);
  if (!out.acct.Body.empty()) {
    auto parsed = sub::ParseBody(out.acct.Body, out.acct.Header);
    if (parsed.ok()) out.profile = std::move(*parsed);
  }
  return out;
}

base::Result<std::shared_ptr<Service>> Service::New(Options opts, std::optional<StoredAccount> stored,
                                                    std::shared_ptr<Clock> clock) {
  if (opts.Dir.empty()) return base::New("state dir required");
  if (opts.Platform.empty()) opts.Platform = "unknown";
  if (base::Err e = base::MakeDirs(opts.Dir, 0700)) return e;
  if (!stored) stored = ReadStoredAccount(opts.Dir);
  std::shared_ptr<Service> s(new Service(std::move(opts), std::move(clock)));
  s->tightenStateDir();
  {
    std::lock_guard lock(s->mu_);
    s->loadLocked(std::move(*stored));
  }
  s->recoverSystemProxy();  // outside mu_: it may run child processes
  s->startRefresher();
  return s;
}

std::string Service::pathOf(const char* name) const { return base::JoinPath(opts_.Dir, name); }

void Service::tightenStateDir() {
  // The folder holds the subscription link, a credential: only its owner may
  // look into it, also when an older install or the user left it open.
  struct stat st {};
  if (::stat(opts_.Dir.c_str(), &st) != 0 || (st.st_mode & 077) == 0) return;
  const unsigned was = st.st_mode & 07777;
  if (::chmod(opts_.Dir.c_str(), 0700) != 0) {
    log_->Addf(logbuf::kError, logbuf::kSrcEngine, "state directory has mode %s and could not be set to 0700: %s",
               octal(was), std::strerror(errno));
    return;
  }
  log_->Addf(logbuf::kWarning, logbuf::kSrcEngine, "state directory had mode %s; set to 0700", octal(was));
}

void Service::loadLocked(StoredAccount stored) {
  // Missing, damaged or wrongly typed files leave the defaults of what they miss.
  settings_ = readSettingsFile();
  acct_ = std::move(stored.acct);
  loadHWIDLocked();
  profile_.reset();
  if (stored.profile) setProfileLocked(std::move(*stored.profile));
  if (!acct_.URL.empty()) log_->SetStandingSecrets({acct_.URL});
}

void Service::setProfileLocked(sub::Profile p) {
  if (p.DroppedServers > 0) {
    log_->Addf(logbuf::kWarning, logbuf::kSrcEngine, "subscription lists %d servers; the first %d are kept, %d dropped",
               p.Servers.size() + p.DroppedServers, p.Servers.size(), p.DroppedServers);
  }
  profile_ = std::make_shared<const sub::Profile>(std::move(p));
}

Settings Service::readSettingsFile() const {
  Settings s = DefaultSettings(opts_.DefaultMode);
  (void)base::readJSON(pathOf(kSettingsFile), s, kSettingsFileLimit);
  return s;
}

account Service::readAccountFile() const {
  account a;
  (void)base::readJSON(pathOf(kAccountFile), a, kAccountFileLimit);
  return a;
}

void Service::loadHWIDLocked() {
  auto stored = base::ReadRegularFile(pathOf(kHWIDFile), kHWIDFileLimit);
  if (stored.ok() && usableHWID(*stored)) {
    hwid_ = std::move(*stored);
    return;
  }
  auto fresh = base::RandomHex(16);
  if (!fresh.ok()) {
    log_->Addf(logbuf::kError, logbuf::kSrcEngine, "install identifier: %v", fresh.error());
    return;
  }
  hwid_ = std::move(*fresh);
  // A missing file is a fresh install; anything else in its place is worth a line.
  if (stored.ok() || !base::Is(stored.error(), base::ErrNoFile())) {
    log_->Add(logbuf::kWarning, logbuf::kSrcEngine,
              "install identifier: the stored one is not 16 to 128 printable characters; made a new one");
  }
  (void)base::WriteFileAtomic(pathOf(kHWIDFile), hwid_, 0600);  // the identifier works without the file
}

void Service::saveLocked() {
  if (base::Err e = base::writeJSON(pathOf(kSettingsFile), settings_))
    log_->Addf(logbuf::kError, logbuf::kSrcEngine, "save settings: %v", e);
  if (base::Err e = base::writeJSON(pathOf(kAccountFile), acct_))
    log_->Addf(logbuf::kError, logbuf::kSrcEngine, "save account: %v", e);
}

Service::~Service() { stopRefresher(); }

void Service::Close() {
  stop_.Raise();
  stopRefresher();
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
