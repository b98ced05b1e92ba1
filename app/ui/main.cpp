// velkin: the desktop app. A second start hands its links to the running app and
// ends; the first one starts the engine and shows the window.
#include <QApplication>
#include <QDateTime>
#include <cstdio>
#include <QQmlEngineExtensionPlugin>
#include <QQuickWindow>

#include "app/ui/app/runtime.h"
#include "app/ui/desktop/single_instance.h"
#include "app/ui/engine/init_args.h"

Q_IMPORT_QML_PLUGIN(VelkinPlugin)

int main(int argc, char** argv) {
  QStringList links;
  for (int i = 1; i < argc; ++i) {
    QString arg = QString::fromLocal8Bit(argv[i]);
    if (!arg.startsWith('-')) links.push_back(arg);
  }
  QString instance = velkin::app::SingleInstance::defaultName();
  if (velkin::app::SingleInstance::handOver(instance, links)) return 0;

  QApplication app(argc, argv);
  app.setApplicationName("Velkin");
  app.setApplicationDisplayName("Velkin");
  app.setApplicationVersion(VELKIN_VERSION);
  app.setOrganizationDomain("velkinvpn.com");
  app.setDesktopFileName("velkin");
  app.setQuitOnLastWindowClosed(false);

  velkin::app::Runtime runtime(velkin::app::FfiEngine::defaultLibPath(),
                               velkin::app::AppController::defaultHelperSource());
  velkin::app::SingleInstance single;
  QObject::connect(&single, &velkin::app::SingleInstance::linkReceived, &runtime.shell(),
                   &velkin::app::QtShell::openLink);
  QObject::connect(&single, &velkin::app::SingleInstance::showRequested, &runtime.shell(),
                   &velkin::app::QtShell::showWindow);
  single.listen(instance);
  for (const QString& link : links) runtime.shell().openLink(link);

  if (!runtime.load()) return 1;
  if (qEnvironmentVariableIsSet("VELKIN_REPORT_FIRST_FRAME")) {
    // For the start-up bench: when the first frame reached the screen, in milliseconds since the epoch.
    QObject::connect(runtime.window(), &QQuickWindow::frameSwapped, &app, [] {
      static bool once = false;
      if (once) return;
      once = true;
      std::printf("velkin: first frame at %lld\n", static_cast<long long>(QDateTime::currentMSecsSinceEpoch()));
      std::fflush(stdout);
    }, Qt::DirectConnection);
  }
  runtime.shell().showTray();
  runtime.shell().quitOnSignals();
  runtime.start(velkin::app::initObject(velkin::app::currentInitEnv()));
  return app.exec();
}
