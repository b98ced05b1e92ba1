/*
 * Links the app controller and the desktop shell in both directions. After `attach()`, a
 * controller change rebuilds the state object, and `_push` sends it on if its text differs from
 * the last one. Commands from the shell arrive in `handleDesktop` and become controller calls,
 * while links go to the link stream. Requests to the shell turn a missing shell or an exception
 * into a plain fallback value. Call `setShell` before `attach()`, because a state pushed without a
 * shell counts as pushed.
 */
#include "app/ui/desktop/desktop_bridge.h"

#include <QClipboard>
#include <QGuiApplication>

#include "app/ui/state/copy.h"

namespace velkin::app {

namespace {

// The text form of a member, absent or null reading as "".
std::string memberText(const Json& obj, std::string_view key) {
  const Json& v = read::member(obj, key);
  return v.is_null() ? std::string() : textForm(v);
}

}  // namespace

// The controller and the link stream are held by reference and must outlive the bridge.
// `openSettings` may be empty, as it is tested before the call.
DesktopBridge::DesktopBridge(AppController& controller, std::function<void()> openSettings, LinkStream& links,
                             QObject* parent)
    : QObject(parent), controller_(controller), openSettings_(std::move(openSettings)), links_(links) {
  clipboard_ = [](const std::string& text) {
    if (auto* cb = QGuiApplication::clipboard()) cb->setText(QString::fromStdString(text));
  };
}

void DesktopBridge::attach() {
  QObject::connect(&controller_, &AppController::changed, this, [this] { _push(); });
  // The signal covers later changes only, so the present state needs this push of its own.
  _push();
}

Json DesktopBridge::stateObject() const {
  Snapshot view = controller_.view();
  const EngineStatus& st = view.status();
  const AccountInfo& acct = view.account();
  HomeView home = homeView(view);
  bool connected = st.state == "connected";
  std::string status;
  if (connected) {
    // With no location the text falls back to the app's name: "Connected · Velkin".
    status = "Connected · " + (st.location.empty() ? std::string("Velkin") : st.location);
  } else {
    status = home.status.empty() ? std::string("Not connected") : home.status;
  }
  Json servers = Json::array();
  for (const ServerInfo& s : acct.servers) servers.push_back(Json{{"id", s.id}, {"name", s.name}});
  // The label is "Connect" in the state "disconnected" and nowhere else. While "reconnecting", for
  // instance, the shell gets `connected` false, `trouble` true and the label "Disconnect".
  return Json{{"status", status},
              {"connected", connected},
              {"trouble", st.state == "no_route" || st.state == "reconnecting"},
              {"canConnect", acct.has && !acct.placeholder},
              {"connectLabel", st.state == "disconnected" ? "Connect" : "Disconnect"},
              {"locations", acct.locations},
              {"pinnedLocation", read::_t(view.settings(), "pinnedLocation")},
              {"pinnedServer", read::_t(view.settings(), "pinnedServer")},
              {"advanced", view.advanced()},
              {"servers", servers},
              {"mode", controller_.desktopMode()},
              {"hasProxyPort", st.httpPort > 0},
              {"hideOnClose", acct.has},
              {"keepInDock", read::_b(view.ui(), "keepInDock")}};
}

void DesktopBridge::_push() {
  Json state = stateObject();
  std::string text = base::Dump(state);
  if (text == lastPushed_) return;
  // Stored before the shell is checked, so `lastPushed()` also works with no shell. The text was
  // made earlier because the object is moved away below.
  lastPushed_ = text;
  if (shell_ == nullptr) return;
  try {
    shell_->state(std::move(state));  // the reply and any failure are dropped
  } catch (...) {
  }
}

// Both parameters are taken by value, so the coroutine owns them across its suspensions, even if
// the caller's originals are gone by then.
Task<Json> DesktopBridge::handleDesktop(std::string method, Json arg) {
  if (method == "toggle") {
    Task<> toggling = controller_.toggle(false);
    co_await toggling;
  } else if (method == "selectLocation") {
    if (!arg.is_null() && !arg.is_object()) throw EngineFailure("selectLocation takes an object");
    controller_.select(memberText(arg, "location"), memberText(arg, "serverId"));
  } else if (method == "setMode") {
    Task<bool> setting = controller_.setDesktopMode(textForm(arg));
    co_await setting;
  } else if (method == "copyTerminalCommand") {
    const EngineStatus& st = controller_.view().status();
    // With no HTTP port there is no command to copy and the clipboard keeps its content; the shell
    // gets the same empty answer either way.
    if (st.httpPort > 0 && clipboard_) clipboard_(terminalProxyCommand(st.httpPort, st.socksPort));
  } else if (method == "openSettings") {
    if (openSettings_) openSettings_();
  } else if (method == "hidden") {
    // The flag is written the first time the window is hidden; later calls find it set and write
    // nothing.
    if (!read::_b(controller_.snapshot().ui(), "closeHintSeen")) {
      Task<> writing = controller_.setUi(Json{{"closeHintSeen", true}});
      co_await writing;
    }
  } else if (method == "quit") {
    // The answer true goes out after the shutdown has finished, so the shell can take it as the
    // end of the work.
    Task<> stopping = controller_.shutdown();
    co_await stopping;
    co_return Json(true);
  }
  co_return Json();
}

void DesktopBridge::handleLinks(const std::string& method, const Json& arg) {
  if (method == "open" && arg.is_string()) links_.add(QString::fromStdString(arg.get<std::string>()));
}

// None means the answer is unknown: no shell, a failed call or a reply that is not a boolean.
// Callers must keep that apart from false.
Task<std::optional<bool>> DesktopBridge::startAtLogin() {
  std::optional<bool> value;
  if (shell_ != nullptr) {
    try {
      Task<Json> asking = shell_->getStartAtLogin();
      Json reply = co_await asking;
      if (reply.is_boolean()) value = reply.get<bool>();
    } catch (...) {
      value.reset();
    }
  }
  co_return value;
}

Task<bool> DesktopBridge::setStartAtLogin(bool value) {
  bool done = false;
  if (shell_ != nullptr) {
    try {
      Task<Json> setting = shell_->setStartAtLogin(value);
      Json reply = co_await setting;
      // Only a boolean true from the shell counts as done; another kind of reply gives false.
      done = reply.is_boolean() && reply.get<bool>();
    } catch (...) {
      done = false;
    }
  }
  co_return done;
}

Task<> DesktopBridge::defaultStartAtLogin() {
  if (read::_b(controller_.snapshot().ui(), "startAtLoginDefaulted")) co_return;
  Task<bool> setting = setStartAtLogin(true);
  co_await setting;
  // Written after the attempt and whatever its result, so a refusal is not retried at the next
  // start. A user who later turns the setting off keeps it off, because the check at the top
  // returns early.
  Task<> remember = controller_.setUi(Json{{"startAtLoginDefaulted", true}});
  co_await remember;
}

Task<> DesktopBridge::takeInitialLinks() {
  Json list = Json::array();
  if (shell_ != nullptr) {
    try {
      Task<Json> asking = shell_->initial();
      Json reply = co_await asking;
      // A reply that is not an array leaves the list empty, so the loop below adds nothing;
      // otherwise links are added in the shell's order.
      if (reply.is_array()) list = std::move(reply);
    } catch (...) {
      list = Json::array();
    }
  }
  for (const Json& link : list) links_.add(QString::fromStdString(textForm(link)));
}

}  // namespace velkin::app
