// The daemon's method table.
#include "engine/core/start_error.h"
#include "engine/remote/serve.h"

namespace velkin::remote {

namespace {

// Lines above this size are decoded one at a time.
constexpr size_t kLargeLine = 64 << 10;

response ok() {
  response r;
  r.OK = true;
  return r;
}

// A null error gives the plain ok reply, so the results of Start, Stop and Reload can be passed in
// as they come.
response failed(const base::Err& e) {
  if (!e) return ok();
  return failure(CodeOf(e), base::Text(e));
}

}  // namespace

// A StartError inside a wrapping error still supplies its code, while the text stays that of the
// outer error. An error without one gets kCodeStart.
std::string CodeOf(const base::Err& e) {
  if (const auto* se = base::As<core::StartError>(e)) return se->Code();
  return core::kCodeStart;
}

Handler::Handler(core::Tunnel& tunnel, std::shared_ptr<logbuf::Buffer> log, Policy policy)
    : tunnel_(tunnel), log_(std::move(log)), policy_(std::move(policy)) {}

response Handler::handleLine(const std::string& line) {
  request req;
  base::Err e;
  // A line of exactly 65536 bytes is decoded without the lock, one of 65537 takes it. The lock
  // ends with this block, before handle waits for mu_, so a slow start does not keep decodeMu_
  // taken.
  if (line.size() > kLargeLine) {
    std::lock_guard lock(decodeMu_);
    e = base::DecodeText(line, req);
  } else {
    e = base::DecodeText(line, req);
  }
  if (e) return failure(kCodeBadRequest, base::Text(e));
  return handle(req);
}

response Handler::handle(const request& req) {
  std::lock_guard lock(mu_);
  const std::string& m = req.Method;
  if (m == kMethodHello) {
    response r = ok();
    r.Version = kProtocolVersion;
    return r;
  }
  if (m == kMethodStart) {
    if (!req.Profile || !req.Config) return failure(kCodeBadRequest, "profile and config required");
    // The request is const and the policy may edit what it gets, so both work on a copy that then
    // moves into the tunnel.
    core::Config cfg = *req.Config;
    if (policy_) {
      if (base::Err e = policy_(cfg)) return failure(kCodeBadRequest, base::Text(e));
    }
    return failed(tunnel_.Start(req.Profile, std::move(cfg)));
  }
  if (m == kMethodStop) return failed(tunnel_.Stop());
  if (m == kMethodReload) {
    if (!req.Profile) return failure(kCodeBadRequest, "profile required");
    return failed(tunnel_.Reload(req.Profile));
  }
  if (m == kMethodSelect) {
    tunnel_.Select(req.ID, req.Loc);
    return ok();
  }
  if (m == kMethodStatus) {
    response r = ok();
    r.Status = tunnel_.Status();
    // Without a log buffer the reply keeps its default Lines and Seq.
    if (log_) std::tie(r.Lines, r.Seq) = log_->Since(req.Since);
    r.Running = tunnel_.Running();
    return r;
  }
  if (m == kMethodTestNow) {
    tunnel_.TestNow();
    return ok();
  }
  return failure(kCodeBadRequest, "unknown method " + m);
}

}  // namespace velkin::remote
