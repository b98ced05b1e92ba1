#include "app/ui/app/runtime.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFont>
#include <QGuiApplication>
#include <QQmlContext>
#include <QQuickStyle>
#include <QThread>
#include <QtDebug>

namespace velkin::app {

Runtime::Runtime(std::string libPath, std::string helperSource, QObject* parent)
    : QObject(parent),
      controller_(FfiEngine(std::move(libPath)), std::nullopt, std::move(helperSource)),
      qml_(controller_),
      bridge_(controller_, [this] { qml_.openSettings(); }, links_),
      shell_([this](std::string method, Json arg) { return bridge_.handleDesktop(std::move(method), std::move(arg)); },
             [this](std::string method, Json arg) { bridge_.handleLinks(method, arg); }) {
  qml_.setBridge(&bridge_);
  bridge_.setShell(&shell_);
  QObject::connect(&links_, &LinkStream::arrived, &qml_, &QmlApp::offerLink);
  bridge_.attach();
}

Runtime::~Runtime() {
  engine_.reset();
  // Requests still inside the engine resume code of the bridge and the screens'
  // view when they come back: let them come back while those still exist.
  QElapsedTimer waited;
  waited.start();
  while (FfiEngine::pendingCalls() > 0 && waited.elapsed() < 15000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(2);
  }
}

bool Runtime::load() {
  // Every text of the screens in the product's face, falling back as the platform's own fonts do.
  QFont face = QGuiApplication::font();
  face.setFamilies({"Inter", "system-ui", "-apple-system", "Segoe UI", "Roboto", "Helvetica Neue", "Arial",
                    "PingFang SC", "Microsoft YaHei", "sans-serif"});
  QGuiApplication::setFont(face);
  // Once per process: the style is read when Qt Quick Controls are first imported.
  static const bool styled = [] {
    QQuickStyle::setStyle("Basic");
    return true;
  }();
  (void)styled;
  engine_ = std::make_unique<QQmlApplicationEngine>();
  engine_->addImportPath("qrc:/");
  engine_->rootContext()->setContextProperty("app", &qml_);
  engine_->load(QUrl("qrc:/Velkin/shell/VelkinApp.qml"));
  if (engine_->rootObjects().isEmpty()) return false;
  window_ = qobject_cast<QQuickWindow*>(engine_->rootObjects().first());
  if (window_ == nullptr) return false;
  shell_.setWindow(window_);
  return true;
}

Task<> Runtime::start(Json initObject) {
  std::string failure;
  try {
    Task<> starting = controller_.init(std::move(initObject));
    co_await starting;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    qDebug().noquote() << QString::fromStdString("engine init failed: " + failure);
    qml_.setStartError(QString::fromStdString(failure));
    co_return;
  }
  try {
    Task<> defaulting = bridge_.defaultStartAtLogin();
    co_await defaulting;
    Task<> early = bridge_.takeInitialLinks();
    co_await early;
  } catch (const std::exception& e) {
    qDebug().noquote() << QString::fromStdString(std::string("engine init failed: ") + e.what());
  }
}

}  // namespace velkin::app
