// The running app, wired as the start-up sequence wires it: the link stream, the
// controller over the engine library, the screens' view of it, the desktop
// bridge and the Qt shell, and the root window. main and the window tests build
// the same thing.
#pragma once

#include <memory>
#include <string>

#include <QObject>
#include <QQmlApplicationEngine>
#include <QQuickWindow>

#include "app/ui/app/qml_app.h"
#include "app/ui/desktop/desktop_bridge.h"
#include "app/ui/desktop/links.h"
#include "app/ui/desktop/qt_shell.h"
#include "app/ui/state/controller.h"

namespace velkin::app {

class Runtime : public QObject {
  Q_OBJECT
 public:
  Runtime(std::string libPath, std::string helperSource, QObject* parent = nullptr);
  ~Runtime() override;

  // Builds the root window; false (with the reasons logged) when it cannot be built.
  bool load();
  // Initialises the engine, turns start at login on once, and takes the early
  // links; a failure of the engine's start shows the start error screen.
  Task<> start(Json initObject);

  LinkStream& links() { return links_; }
  AppController& controller() { return controller_; }
  QmlApp& qml() { return qml_; }
  DesktopBridge& bridge() { return bridge_; }
  QtShell& shell() { return shell_; }
  QQmlApplicationEngine* engine() { return engine_.get(); }
  QQuickWindow* window() const { return window_; }

 private:
  LinkStream links_;
  AppController controller_;
  QmlApp qml_;
  DesktopBridge bridge_;
  QtShell shell_;
  std::unique_ptr<QQmlApplicationEngine> engine_;
  QQuickWindow* window_ = nullptr;
};

}  // namespace velkin::app
