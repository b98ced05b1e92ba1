// The bridge, the models and the controller against the real engine library,
// loaded by path (VELKIN_REAL_LIB) into a fresh state directory.
#include <QTemporaryDir>
#include <QTest>

#include "app/ui/engine/engine_api.h"
#include "app/ui/engine/init_args.h"
#include "app/ui/state/controller.h"
#include "app/ui/testsupport/qtest_std.h"

using namespace velkin::app;

namespace {

// An unset variable becomes an empty path, because building a std::string from a null pointer is
// undefined behaviour.
std::string realLib() {
  const char* p = std::getenv("VELKIN_REAL_LIB");
  return p == nullptr ? std::string() : std::string(p);
}

// The app's own init object, with the state directory moved into the test's and
// the service pointed at a closed loopback port, so nothing leaves the machine.
Json testInit(const QTemporaryDir& dir) {
  InitEnv env = currentInitEnv();
  // The Linux rule is the one that reads XDG_DATA_HOME, so forcing it moves the state directory
  // under the temporary one on macOS as well.
  env.platform = "linux";
  env.xdgDataHome = dir.path().toStdString();
  Json o = initObject(env);
  o["apiBase"] = "http://127.0.0.1:9";
  return o;
}

}  // namespace

class RealEngineTest : public QObject {
  Q_OBJECT

 private slots:
  void snapshotOfAFreshInstall() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    FfiEngine engine(realLib());
    QVERIFY_THROWS_EXCEPTION(EngineError, engine.callSync("snapshot"));  // not initialised yet
    Task<Json> init = engine.call("init", testInit(dir));
    // Engine replies are handed back on this thread, so the wait has to keep running the event
    // loop; a plain blocking wait would never see init finish.
    QTRY_VERIFY_WITH_TIMEOUT(init.done(), 10000);
    QCOMPARE(init.get().dump(), std::string("true"));

    Snapshot s(engine.callSync("snapshot"));
    QCOMPARE(s.status().state, std::string("disconnected"));
    QVERIFY(!s.account().has);
    QVERIFY(s.account().servers.empty());
    QCOMPARE(s.hwid().size(), size_t(32));
    QCOMPARE(textForm(read::member(s.net(), "mode")), std::string("proxy"));
    QVERIFY(read::member(s.settings(), "systemProxy").is_boolean());
    QCOMPARE(s.update().state, std::string("idle"));

    Json logs = engine.callSync("logs", Json{{"n", 1000}});
    QVERIFY(logs.is_array());
    for (const auto& line : logs) QVERIFY(line.is_object());

    try {
      // Method names are case-sensitive, and the error's message carries the rejected name.
      engine.callSync("Snapshot");
      QFAIL("a misspelt method must fail");
    } catch (const EngineError& e) {
      QCOMPARE(e.code(), std::string("unknown_method"));
      QCOMPARE(e.message(), std::string("Snapshot"));
    }
    engine.callSync("shutdown");
    try {
      engine.callSync("snapshot");
      QFAIL("snapshot after shutdown must fail");
    } catch (const EngineError& e) {
      QCOMPARE(e.code(), std::string("not_initialized"));
    }
  }

  void controllerStartsOnTheRealEngine() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Declared outside the block because the controller's log callback refers to it, and the
    // controller's destructor can still run the event loop and log lines.
    std::vector<std::string> debug;
    {
      AppController ctl(FfiEngine(realLib()), std::nullopt, AppController::defaultHelperSource());
      ctl.setDebugLog([&](const std::string& l) { debug.push_back(l); });
      Task<> init = ctl.init(testInit(dir));
      QTRY_VERIFY_WITH_TIMEOUT(init.done(), 10000);
      init.get();
      QVERIFY(ctl.polling());
      QCOMPARE(ctl.snapshot().hwid().size(), size_t(32));
      // A fresh install is in "proxy" mode, so only systemProxy decides here: true gives "system",
      // false gives "local".
      QCOMPARE(ctl.desktopMode(), ctl.snapshot().settings()["systemProxy"].get<bool>() ? std::string("system")
                                                                                        : std::string("local"));
      QVERIFY(!ctl.busy());  // no account: no connect at launch
      Task<> quit = ctl.shutdown();
      QTRY_VERIFY_WITH_TIMEOUT(quit.done(), 10000);
      QVERIFY(!ctl.polling());
      // The controller's own shutdown() stops polling and requests a disconnect; the engine's
      // "shutdown" is sent separately here.
      FfiEngine(realLib()).callSync("shutdown");
    }
    // refreshImpl() writes the "snapshot: " prefix when reading a snapshot throws, so no line may
    // start with it. Lines starting "update check: " are accepted, since the service address
    // points at a closed port.
    for (const auto& line : debug) QVERIFY2(line.rfind("snapshot: ", 0) != 0, line.c_str());
  }
};

// Supplies a QCoreApplication, so timers and the event loop work without a display.
QTEST_GUILESS_MAIN(RealEngineTest)
#include "real_engine_test.moc"
