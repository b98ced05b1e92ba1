/*
 * Turns user actions and timer ticks into engine requests, and keeps the latest snapshot as the
 * state that the derived values read. Actions such as connecting, signing in and writing settings
 * go through _run(), which holds the busy flag, awaits the request, turns an engine error into a
 * message and reads the snapshot again. That refresh also settles a connect attempt, stamps the
 * first sign-in and starts a pending install. init() has to succeed first, since it starts the
 * polling that keeps all this moving. The members have no locks because everything runs on the UI
 * thread.
 */
#include "app/ui/state/controller.h"

#include <algorithm>
#include <cctype>

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QSysInfo>
#include <QThread>
#include <QtDebug>

#include "app/ui/engine/init_args.h"
#include "app/ui/state/copy.h"

namespace velkin::app {

namespace {
constexpr int64_t kSecond = 1000;
constexpr int64_t kAttemptLimit = 60 * kSecond;
constexpr int64_t kCodeCooldown = 60 * kSecond;
// Longer than the cool-down on purpose of use: after one minute a new code may be requested, while
// the earlier one still counts as fresh until ten minutes have passed.
constexpr int64_t kCodeFresh = 10 * 60 * kSecond;
constexpr int64_t kTelemetryAskAfter = 72 * 3600 * kSecond;
constexpr int kDefaultLocalPort = 17890;

// The text form of a member, with an absent (or null) member reading as `absent`.
std::string textOr(const Json& obj, std::string_view key, const std::string& absent) {
  const Json& v = read::member(obj, key);
  return v.is_null() ? absent : textForm(v);
}
}  // namespace

AppController::AppController(FfiEngine engine, std::optional<DeviceIdProvider> deviceIdProvider,
                             std::string helperSource, QObject* parent)
    : QObject(parent),
      engine_(std::move(engine)),
      deviceIdProvider_(std::move(deviceIdProvider)),
      helperSource_(std::move(helperSource)),
      platform_(platformWord()),
      clock_([] { return QDateTime::currentMSecsSinceEpoch(); }),
      log_([](const std::string& line) { qDebug().noquote() << QString::fromStdString(line); }),
      exit_([](int code) { QCoreApplication::exit(code); }) {
  // The timers are only wired here. init() starts the poll and update timers and _startCountdown()
  // the third, so setTiming() has to be called before those to affect them.
  QObject::connect(&pollTimer_, &QTimer::timeout, this, [this] { refreshSnapshot(); });
  QObject::connect(&updateTimer_, &QTimer::timeout, this, [this] { checkForUpdate(); });
  QObject::connect(&countdownTimer_, &QTimer::timeout, this, [this] { tickCountdown(); });
}

AppController::~AppController() {
  // Stopped before the event loop runs below, so that no tick can start a new request while the
  // old ones drain.
  pollTimer_.stop();
  updateTimer_.stop();
  countdownTimer_.stop();
  // Let requests still inside the engine come back before the continuations that use this object go away.
  QElapsedTimer waited;
  waited.start();
  // Replies arrive through the event loop, so it has to be pumped for the count to fall. The
  // 15-second cap limits how long an unanswered request can hold up destruction.
  while (inFlight_ > 0 && waited.elapsed() < 15000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(2);
  }
}

std::string AppController::defaultHelperSource() {
  return QCoreApplication::applicationDirPath().toStdString() + "/velkin-helper";
}

void AppController::debug(const std::string& line) const {
  if (log_) log_(line);
}

void AppController::setUpdateBannerDismissed(bool v) {
  updateBannerDismissed_ = v;
  emit changed();
}

Task<Json> AppController::call(const char* method, Json args) {
  ++inFlight_;
  Task<Json> t = engine_.call(method, args);
  // Waiters run in the order they were added, so the count has already dropped when the caller's
  // coroutine resumes. A task that is already complete runs this at once, which keeps the count
  // balanced.
  t.onDone([this] { --inFlight_; });
  return t;
}

// ---- derived values ----

Snapshot AppController::view() const {
  if (!countdown_) return snapshot_;
  const std::string& state = snapshot_.status().state;
  // While the countdown shows, both the state before the engine reacts and an early success read
  // as "connecting". Other states, such as "no_route", pass through unchanged.
  if (state == "disconnected" || state == "connected") return snapshot_.withState("connecting");
  return snapshot_;
}

bool AppController::fullDevice() const { return textOr(snapshot_.net(), "mode", "") == "tun"; }

std::string AppController::desktopMode() const {
  if (fullDevice()) return "tun";
  return read::_b(snapshot_.settings(), "systemProxy") ? "system" : "local";
}

bool AppController::shareTelemetry() const { return read::_b(snapshot_.settings(), "shareTelemetry"); }

bool AppController::updateRequired() const { return snapshot_.update().required; }

bool AppController::showUpdateBanner() const {
  const UpdateView& u = snapshot_.update();
  // A dismissed banner comes back while the update is busy. A required update never uses the
  // banner.
  return u.available && !u.required && (!updateBannerDismissed_ || u.busy());
}

bool AppController::shouldAskTelemetry() const {
  const Json& ui = snapshot_.ui();
  if (!snapshot_.account().has || read::_b(ui, "telemetryAsked")) return false;
  // Without the stamp that refreshImpl() writes after sign-in there is nothing to count from, so
  // the question is not asked.
  if (!read::member(ui, "signedInAt").is_number()) return false;
  return now() - read::_i(ui, "signedInAt") >= kTelemetryAskAfter;
}

// ---- running actions and refreshing ----

Task<bool> AppController::_run(Action action) {
  busy_ = true;
  message_.reset();
  lastErrorCode_.reset();
  emit changed();
  std::optional<std::string> code;
  std::exception_ptr failure;
  try {
    // A lambda coroutine reads its captures from the closure, and that closure is `action` in this
    // coroutine's frame. It therefore has to stay here until the awaited task is done.
    Task<> running = action();
    co_await running;
  } catch (const EngineError& e) {
    code = e.code();
  } catch (...) {
    // Held back until the busy flag is cleared and listeners are notified, then rethrown into this
    // task. Only an EngineError becomes a message and a false result.
    failure = std::current_exception();
  }
  // Cleared before the refresh, because refreshImpl() emits changed and listeners read the flag at
  // that moment.
  busy_ = false;
  if (code) {
    lastErrorCode_ = *code;
    message_ = errorMessage(*code);
  }
  if (!refreshImpl()) emit changed();  // busy changed even when the snapshot could not be read
  if (failure) std::rethrow_exception(failure);
  co_return !code.has_value();
}

Task<bool> AppController::runOne(std::string method, Json args) {
  // The closure owns copies of the method name and arguments, so c_str() stays valid for as long
  // as the request runs.
  Action action = [this, method, args]() -> Task<> {
    Task<Json> reply = call(method.c_str(), args);
    co_await reply;
  };
  Task<bool> run = _run(std::move(action));
  co_return co_await run;
}

void AppController::refreshSnapshot() { refreshImpl(); }

bool AppController::refreshImpl() {
  try {
    Json result = engine_.callSync("snapshot");
    // A reply of another type leaves the previous snapshot in place.
    if (!result.is_object()) return false;
    snapshot_ = Snapshot(std::move(result));
    if (installPending_ && snapshot_.update().state == "ready") {
      // Cleared before _install(), because later refreshes, including the one at the end of its
      // own _run(), may still see "ready" and would start a second install.
      installPending_ = false;
      _install();
    }
    if (countdown_ && snapshot_.status().state == "no_route") _stopCountdown();
    _watchAttempt();
    if (snapshot_.account().has && read::member(snapshot_.ui(), "signedInAt").is_null() && !signedInStamped_) {
      // Set before the write is sent, because another refresh can read the settings before the
      // stamp is stored and would send it again.
      signedInStamped_ = true;
      _setUi(Json{{"signedInAt", now()}});  // not retried in this run when it fails
    }
    // Emitted last, so listeners see the new snapshot together with the countdown and attempt
    // state derived from it.
    emit changed();
    return true;
  } catch (const std::exception& e) {
    debug(std::string("snapshot: ") + e.what());
    return false;
  }
}

// ---- start-up ----

Task<> AppController::init(Json initObject) {
  Task<Json> reply = call("init", std::move(initObject));
  // A failed init throws out of here, so no timer starts and no connect is tried.
  co_await reply;
  refreshSnapshot();
  pollTimer_.start(timing_.pollMs);
  checkForUpdate();
  updateTimer_.start(timing_.updateCheckMs);
  _reinstallChangedHelper();
  if (!launchConnectDone_) {
    // Set whether or not a connect follows, so the launch decision is taken once per controller.
    launchConnectDone_ = true;
    const AccountInfo& acct = snapshot_.account();
    const Json& onLaunch = read::member(snapshot_.ui(), "connectOnLaunch");
    // A missing or non-boolean setting counts as yes. Even an explicit false still reconnects when
    // wasConnected is true; a placeholder account does not connect at all.
    bool connectOnLaunch = !onLaunch.is_boolean() || onLaunch.get<bool>();
    if (acct.has && !acct.placeholder && (connectOnLaunch || read::_b(snapshot_.ui(), "wasConnected")))
      connect(false);
  }
}

// ---- countdown ----

void AppController::_startCountdown() {
  countdownTimer_.stop();
  countdown_ = 3;
  countdownTimer_.start(timing_.countdownMs);
  emit changed();
}

// Emits nothing itself; the callers notify once their other changes are made.
void AppController::_stopCountdown() {
  countdownTimer_.stop();
  countdown_.reset();
}

void AppController::tickCountdown() {
  // Starting from 3, the ticks give 2, then 1, then no countdown, so it lasts three periods and 0
  // is never stored.
  if (!countdown_ || *countdown_ <= 1) {
    _stopCountdown();
  } else {
    --*countdown_;
  }
  emit changed();
}

// ---- connecting ----

Task<bool> AppController::connect(bool countdown) {
  // The countdown is display only: the connect request below goes out at once and does not wait
  // for it.
  if (countdown) _startCountdown();
  // Set before the request, so the measured time includes it and a poll during the wait can
  // already settle the attempt.
  attemptStartedAt_ = now();
  Action action = [this]() -> Task<> {
    Task<Json> reply = call("connect");
    co_await reply;
    // Reached only when the engine accepted the connect. An engine error in this write also makes
    // the whole action report failure.
    Task<> remember = _setUi(Json{{"wasConnected", true}});
    co_await remember;
  };
  Task<bool> run = _run(std::move(action));
  bool ok = co_await run;
  if (!ok) {
    // Only errors that map to a category are recorded; others drop the attempt silently. After a
    // success the attempt is left to _watchAttempt(), which settles it from the snapshots.
    if (auto category = telemetryFailCategory(lastErrorCode_.value_or(""))) {
      _endAttempt("fail", *category);
    } else {
      attemptStartedAt_.reset();
    }
    if (countdown_) {
      _stopCountdown();
      emit changed();
    }
  }
  co_return ok;
}

Task<bool> AppController::disconnect() {
  // Dropped first, so that a connect the user cancels is not recorded as a failure or a timeout.
  attemptStartedAt_.reset();
  Task<bool> run = _disconnect();
  co_return co_await run;
}

Task<bool> AppController::_disconnect() {
  Action action = [this]() -> Task<> {
    Task<Json> reply = call("disconnect");
    co_await reply;
    Task<> remember = _setUi(Json{{"wasConnected", false}});
    co_await remember;
  };
  Task<bool> run = _run(std::move(action));
  co_return co_await run;
}

Task<> AppController::toggle(bool countdown) {
  // Only a plain "disconnected" state with no countdown connects. Everything else, including
  // "connecting" and "no_route", is treated as a wish to stop.
  if (!countdown_ && snapshot_.status().state == "disconnected") {
    Task<bool> run = connect(countdown);
    co_await run;
    co_return;
  }
  if (countdown_) _stopCountdown();
  Task<bool> run = disconnect();
  co_await run;
}

void AppController::_watchAttempt() {
  if (!attemptStartedAt_) return;
  const EngineStatus& st = snapshot_.status();
  // The state is checked before the time limit, so a connection first seen after 61 seconds still
  // counts as "ok" and not as a timeout.
  if (st.state == "connected") {
    _endAttempt("ok");
  } else if (st.state == "no_route") {
    _endAttempt("fail", st.error == "auth_rejected" ? "auth" : "unreachable");
  } else if (now() - *attemptStartedAt_ >= kAttemptLimit) {
    _endAttempt("fail", "timeout");
  }
}

void AppController::_endAttempt(const std::string& outcome, const std::string& category) {
  std::optional<int64_t> started = attemptStartedAt_;
  // Cleared before the consent check, so an attempt ends once, recorded or not.
  attemptStartedAt_.reset();
  if (!started || !shareTelemetry()) return;
  const EngineStatus& st = snapshot_.status();
  _record(Json{{"serverId", st.serverId},
               {"protocol", st.protocol},
               {"outcome", outcome},
               {"ttcMs", now() - *started},
               {"fail", category}});
}

void AppController::_record(Json record) {
  // Telemetry never reports a failure: the task's error is dropped with it.
  call("telemetryRecord", std::move(record));
}

void AppController::select(const std::string& location, const std::string& serverId) {
  try {
    // Synchronous and outside _run(), so neither the busy flag nor lastErrorCode_ changes; a
    // failure only sets the message.
    engine_.callSync("select", Json{{"serverId", serverId}, {"location", location}});
  } catch (const EngineError& e) {
    message_ = errorMessage(e.code());
  }
  if (!refreshImpl()) emit changed();
}

// ---- settings ----

Task<bool> AppController::updateSettings(std::function<void(Json&)> mutation) {
  // The engine is sent the whole settings object, so the edit starts from a copy of the last
  // snapshot to keep the members it does not touch.
  Json copy = _deepCopy(snapshot_.settings());
  mutation(copy);
  Action action = [this, copy = std::move(copy)]() -> Task<> {
    Task<Json> reply = call("setSettings", copy);
    co_await reply;
  };
  Task<bool> run = _run(std::move(action));
  co_return co_await run;
}

Task<> AppController::_setUi(Json patch) {
  Json copy = _deepCopy(snapshot_.settings());
  Json ui = read::_m(copy, "ui");
  // Merged key by key, so the other ui members survive. This write bypasses _run(): it shows no
  // busy flag or message, and the snapshot reflects it only after a later refresh.
  if (patch.is_object())
    for (const auto& [k, v] : patch.items()) ui[k] = v;
  copy["ui"] = std::move(ui);
  Task<Json> reply = call("setSettings", std::move(copy));
  co_await reply;
}

Task<> AppController::setUi(Json patch) {
  Task<> write = _setUi(std::move(patch));
  co_await write;
  refreshSnapshot();
}

Task<bool> AppController::setDesktopMode(std::string mode) {
  return updateSettings([mode](Json& s) {
    if (!s.is_object()) s = Json::object();
    if (!read::member(s, "net").is_object()) s["net"] = Json::object();
    // Members are looked up again after each insertion: settings keep their order in a vector.
    if (mode == "tun") {
      // systemProxy keeps its value here, since desktopMode() tests for "tun" before looking at
      // it.
      s["net"]["mode"] = "tun";
    } else if (mode == "system") {
      s["net"]["mode"] = "proxy";
      s["systemProxy"] = true;
    } else if (mode == "local") {
      s["net"]["mode"] = "proxy";
      s["systemProxy"] = false;
      // A missing port reads as "0" too, so both cases get the default, while a port already
      // chosen is kept.
      if (textOr(s["net"], "localPort", "0") == "0") s["net"]["localPort"] = kDefaultLocalPort;
    }
  });
}

Task<bool> AppController::setShareTelemetry(bool value, std::string source) {
  Task<bool> update = updateSettings([value](Json& s) {
    if (!s.is_object()) s = Json::object();
    s["shareTelemetry"] = value;
    Json ui = read::_m(s, "ui");
    // Written together with the choice, so either answer stops shouldAskTelemetry() from asking
    // again.
    ui["telemetryAsked"] = true;
    s["ui"] = std::move(ui);
  });
  bool ok = co_await update;
  if (ok) {
    try {
      Json choice = {{"choice", value ? "yes" : "no"}, {"source", source}};
      Task<Json> reply = call("telemetryChoice", std::move(choice));
      co_await reply;
    } catch (...) {
      // The choice is the engine's to deliver; a failure here changes nothing for the user.
    }
  }
  co_return ok;
}

// ---- sign-in ----

std::string AppController::_key(const std::string& email) {
  // Taking unsigned char matters: std::isspace is undefined for negative char values, which
  // non-ASCII bytes can produce.
  auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  auto b = std::find_if_not(email.begin(), email.end(), space);
  auto e = std::find_if_not(email.rbegin(), email.rend(), space).base();
  // For text made only of spaces, b is at the end and e at the beginning, so the test yields an
  // empty key instead of an invalid range. " AB " gives "ab".
  std::string key = b < e ? std::string(b, e) : std::string();
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
  return key;
}

bool AppController::codeFresh(const std::string& email) const {
  auto it = codeSentAt_.find(_key(email));
  return it != codeSentAt_.end() && now() - it->second < kCodeFresh;
}

int64_t AppController::codeCooldownLeft(const std::string& email) const {
  auto it = codeSentAt_.find(_key(email));
  if (it == codeSentAt_.end()) return 0;
  int64_t rest = kCodeCooldown - (now() - it->second);
  if (rest <= 0) return 0;
  // Rounded up to whole seconds, so 1 ms left shows as 1 and 59001 ms as 60; 0 is returned only
  // when a request is allowed.
  return (rest + kSecond - 1) / kSecond;
}

Task<bool> AppController::requestCode(std::string email) {
  if (codeCooldownLeft(email) > 0) {
    message_ = errorMessage("too_soon");
    emit changed();
    co_return false;
  }
  Json args = {{"email", email}};
  Task<bool> run = runOne("requestCode", std::move(args));
  bool ok = co_await run;
  // An engine reply of "too_soon" starts the local cool-down as well, which covers a restart,
  // since these times are held in memory only. After other failures the user can retry at once.
  if (ok || lastErrorCode_ == "too_soon") codeSentAt_[_key(email)] = now();
  co_return ok;
}

Task<bool> AppController::verifyCode(std::string email, std::string code) {
  Action action = [this, email, code]() -> Task<> {
    std::string deviceId;
    // Both the optional and the function inside it may be empty; calling an empty std::function
    // would throw.
    if (deviceIdProvider_ && *deviceIdProvider_) {
      try {
        Task<std::optional<std::string>> pending = (*deviceIdProvider_)();
        std::optional<std::string> id = co_await pending;
        if (id) deviceId = *id;
      } catch (...) {
        deviceId.clear();  // no id is better than no sign-in
      }
    }
    Json args = {{"email", email},
                 {"code", code},
                 {"deviceName", QSysInfo::machineHostName().toStdString()},
                 {"deviceId", deviceId}};
    Task<Json> reply = call("verifyCode", std::move(args));
    co_await reply;
  };
  Task<bool> run = _run(std::move(action));
  co_return co_await run;
}

Task<bool> AppController::signOut() { return runOne("signOut"); }
Task<bool> AppController::refresh() { return runOne("refresh"); }
Task<bool> AppController::setLink(std::string link) { return runOne("setLink", Json{{"link", std::move(link)}}); }

// ---- engine queries ----

void AppController::testNow() { engine_.callSync("testNow"); }

std::vector<Json> AppController::logs() {
  Json result = engine_.callSync("logs", Json{{"n", 1000}});
  std::vector<Json> lines;
  if (!result.is_array()) return lines;
  for (const auto& line : result) {
    // One malformed line fails the whole query, whereas a reply that is not a list reads as no
    // lines.
    if (!line.is_object()) throw EngineFailure("a log line is not an object");
    lines.push_back(line);
  }
  return lines;
}

std::string AppController::subscriptionUrl() {
  Json result = engine_.callSync("subscriptionUrl");
  return result.is_null() ? std::string() : textForm(result);
}

// ---- helper ----

Task<bool> AppController::installHelper(std::string source) {
  return runOne("installHelper", Json{{"source", std::move(source)}});
}
Task<bool> AppController::uninstallHelper() { return runOne("uninstallHelper"); }

Task<std::string> AppController::helperStatus() {
  std::string status = "none";
  try {
    Task<Json> reply = call("helperStatus");
    Json r = co_await reply;
    status = textForm(r);
  } catch (...) {
    // A failed query is indistinguishable from a "none" reply for the caller.
    status = "none";
  }
  co_return status;
}

Task<> AppController::_reinstallChangedHelper() {
  if (!fullDevice()) co_return;
  bool changed = false;
  try {
    Json args = {{"source", helperSource_}};
    Task<Json> reply = call("helperChanged", std::move(args));
    Json r = co_await reply;
    // Anything but a plain true counts as unchanged, so an unexpected reply does not trigger an
    // install.
    changed = r.is_boolean() && r.get<bool>();
  } catch (const EngineError&) {
    changed = false;
  }
  if (changed) {
    Task<bool> install = installHelper(helperSource_);
    co_await install;
  }
}

// ---- updates ----

Task<> AppController::checkForUpdate() {
  std::optional<std::string> code;
  try {
    Task<Json> reply = call("checkUpdate");
    co_await reply;
  } catch (const EngineError& e) {
    code = e.code();
  }
  // A failed check goes to the debug log and not to the user's message, because it also runs
  // unasked on a timer. The snapshot is refreshed either way.
  if (code) debug("update check: " + *code);
  refreshSnapshot();
}

Task<bool> AppController::startUpdate() {
  Action action = [this]() -> Task<> {
    // A required update disconnects first; if that fails, the action ends here and no install
    // becomes pending.
    if (snapshot_.update().required) {
      Task<Json> stop = call("disconnect");
      co_await stop;
    }
    // Set before the request, so a refresh that sees "ready" while the reply is still awaited
    // starts the install.
    installPending_ = true;
    Task<Json> reply = call("startUpdate");
    co_await reply;
  };
  Task<bool> run = _run(std::move(action));
  co_return co_await run;
}

Task<> AppController::_install() {
  Task<bool> run = runOne("installUpdate");
  bool ok = co_await run;
  // After a failed install the app keeps running with the error message set by _run().
  if (!ok) co_return;
  Task<> quit = shutdown();
  co_await quit;
  exit_(0);
}

// ---- quitting ----

Task<> AppController::shutdown() {
  // Stopped before the disconnect, so no further poll is triggered while its reply is awaited.
  pollTimer_.stop();
  try {
    Task<Json> reply = call("disconnect");
    co_await reply;
  } catch (...) {
    // Quitting goes on whatever the engine says.
  }
}

}  // namespace velkin::app
