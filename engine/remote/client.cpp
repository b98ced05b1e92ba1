#include "engine/remote/client.h"

#include "base/format.h"
#include "engine/core/start_error.h"

namespace velkin::remote {

namespace {

// Replies are the daemon's own; the bound only guards against a runaway peer.
constexpr size_t kMaxReplyLine = 64 << 20;

const char* kLost = "connection to helper lost";

// The daemon's codes reach the service as the local engine's do.
base::Err startError(base::Err e) {
  if (const auto* h = base::As<HostError>(e)) return core::NewStartError(h->Code(), base::New(h->Msg()));
  return e;
}

bool unavailable(const base::Err& e) {
  const auto* h = base::As<HostError>(e);
  return h && h->Code() == core::kCodeHelperUnavailable;
}

// Whether the status shows the tunnel of `profile`: one row per server, in order.
bool runsProfile(const core::Status& st, const sub::Profile& p) {
  if (st.Servers.size() != p.Servers.size()) return false;
  for (size_t i = 0; i < p.Servers.size(); ++i) {
    if (st.Servers[i].ID != p.Servers[i].ID) return false;
  }
  return true;
}

}  // namespace

Client::Client(ConnectFunc connect, std::shared_ptr<logbuf::Buffer> log, ClientLimits limits)
    : connect_(std::move(connect)), log_(std::move(log)), limits_(limits) {}

std::shared_ptr<Client> Client::ForSocket(std::string path, std::shared_ptr<logbuf::Buffer> log) {
  return std::make_shared<Client>([path](const net::Ctx& ctx) { return DialUnix(ctx, path); }, std::move(log));
}

base::Result<response> Client::exchange(Clock::duration limit, const request& req, bool* unanswered) {
  const std::string line = base::Dump(toJson(req));
  std::lock_guard lock(mu_);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!conn_) {
      auto c = connect_(net::WithTimeout(net::Background(), limits_.connect));
      if (!c.ok()) return NewHostError(core::kCodeHelperUnavailable, base::Text(c.error()));
      conn_ = std::move(*c);
    }
    conn_->SetDeadline(Clock::now() + limit);
    // A request that could not be written did not reach the daemon (a broken
    // connection, or a daemon restarted since): send it again on a new one.
    if (conn_->WriteLine(line)) {
      conn_.reset();
      continue;
    }
    auto reply = conn_->ReadLine(kMaxReplyLine);
    if (!reply.ok()) {
      conn_.reset();
      if (unanswered) *unanswered = true;
      return NewHostError(core::kCodeHelperUnavailable, base::Sprintf("%s (%v)", kLost, reply.error()));
    }
    response r;
    if (base::Err e = base::DecodeText(*reply, r)) return e;
    if (!r.OK) return NewHostError(r.Code, r.Error);
    return r;
  }
  return NewHostError(core::kCodeHelperUnavailable, kLost);
}

base::Result<int> Client::Hello() {
  request req;
  req.Method = kMethodHello;
  auto r = exchange(limits_.hello, req);
  if (!r.ok()) return r.error();
  return r->Version;
}

net::Task<base::Result<net::StreamPtr>> Client::Dial(net::Ctx, std::string, std::string) {
  co_return base::Result<net::StreamPtr>(base::New("dial through helper not supported"));
}

base::Err Client::Start(sub::ProfilePtr profile, core::Config cfg) {
  request req;
  req.Method = kMethodStart;
  req.Profile = profile;
  req.Config = std::move(cfg);
  bool unanswered = false;
  auto r = exchange(limits_.start, req, &unanswered);
  if (!r.ok() && unanswered) return confirmStart(profile);
  (void)Status();
  return r.ok() ? nullptr : startError(r.error());
}

base::Err Client::confirmStart(const sub::ProfilePtr& profile) {
  // The daemon takes one request at a time, so this answers once the start has
  // ended there (or at once when it never arrived).
  auto r = refresh(limits_.start);
  if (!r.ok()) return startError(r.error());
  const core::Status st = r->Status.value_or(core::Status{});
  if (r->Running) {
    if (profile && runsProfile(st, *profile)) return nullptr;
    return core::NewStartError(core::kCodeStart, base::New("already running"));
  }
  if (!st.Error.empty()) return core::NewStartError(st.Error, base::New(st.ErrorText));
  return core::NewStartError(core::kCodeHelperUnavailable, base::New(kLost));
}

base::Err Client::Stop() {
  request req;
  req.Method = kMethodStop;
  auto r = exchange(limits_.stop, req);
  if (!r.ok() && unavailable(r.error())) return nullptr;
  (void)Status();
  return r.ok() ? nullptr : r.error();
}

base::Err Client::Reload(sub::ProfilePtr profile) {
  request req;
  req.Method = kMethodReload;
  req.Profile = std::move(profile);
  auto r = exchange(limits_.start, req);
  return r.ok() ? nullptr : startError(r.error());
}

void Client::Select(const std::string& serverId, const std::string& location) {
  request req;
  req.Method = kMethodSelect;
  req.ID = serverId;
  req.Loc = location;
  (void)exchange(limits_.status, req);
}

void Client::TestNow() {
  request req;
  req.Method = kMethodTestNow;
  (void)exchange(limits_.status, req);
}

base::Result<response> Client::refresh(Clock::duration limit) {
  request req;
  req.Method = kMethodStatus;
  {
    std::lock_guard lock(mu_);
    req.Since = seq_;
  }
  auto r = exchange(limit, req);
  if (!r.ok()) return r;
  std::lock_guard lock(mu_);
  // A status exchange that ran meanwhile has taken these lines already.
  if (seq_ == req.Since && log_) {
    for (const logbuf::Line& l : r->Lines) log_->Add(l.Level, l.Src, l.Msg);
  }
  seq_ = r->Seq;
  running_ = r->Running;
  if (r->Status) last_ = *r->Status;
  return r;
}

core::Status Client::Status() {
  auto r = refresh(limits_.status);
  std::lock_guard lock(mu_);
  if (r.ok()) return last_;
  core::Status st{.State = core::kStateDisconnected};
  if (running_) {
    st.State = core::kStateNoRoute;
    st.Error = core::kCodeHelperUnavailable;
    if (const auto* h = base::As<HostError>(r.error())) st.ErrorText = h->Msg();
  }
  return st;
}

bool Client::Running() {
  (void)Status();
  std::lock_guard lock(mu_);
  return running_;
}

}  // namespace velkin::remote
