// DesktopBridge: the app's end of the desktop shell's two channels. It pushes
// the compact state the shell's menu shows (only when it changed), answers the
// commands the user gives in the shell, asks the shell about start at login, and
// feeds links handed over by the shell into the link stream.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <QObject>

#include "app/ui/desktop/desktop_shell.h"
#include "app/ui/desktop/links.h"
#include "app/ui/state/controller.h"

namespace velkin::app {

class DesktopBridge : public QObject {
  Q_OBJECT
 public:
  DesktopBridge(AppController& controller, std::function<void()> openSettings, LinkStream& links,
                QObject* parent = nullptr);

  // The shell to talk to; none means every call to the shell fails.
  void setShell(DesktopShell* shell) { shell_ = shell; }
  // Where "copyTerminalCommand" puts its text; the system clipboard by default.
  void setClipboard(std::function<void(const std::string&)> put) { clipboard_ = std::move(put); }

  // Follows the controller and pushes the state once now.
  void attach();
  // The state object of "state", from the controller's view.
  Json stateObject() const;
  const std::string& lastPushed() const { return lastPushed_; }

  // Calls from the shell on "velkin/desktop". Unknown methods answer none; a
  // "selectLocation" whose argument is neither an object nor none fails.
  Task<Json> handleDesktop(std::string method, Json arg);
  // Calls from the shell on "velkin/links": "open" with a text adds it to the link stream.
  void handleLinks(const std::string& method, const Json& arg);

  Task<std::optional<bool>> startAtLogin();
  Task<bool> setStartAtLogin(bool value);
  // Turns start at login on at the first start, once.
  Task<> defaultStartAtLogin();
  // Asks the shell for the links that came before the app was ready and adds them to the stream.
  Task<> takeInitialLinks();

 private:
  void _push();

  AppController& controller_;
  std::function<void()> openSettings_;
  LinkStream& links_;
  DesktopShell* shell_ = nullptr;
  std::function<void(const std::string&)> clipboard_;
  std::string lastPushed_;
};

}  // namespace velkin::app
