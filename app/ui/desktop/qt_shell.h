// The Qt desktop shell for Linux (and macOS until a native shell exists): the
// window (hidden on close while signed in), a tray icon whose menu follows the
// pushed state, start at login, links kept until the app asks for them, and the
// way out, which waits for the app's "quit" before the process ends.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QSystemTrayIcon>
#include <QWindow>

#include "app/ui/desktop/desktop_shell.h"

namespace velkin::app {

class QtShell : public QObject, public DesktopShell {
  Q_OBJECT
 public:
  // Calls into the app on "velkin/desktop" and on "velkin/links".
  using DesktopCall = std::function<Task<Json>(std::string method, Json arg)>;
  using LinksCall = std::function<void(std::string method, Json arg)>;

  QtShell(DesktopCall desktop, LinksCall links, QObject* parent = nullptr);
  ~QtShell() override;

  // The app's window: closing it hides it while signed in, otherwise quits.
  void setWindow(QWindow* window);
  // The start-at-login entry and the program it starts (tests use a folder of their own).
  void setAutostart(std::string entryPath, std::string program);
  // How the process ends once the app has answered "quit"; QCoreApplication::quit by default.
  void setQuitter(std::function<void()> quit) { quitter_ = std::move(quit); }
  // Shows the tray icon when the desktop has a tray.
  void showTray();
  // SIGTERM, SIGINT and SIGHUP quit the same way as the menu does.
  void quitOnSignals();

  // A link the user opened (command line, second start): kept for "initial"
  // until the app has asked, then handed over with "open".
  void openLink(const QString& link);
  void showWindow();
  // "quit" to the app, then the end of the process; once.
  void quit();
  bool quitting() const { return quitting_; }

  const Json& lastState() const { return state_; }
  QMenu* menu() { return &menu_; }

  // DesktopShell
  Task<> state(Json state) override;
  Task<Json> getStartAtLogin() override;
  Task<Json> setStartAtLogin(bool value) override;
  Task<Json> initial() override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void rebuildMenu();
  void call(const std::string& method, Json arg = Json());

  DesktopCall desktop_;
  LinksCall links_;
  QPointer<QWindow> window_;
  QMenu menu_;
  std::unique_ptr<QSystemTrayIcon> tray_;
  Json state_ = Json::object();
  QStringList early_;
  bool initialTaken_ = false;
  bool quitting_ = false;
  std::string autostartPath_;
  std::string program_;
  std::function<void()> quitter_;
};

}  // namespace velkin::app
