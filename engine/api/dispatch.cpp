#include "engine/api/dispatch.h"

#include <chrono>
#include <climits>
#include <functional>
#include <tuple>
#include <mutex>
#include <unordered_map>

#include "base/utf8.h"
#include "engine/api/error.h"
#include "engine/api/json_text.h"
#include "engine/api/snapshot_text.h"
#include "engine/core/start_error.h"
#include "engine/sub/errors.h"
#include "engine/sub/fetch_error.h"
#include "net/context.h"

namespace velkin::api {

using base::Err;
using base::Json;

namespace {

// The limit of every call that receives a context.
constexpr std::chrono::seconds kCallLimit{90};

// How much of a caller's text an error message repeats: an unknown method's
// name, and any message at all (which may quote the argument).
constexpr size_t kMaxEchoedName = 64;
constexpr size_t kMaxMessage = 512;

using Result = std::pair<std::optional<Value>, Err>;

// The service slot and its lock.
// The slot is never destroyed: a process that exits without "shutdown" must not
// run the service's destructor after the run loop and the library's other
// statics are gone (its refresher's thread simply ends with the process).
std::mutex slotMu;
std::shared_ptr<Service>& slot = *new std::shared_ptr<Service>();

// Arguments of the methods (decoded into fresh records).
struct logsArgs {
  int64_t N = 0;
};
Err decodeJson(const Json& j, logsArgs& a) {
  base::ObjectDecoder d(j, "logsArgs");
  d.field("n", a.N);
  return d.error();
}

struct connectArgs {
  int64_t TunFD = 0;
};
Err decodeJson(const Json& j, connectArgs& a) {
  base::ObjectDecoder d(j, "connectArgs");
  d.field("tunFd", a.TunFD);
  return d.error();
}

struct selectArgs {
  std::string ServerID;
  std::string Location;
};
Err decodeJson(const Json& j, selectArgs& a) {
  base::ObjectDecoder d(j, "selectArgs");
  d.field("serverId", a.ServerID).field("location", a.Location);
  return d.error();
}

struct setLinkArgs {
  std::string Link;
};
Err decodeJson(const Json& j, setLinkArgs& a) {
  base::ObjectDecoder d(j, "setLinkArgs");
  d.field("link", a.Link);
  return d.error();
}

struct requestCodeArgs {
  std::string Email;
};
Err decodeJson(const Json& j, requestCodeArgs& a) {
  base::ObjectDecoder d(j, "requestCodeArgs");
  d.field("email", a.Email);
  return d.error();
}

struct verifyCodeArgs {
  std::string Email, Code, DeviceName, DeviceID;
};
Err decodeJson(const Json& j, verifyCodeArgs& a) {
  base::ObjectDecoder d(j, "verifyCodeArgs");
  d.field("email", a.Email).field("code", a.Code).field("deviceName", a.DeviceName).field("deviceId", a.DeviceID);
  return d.error();
}

// Decodes an argument for a method whose malformed argument fails the call.
template <class T>
Err decodeArgs(std::string_view args, T& out) {
  if (Err e = base::DecodeText(args, out)) return NewError(kCodeBadArgs, base::Text(e), e);
  return nullptr;
}

// Decodes an argument for a method that runs with whatever could be read.
template <class T>
void decodeLenient(std::string_view args, T& out) {
  (void)base::DecodeText(args, out);
}

// A method marked limited receives the call's context, which ends kCallLimit
// after the call began (and is cancelled when the method returns); the others
// get a null context.
struct Method {
  bool limited = false;
  std::function<Result(Service&, std::string_view args, const net::Ctx& ctx)> run;
};

using Table = std::unordered_map<std::string_view, Method>;

const Table& methods() {
  static const Table table = [] {
    Table t;
    t["snapshot"] = {false, [](Service& s, std::string_view, const net::Ctx&) -> Result {
                       return {Value::FromText(SnapshotText(s.Snapshot())), nullptr};
                     }};
    t["logs"] = {false, [](Service& s, std::string_view args, const net::Ctx&) -> Result {
                   logsArgs a;
                   decodeLenient(args, a);
                   return {Value::FromText(LinesText(s.Log()->Lines(a.N))), nullptr};
                 }};

    // Tunnel control.
    t["connect"] = {true, [](Service& s, std::string_view args, const net::Ctx& ctx) -> Result {
                      connectArgs a;
                      decodeLenient(args, a);
                      if (a.TunFD > 0 && a.TunFD <= INT_MAX) s.SetTunFD(static_cast<int>(a.TunFD));
                      return {std::nullopt, s.Connect(ctx)};
                    }};
    t["disconnect"] = {false, [](Service& s, std::string_view, const net::Ctx&) -> Result {
                         return {std::nullopt, s.Disconnect()};
                       }};
    t["select"] = {false, [](Service& s, std::string_view args, const net::Ctx&) -> Result {
                     selectArgs a;
                     if (Err e = decodeArgs(args, a)) return {std::nullopt, e};
                     s.Select(a.ServerID, a.Location);
                     return {std::nullopt, nullptr};
                   }};
    t["setSettings"] = {true, [](Service& s, std::string_view args, const net::Ctx& ctx) -> Result {
                          Settings next;  // all zero: absent members do not keep their current values
                          if (Err e = decodeArgs(args, next)) return {std::nullopt, e};
                          return {std::nullopt, s.SetSettings(ctx, std::move(next))};
                        }};
    t["reloadState"] = {true, [](Service& s, std::string_view, const net::Ctx& ctx) -> Result {
                          return {std::nullopt, s.ReloadState(ctx)};
                        }};
    t["testNow"] = {false, [](Service& s, std::string_view, const net::Ctx&) -> Result {
                      s.TestNow();
                      return {std::nullopt, nullptr};
                    }};

    // Account sign-in and links.
    t["setLink"] = {true, [](Service& s, std::string_view args, const net::Ctx& ctx) -> Result {
                      setLinkArgs a;
                      if (Err e = decodeArgs(args, a)) return {std::nullopt, e};
                      return {std::nullopt, s.SetLink(ctx, a.Link)};
                    }};
    t["signOut"] = {false, [](Service& s, std::string_view, const net::Ctx&) -> Result {
                      return {std::nullopt, s.SignOut()};
                    }};
    t["requestCode"] = {true, [](Service& s, std::string_view args, const net::Ctx& ctx) -> Result {
                          requestCodeArgs a;
                          if (Err e = decodeArgs(args, a)) return {std::nullopt, e};
                          return {std::nullopt, s.RequestCode(ctx, a.Email)};
                        }};
    t["verifyCode"] = {true, [](Service& s, std::string_view args, const net::Ctx& ctx) -> Result {
                         verifyCodeArgs a;
                         if (Err e = decodeArgs(args, a)) return {std::nullopt, e};
                         return {std::nullopt, s.VerifyCode(ctx, a.Email, a.Code, a.DeviceName, a.DeviceID)};
                       }};
    t["subscriptionUrl"] = {false, [](Service& s, std::string_view, const net::Ctx&) -> Result {
                              return {Json(s.SubscriptionURL()), nullptr};
                            }};

    // Subscription refresh.
    t["refresh"] = {true, [](Service& s, std::string_view, const net::Ctx& ctx) -> Result {
                      return {std::nullopt, s.Refresh(ctx)};
                    }};

    // Telemetry.

    // Self-update.

    // Helper installation.

    return t;
  }();
  return table;
}

Result initMethod(std::string_view args) {
  Options opts;
  if (Err e = decodeArgs(args, opts)) return {std::nullopt, e};
  {
    std::lock_guard lock(slotMu);
    if (slot) return {Json(true), nullptr};
  }
  // The stored body is parsed before the slot lock is taken, so that calls
  // meanwhile (the app's "snapshot") do not wait for it.
  std::optional<Service::StoredAccount> stored;
  if (!opts.Dir.empty()) stored = Service::ReadStoredAccount(opts.Dir);
  std::lock_guard lock(slotMu);
  if (slot) return {Json(true), nullptr};
  auto svc = Service::New(std::move(opts), std::move(stored));
  if (!svc.ok()) return {std::nullopt, NewError(kCodeInternal, base::Text(svc.error()), svc.error())};
  slot = std::move(*svc);
  return {Json(true), nullptr};
}

Result shutdownMethod() {
  std::shared_ptr<Service> svc;
  {
    std::lock_guard lock(slotMu);
    svc = std::move(slot);
    slot.reset();
  }
  // Calls that already hold the service finish against the closed one.
  if (svc) svc->Close();
  return {std::nullopt, nullptr};
}

}  // namespace

void EnsureStarted() {
  (void)methods();
}

base::Result<std::shared_ptr<Service>> current() {
  std::lock_guard lock(slotMu);
  if (!slot) return NewError(kCodeNotInitialized, "call init first");
  return slot;
}

Result call(std::string_view method, std::string_view args) {
  if (args.empty()) args = "{}";
  if (method == "init") return initMethod(args);
  auto svc = current();
  if (!svc.ok()) return {std::nullopt, svc.error()};
  if (method == "shutdown") return shutdownMethod();

  const Table& table = methods();
  auto it = table.find(method);
  if (it == table.end()) return {std::nullopt, NewError(kCodeUnknownMethod, base::CutText(method, kMaxEchoedName))};
  if (it->second.limited) {
    net::Ctx ctx = net::WithTimeout(net::Background(), kCallLimit);
    Result r = it->second.run(**svc, args, ctx);
    ctx->cancel();  // work the method left behind ends with the call
    return r;
  }
  return it->second.run(**svc, args, nullptr);
}

std::string Code(const Err& err) {
  if (const auto* e = base::As<Error>(err)) return e->Code();
  if (const auto* e = base::As<core::StartError>(err)) return e->Code();
  if (const auto* e = base::As<sub::FetchError>(err)) return e->Code();
  for (const Err& plain : {sub::ErrEmpty, sub::ErrHTML, sub::ErrNoServers}) {
    if (base::Is(err, plain)) return base::Text(plain);
  }
  if (base::Is(err, sub::ErrNotVelkinLink)) return kCodeBadLink;
  return kCodeInternal;
}

std::string Call(std::string_view method, std::string_view args) {
  std::optional<Value> result;
  Err err;
  try {
    std::tie(result, err) = call(method, args);
  } catch (const std::exception& ex) {
    // Nothing may cross the C boundary; a method that threw failed internally.
    result.reset();
    err = NewError(kCodeInternal, ex.what());
  }
  // The envelope's members in their order: "ok", "result" when there is one, "error" on failure.
  std::string out = err ? R"({"ok":false)" : R"({"ok":true)";
  if (result) {
    out += R"(,"result":)";
    result->appendTo(out);
  }
  if (err) {
    out += R"(,"error":)";
    // Messages may quote the caller's input (a JSON decoder's last token, a
    // path); they are for logs and keep their start only.
    if (const auto* e = base::As<Error>(err)) {
      out += base::Dump(toJson(Error(e->Code(), base::CutText(e->Msg(), kMaxMessage))));
    } else {
      out += base::Dump(toJson(Error(Code(err), base::CutText(base::Text(err), kMaxMessage))));
    }
  }
  out += '}';
  return out;
}

}  // namespace velkin::api
