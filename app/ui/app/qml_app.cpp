/*
 * Turns the controller's typed state into one QVariantMap for QML, and QML's arguments back into
 * JSON and std::string for the controller. The constructor and each AppController::changed signal
 * run rebuild, which replaces v_ whole before it emits changed. Most writes start a Task on the
 * controller, and report waits for it and hands the JavaScript callback a bool. Several direct
 * calls catch exceptions themselves and end in a log line, a message or an empty result. Autostart
 * and quitting go through bridge_, which is null until setBridge is called.
 */
#include "app/ui/app/qml_app.h"

#include <QClipboard>
#include <QDateTime>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QPalette>
#include <QSysInfo>
#include <QTimeZone>
#include <QUrl>
#include <QtDebug>

#include "app/ui/app/screen_text.h"
#include "app/ui/desktop/desktop_bridge.h"
#include "app/ui/desktop/links.h"
#include "app/ui/engine/init_args.h"
#include "app/ui/state/copy.h"

namespace velkin::app {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }
std::string s(const QString& q) { return q.toStdString(); }

const char* buttonName(ButtonKind k) {
  switch (k) {
    case ButtonKind::idle: return "idle";
    case ButtonKind::busy: return "busy";
    case ButtonKind::on: return "on";
    case ButtonKind::warn: return "warn";
    case ButtonKind::disabled: return "disabled";
  }
  // Reached only by a value outside the enumerators, which then reads as an idle button.
  return "idle";
}

const char* actionName(HomeAction a) {
  switch (a) {
    case HomeAction::retry: return "retry";
    case HomeAction::help: return "help";
    case HomeAction::manage: return "manage";
    case HomeAction::signInAgain: return "signInAgain";
  }
  return "";
}

const char* checkName(CheckKind k) {
  switch (k) {
    case CheckKind::ok: return "ok";
    case CheckKind::switched: return "switched";
    case CheckKind::blocked: return "blocked";
    case CheckKind::idle: return "idle";
  }
  return "idle";
}

// Writes member `key` of `obj`, creating `obj` as an object when it is not one.
void put(Json& obj, const std::string& key, Json value) {
  if (!obj.is_object()) obj = Json::object();
  obj[key] = std::move(value);
}

}  // namespace

// Recurses through objects and arrays, so nesting is kept at any depth. JSON null, and any type
// without a case, becomes an invalid QVariant, which QML sees as undefined.
QVariant toVariant(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      QVariantMap m;
      for (const auto& [k, e] : v.items()) m.insert(q(k), toVariant(e));
      return m;
    }
    case Json::value_t::array: {
      QVariantList l;
      for (const Json& e : v) l.push_back(toVariant(e));
      return l;
    }
    case Json::value_t::string: return q(v.get<std::string>());
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer: return QVariant::fromValue<qint64>(v.get<int64_t>());
    // Unsigned values keep their own 64-bit type, since one above the signed maximum would turn
    // negative as qint64.
    case Json::value_t::number_unsigned: return QVariant::fromValue<quint64>(v.get<uint64_t>());
    case Json::value_t::number_float: return v.get<double>();
    default: return QVariant();
  }
}

// The reverse of toVariant, tried from the narrowest match to the widest: plain scalars by type
// id, then anything that converts to a map, then anything that converts to a list, and last the
// text form. An invalid or null variant becomes JSON null, so a key set to it is stored as null
// and not removed.
Json fromVariant(const QVariant& v) {
  if (!v.isValid() || v.isNull()) return Json();
  switch (v.typeId()) {
    case QMetaType::Bool: return v.toBool();
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt: return v.toLongLong();
    // Kept apart from the cases above, because toLongLong cannot hold the upper half of this
    // type's range.
    case QMetaType::ULongLong: return v.toULongLong();
    case QMetaType::Double:
    case QMetaType::Float: {
      double d = v.toDouble();
      // JavaScript has only doubles: whole numbers go back to the engine as integers.
      if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 9.0e15) return static_cast<int64_t>(d);
      return d;
    }
    case QMetaType::QString: return s(v.toString());
    default: break;
  }
  // Both list types are kept out by id, so that they reach the array branch below whatever
  // canConvert says about maps.
  if (v.canConvert<QVariantMap>() && v.typeId() != QMetaType::QStringList && v.typeId() != QMetaType::QVariantList) {
    Json o = Json::object();
    QVariantMap m = v.toMap();
    for (auto it = m.begin(); it != m.end(); ++it) o[s(it.key())] = fromVariant(it.value());
    return o;
  }
  if (v.canConvert<QVariantList>()) {
    Json a = Json::array();
    for (const QVariant& e : v.toList()) a.push_back(fromVariant(e));
    return a;
  }
  // The last resort for other types. A type without a text form gives an empty string.
  return s(v.toString());
}

// The controller is held by reference and must outlive this object. Passing `this` as the context
// drops the connection when the object is destroyed, so the lambda cannot run on a dead one. The
// direct rebuild fills v_ before QML reads it for the first time, without waiting for a change.
QmlApp::QmlApp(AppController& controller, QObject* parent) : QObject(parent), controller_(controller) {
  QObject::connect(&controller_, &AppController::changed, this, [this] { rebuild(); });
  rebuild();
}

// Fills a fresh map from two snapshots and publishes it in one step. Connection status and account
// come from view(), while settings, ui, net, hwid and update come from snapshot(). Nothing is
// patched in place, so a key left out here is missing from `v` altogether.
void QmlApp::rebuild() {
  // Held by value for the whole method, because st and acct are references into it.
  const Snapshot view = controller_.view();
  const Snapshot& real = controller_.snapshot();
  const EngineStatus& st = view.status();
  const AccountInfo& acct = view.account();
  HomeView home = homeView(view);
  CheckView check = connectionCheck(view);
  const UpdateView& up = real.update();

  QVariantMap m;
  QVariantList actions;
  for (HomeAction a : home.actions) actions.push_back(actionName(a));
  m["home"] = QVariantMap{{"status", q(home.status)},
                          {"sub", q(home.sub)},
                          {"button", buttonName(home.button)},
                          {"actions", actions},
                          {"badge", q(home.badge)}};
  m["state"] = q(st.state);
  // The state from the other snapshot, next to "state", so that a screen can tell when the two
  // differ.
  m["realState"] = q(real.status().state);
  m["spoken"] = q(spokenState(view));
  m["buttonStateLabel"] = q(buttonStateLabel(view));
  m["locationLabel"] = q(locationLabel(view));
  m["locationFlag"] = q(app::flagFor(locationLabel(view)));
  m["check"] = QVariantMap{{"kind", checkName(check.kind)}, {"title", q(check.title)}, {"body", q(check.body)}};
  m["status"] = QVariantMap{{"error", q(st.error)},          {"serverId", q(st.serverId)},
                            {"serverName", q(st.serverName)}, {"location", q(st.location)},
                            {"protocol", q(st.protocol)},     {"fallback", st.fallback},
                            {"testing", st.testing},          {"delayMs", QVariant::fromValue<qint64>(st.delayMs)},
                            {"since", QVariant::fromValue<qint64>(st.since)},
                            {"socksPort", QVariant::fromValue<qint64>(st.socksPort)},
                            {"httpPort", QVariant::fromValue<qint64>(st.httpPort)},
                            {"upBps", QVariant::fromValue<qint64>(st.upBps)},
                            {"downBps", QVariant::fromValue<qint64>(st.downBps)}};
  QVariantList locations;
  for (const std::string& l : acct.locations) locations.push_back(q(l));
  QVariantList servers;
  for (const ServerInfo& srv : acct.servers)
    servers.push_back(QVariantMap{{"id", q(srv.id)},
                                  {"name", q(srv.name)},
                                  {"location", q(srv.location)},
                                  {"protocol", q(srv.protocol)},
                                  {"delayMs", QVariant::fromValue<qint64>(srv.delayMs)}});
  m["account"] = QVariantMap{{"has", acct.has},
                             {"placeholder", acct.placeholder},
                             {"placeholderKind", q(acct.placeholderKind)},
                             {"lastError", q(acct.lastError)},
                             {"lastSuccess", QVariant::fromValue<qint64>(acct.lastSuccess)},
                             {"locations", locations},
                             {"servers", servers},
                             {"usageLine", q(usageLine(acct))},
                             {"webPageUrl", q(acct.meta.webPageUrl)},
                             {"supportUrl", q(acct.meta.supportUrl)},
                             {"announce", q(acct.meta.announce)},
                             {"updateIntervalHours", QVariant::fromValue<qint64>(acct.meta.updateIntervalHours)}};
  m["settings"] = toVariant(real.settings());
  m["ui"] = toVariant(real.ui());
  m["net"] = toVariant(real.net());
  m["advanced"] = real.advanced();
  m["hwid"] = q(real.hwid());
  // An unknown progress goes out as -1.0, so QML always gets a number and can tell "unknown" from
  // a real 0.
  std::optional<double> progress = up.progress();
  m["update"] = QVariantMap{{"available", up.available},
                            {"required", up.required},
                            {"version", q(up.version)},
                            {"notes", q(up.notes)},
                            {"state", q(up.state)},
                            {"busy", up.busy()},
                            {"progress", progress ? QVariant(*progress) : QVariant(-1.0)},
                            {"progressText", q(progressText(up))}};
  m["busy"] = controller_.busy();
  // No countdown reads as 0, the same as one that has run out.
  m["countdown"] = controller_.countdown().value_or(0);
  m["desktopMode"] = q(controller_.desktopMode());
  m["shareTelemetry"] = controller_.shareTelemetry();
  m["updateRequired"] = controller_.updateRequired();
  m["showUpdateBanner"] = controller_.showUpdateBanner();
  m["shouldAskTelemetry"] = controller_.shouldAskTelemetry();
  m["killSwitch"] = read::_b(real.settings(), "killSwitch");
  // Stored before the signal, since bindings read `v` again while changed is being emitted.
  v_ = std::move(m);
  emit changed();

  // Comes after changed, so the screens already show the new state when the message appears. The
  // text is copied first, as clearing may empty what `message` refers to. Clearing before the emit
  // keeps a handler that leads back into rebuild from showing the same message twice.
  if (const auto& message = controller_.message(); message) {
    QString text = q(*message);
    controller_.clearMessage();
    if (!text.isEmpty()) emit messageShown(text);
  }
}

void QmlApp::setStartError(const QString& e) {
  // An unchanged text sends no signal, so bindings are not evaluated again for nothing.
  if (e == startError_) return;
  startError_ = e;
  emit startErrorChanged();
}

// Any value other than an empty one or "0" turns this on: "1" and "yes" both give true, unset
// gives false.
bool QmlApp::reduceMotion() const {
  QString v = qEnvironmentVariable("VELKIN_REDUCE_MOTION");
  return !v.isEmpty() && v != "0";
}

// The environment variable wins when it is exactly "dark" or "light"; other values fall through to
// the palette. Lightness runs from 0 to 255, so a window colour of #202020, at 32, counts as dark,
// and #F0F0F0, at 240, as light.
bool QmlApp::systemDark() const {
  QString forced = qEnvironmentVariable("VELKIN_SYSTEM_THEME");
  if (forced == "dark") return true;
  if (forced == "light") return false;
  return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
}

QString QmlApp::webDomainText() const { return q(webDomain()); }

// Written by QML through the property. Until it is true, offerLink lets no link through.
void QmlApp::setRootReady(bool v) {
  if (v == rootReady_) return;
  rootReady_ = v;
  emit rootReadyChanged();
}

void QmlApp::openSettings() {
  emit popToRoot();
  if (tabRequest_ != 2) {
    tabRequest_ = 2;
    emit tabRequestChanged();
  }
}

// A link that comes too early or is not accepted is dropped here, not queued. This only emits the
// offer; storing the link takes a later call of setLink.
void QmlApp::offerLink(const QString& link) {
  if (!rootReady_) return;
  if (!acceptsIncomingLink(s(link))) return;
  emit linkOffered(link, controller_.snapshot().account().has);
}

// The common end of the asynchronous actions. The callback gets true only when the Task finished
// with true; a Task that finished with false and one that threw both give false, and only the
// exception is logged. With an empty `done` the result goes nowhere else.
void QmlApp::report(Task<bool> task, QJSValue done) {
  // The Task can outlast this object. The QPointer turns null when the object is destroyed, and
  // the JavaScript callback is then skipped.
  QPointer<QmlApp> self(this);
  task.onDone([self, task, done]() mutable {
    bool ok = false;
    try {
      ok = task.get();
    } catch (const std::exception& e) {
      qWarning().noquote() << "action failed:" << e.what();
    }
    if (self && done.isCallable()) done.call({QJSValue(ok)});
  });
}

// ---- actions ----

void QmlApp::toggle(bool countdown) { controller_.toggle(countdown); }

// Runs at once and has no callback, so a failure shows only in the log. Catching here keeps the
// exception from passing through Qt's call from QML.
void QmlApp::select(const QString& location, const QString& serverId) {
  try {
    controller_.select(s(location), s(serverId));
  } catch (const std::exception& e) {
    qWarning().noquote() << "select:" << e.what();
  }
}

// Passes only the patch to the controller, which does the merging. The write yields no value, so
// it is wrapped in a Task<bool> to fit report.
void QmlApp::setUi(const QVariantMap& patch, const QJSValue& done) {
  Task<> writing = controller_.setUi(fromVariant(patch));
  // The Task comes in as a parameter, not a capture: parameters are kept in the coroutine's frame,
  // while captures would die with this temporary lambda at the first suspension. An exception from
  // co_await skips co_return true, so it cannot count as success.
  Task<bool> result = [](Task<> w) -> Task<bool> {
    co_await w;
    co_return true;
  }(writing);
  report(result, done);
}

// Sets one top-level key and leaves the others alone. The lambda owns copies of key and value, so
// it does not depend on how long this call's arguments live.
Task<bool> QmlApp::writeTop(std::string key, Json value) {
  return controller_.updateSettings([key, value](Json& settings) { put(settings, key, value); });
}

// Sets one key inside "net" and keeps its neighbours. Both levels are made objects first, as
// indexing a string or number by key would throw: from null settings, key "mtu" with 1400 gives
// {"net":{"mtu":1400}}. A "net" of another type is replaced.
Task<bool> QmlApp::writeNet(std::string key, Json value) {
  return controller_.updateSettings([key, value](Json& settings) {
    if (!settings.is_object()) settings = Json::object();
    if (!read::member(settings, "net").is_object()) settings["net"] = Json::object();
    settings["net"][key] = value;
  });
}

void QmlApp::setTop(const QString& key, const QVariant& value, const QJSValue& done) {
  report(writeTop(s(key), fromVariant(value)), done);
}

void QmlApp::setNet(const QString& key, const QVariant& value, const QJSValue& done) {
  report(writeNet(s(key), fromVariant(value)), done);
}

// Replaces the whole settings object and carries over only "ui". Everything not listed here goes,
// including the rules and excluded routes that saveRules and saveRoutes keep under "net". A new
// setting with a non-empty default has to be added to this list as well.
void QmlApp::resetSettings(const QJSValue& done) {
  report(controller_.updateSettings([](Json& settings) {
           // Copied out before the assignment at the end overwrites `settings`. When it is
           // missing, the fresh object gets no "ui" key at all instead of a null one.
           Json ui = read::member(settings, "ui");
           Json fresh = Json::object();
           if (!ui.is_null()) fresh["ui"] = ui;
           fresh["net"] = Json{{"mode", "proxy"},
                               {"chinaDirect", true},
                               {"bypassLan", true},
                               {"blockQuic", "auto"},
                               {"remoteDns", "https://1.1.1.1/dns-query"},
                               {"directDns", "223.5.5.5"},
                               {"mtu", 1500},
                               {"logLevel", "warning"},
                               {"bindInterface", "auto"}};
           fresh["systemProxy"] = true;
           fresh["pref"] = "auto";
           fresh["strategy"] = "fastest";
           settings = std::move(fresh);
         }),
         done);
}

void QmlApp::setDesktopMode(const QString& mode, const QJSValue& done) {
  report(controller_.setDesktopMode(s(mode)), done);
}

void QmlApp::setShareTelemetry(bool value, const QString& source) {
  // An empty QJSValue is not callable, so a failure here is only logged.
  report(controller_.setShareTelemetry(value, s(source)), QJSValue());
}

void QmlApp::setLink(const QString& link, const QJSValue& done) { report(controller_.setLink(s(link)), done); }

void QmlApp::requestCode(const QString& email, const QJSValue& done) {
  report(controller_.requestCode(s(email)), done);
}

void QmlApp::verifyCode(const QString& email, const QString& code, const QJSValue& done) {
  report(controller_.verifyCode(s(email), s(code)), done);
}

bool QmlApp::codeFresh(const QString& email) const { return controller_.codeFresh(s(email)); }

int QmlApp::codeCooldownLeft(const QString& email) const {
  return static_cast<int>(controller_.codeCooldownLeft(s(email)));
}

void QmlApp::signOut(const QJSValue& done) { report(controller_.signOut(), done); }
void QmlApp::refresh(const QJSValue& done) { report(controller_.refresh(), done); }

// The snapshot is refreshed only when the test was started without an exception. An EngineError
// has a code that can be worded for the user, so it goes to the message bar; other exceptions go
// to the log.
void QmlApp::testNow() {
  try {
    controller_.testNow();
    controller_.refreshSnapshot();
  } catch (const EngineError& e) {
    showMessage(q(errorMessage(e.code())));
  } catch (const std::exception& e) {
    qWarning().noquote() << "testNow:" << e.what();
  }
}

// QML does not choose the source: the path is the one the controller itself holds.
void QmlApp::installHelper(const QJSValue& done) {
  report(controller_.installHelper(controller_.helperSource()), done);
}

void QmlApp::uninstallHelper(const QJSValue& done) { report(controller_.uninstallHelper(), done); }

// Works like report but delivers a string. Any exception gives "none", so the callback cannot tell
// a failed query from a status of "none", and nothing is logged.
void QmlApp::helperStatus(const QJSValue& done) {
  Task<std::string> asking = controller_.helperStatus();
  QPointer<QmlApp> self(this);
  asking.onDone([self, asking, done]() mutable {
    std::string status = "none";
    try {
      status = asking.get();
    } catch (...) {
      status = "none";
    }
    if (self && done.isCallable()) done.call({QJSValue(q(status))});
  });
}

void QmlApp::startUpdate() { report(controller_.startUpdate(), QJSValue()); }

// The flag is set first, so the refresh that follows can already take it into account.
void QmlApp::dismissUpdateBanner() {
  controller_.setUpdateBannerDismissed(true);
  controller_.refreshSnapshot();
}

// Returns an empty string on failure, which callers must check before they copy or show it. An
// EngineError is also shown to the user.
QString QmlApp::subscriptionUrl() {
  try {
    return q(controller_.subscriptionUrl());
  } catch (const EngineError& e) {
    showMessage(q(errorMessage(e.code())));
  } catch (const std::exception& e) {
    qWarning().noquote() << "subscriptionUrl:" << e.what();
  }
  return {};
}

QString QmlApp::logsText(const QString& filter, const QString& search) {
  try {
    return q(app::logsText(controller_.logs(), s(filter), s(search)));
  } catch (const std::exception& e) {
    qWarning().noquote() << "logs:" << e.what();
    return {};
  }
}

// A failure to read the logs leaves `lines` empty and the report is still built, so the state and
// account parts stay available when logging is what broke.
QString QmlApp::diagnostics() {
  std::vector<Json> lines;
  try {
    lines = controller_.logs();
  } catch (const std::exception& e) {
    qWarning().noquote() << "logs:" << e.what();
  }
  return q(app::diagnostics(controller_.snapshot(), controller_.platform(), currentInitEnv().osVersionText, lines));
}

// The callback gets true, false or null. Null stands for "not known": no bridge, an exception, or
// an empty optional from the bridge. QML must therefore not treat every falsy answer as "off".
void QmlApp::startAtLogin(const QJSValue& done) {
  if (bridge_ == nullptr) {
    if (done.isCallable()) done.call({QJSValue(QJSValue::NullValue)});
    return;
  }
  Task<std::optional<bool>> asking = bridge_->startAtLogin();
  QPointer<QmlApp> self(this);
  asking.onDone([self, asking, done]() mutable {
    std::optional<bool> value;
    try {
      value = asking.get();
    } catch (...) {
      value.reset();
    }
    if (self && done.isCallable()) done.call({value ? QJSValue(*value) : QJSValue(QJSValue::NullValue)});
  });
}

// Without a bridge the callback gets false, which means that the change was not made, not that the
// setting is now off.
void QmlApp::setStartAtLogin(bool value, const QJSValue& done) {
  if (bridge_ == nullptr) {
    if (done.isCallable()) done.call({QJSValue(false)});
    return;
  }
  report(bridge_->setStartAtLogin(value), done);
}

void QmlApp::quit() {
  // The event loop is left only once the bridge has finished its own "quit", so its work is not
  // cut short. The callback does not look at the outcome, so a failed one still ends the app.
  // Without a bridge nothing happens.
  if (bridge_ != nullptr) bridge_->handleDesktop("quit", Json()).onDone([] { QCoreApplication::quit(); });
}

// ---- the desktop ----

void QmlApp::showMessage(const QString& text) {
  if (!text.isEmpty()) emit messageShown(text);
}

// Only http and https addresses reach the desktop; file paths, other schemes and text that strict
// parsing refuses are dropped without a message.
void QmlApp::openUrl(const QString& url) {
  QUrl u(url, QUrl::StrictMode);
  if (!u.isValid()) return;
  QString scheme = u.scheme().toLower();
  if (scheme != "https" && scheme != "http") return;
  QDesktopServices::openUrl(u);
}

// Trailing slashes are cut from the base only, so `path` must bring its own leading one: base
// "a//" with "/help" gives "a/help", but with "help" gives "ahelp".
QString QmlApp::site(const QString& path) const {
  QString base = VELKIN_WEB_SITE;
  while (base.endsWith('/')) base.chop(1);
  return base + path;
}

void QmlApp::copyText(const QString& text) {
  if (auto* cb = QGuiApplication::clipboard()) cb->setText(text);
}

QString QmlApp::clipboardText() const {
  auto* cb = QGuiApplication::clipboard();
  return cb == nullptr ? QString() : cb->text();
}

// ---- texts ----

QString QmlApp::formatElapsed(double ms) const { return q(app::formatElapsed(static_cast<int64_t>(ms))); }
// JavaScript numbers arrive as doubles and are cut to whole ones for the text functions: 1536.9 is
// handled as 1536.
QString QmlApp::formatSpeed(double bps) const { return q(app::formatSpeed(static_cast<int64_t>(bps))); }
QString QmlApp::updatedAgo(double thenMs) const {
  // Uses the controller's clock, the same one that now() gives to QML, so both agree on the age.
  return q(app::updatedAgo(static_cast<int64_t>(thenMs), controller_.now()));
}
QString QmlApp::flagFor(const QString& location) const { return q(app::flagFor(s(location))); }
bool QmlApp::looksAbroad() const {
  // The offset is in seconds and belongs to this moment, so daylight saving time changes it.
  return app::looksAbroad(QDateTime::currentDateTime().offsetFromUtc());
}
bool QmlApp::looksLikeVelkinLink(const QString& text) const { return app::looksLikeVelkinLink(s(text)); }

QString QmlApp::terminalProxyCommand() const {
  const EngineStatus& st = controller_.snapshot().status();
  return q(app::terminalProxyCommand(st.httpPort, st.socksPort));
}

QString QmlApp::portsLine() const {
  const Snapshot& snap = controller_.snapshot();
  return q(app::portsLine(snap.status().socksPort, snap.status().httpPort, read::member(snap.net(), "localPort")));
}

QString QmlApp::rulesText() const { return q(app::rulesText(read::member(controller_.snapshot().net(), "rules"))); }

// The parsed list replaces the stored one whole. Lines that parseRules skips are not saved, and an
// empty text stores an empty array.
void QmlApp::saveRules(const QString& text, const QJSValue& done) {
  report(writeNet("rules", parseRules(s(text))), done);
}

QString QmlApp::routesText() const {
  return q(app::routesText(read::member(controller_.snapshot().net(), "excludedRoutes")));
}

void QmlApp::saveRoutes(const QString& text, const QJSValue& done) {
  report(writeNet("excludedRoutes", parseRoutes(s(text))), done);
}

double QmlApp::decimalOr(const QString& text, double otherwise) const {
  return static_cast<double>(app::decimalOr(s(text), static_cast<int64_t>(otherwise)));
}
// digitsNumber returns at most 15 digits, which a double holds exactly.
double QmlApp::digitsNumber(const QString& text) const { return static_cast<double>(app::digitsNumber(s(text))); }
double QmlApp::mtuFrom(const QString& text) const { return static_cast<double>(app::mtuFrom(s(text))); }

QVariantMap QmlApp::signalBars(double delayMs) const {
  SignalBars b = app::signalBars(static_cast<int64_t>(delayMs));
  return {{"lit", b.lit}, {"label", q(b.label)}};
}

// The result is 0 when no server at this location has a measured delay.
double QmlApp::bestDelay(const QString& location) const {
  return static_cast<double>(app::bestDelay(controller_.snapshot().account(), s(location)));
}

QString QmlApp::deviceName() const { return q(app::deviceName(QSysInfo::machineHostName().toStdString())); }
double QmlApp::connectButtonSize(double width) const { return app::connectButtonSize(width); }
bool QmlApp::validEmail(const QString& text) const { return app::validEmail(s(text)); }
QString QmlApp::digitsOf(const QString& text) const { return q(app::digitsOf(s(text))); }
double QmlApp::now() const { return static_cast<double>(controller_.now()); }

}  // namespace velkin::app
