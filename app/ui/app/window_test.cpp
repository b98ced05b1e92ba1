// The real window, driven as a person would (clicks on the item tree), over the
// controller and the scripted engine library. Assertions read texts, enabled
// states and accessibility names of items, never pixels.
#include <QLocalSocket>
#include <QQmlEngineExtensionPlugin>
#include <QProcess>
#include <QQmlProperty>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "app/ui/app/runtime.h"
#include "app/ui/desktop/single_instance.h"
#include "app/ui/testsupport/qtest_std.h"

// Drives the complete app through its window: each test scripts the engine's answers, starts an
// App, clicks items by object name, and checks item texts and the calls the engine received. The
// App struct wraps a Runtime whose login entry, clipboard and quit action are replaced, so tests
// leave the desktop alone. Results arrive through the event loop, hence the QTRY_ macros wherever
// an engine answer or a poll must come first. The script is reset before each test, and cleanup
// requires that no engine call is still running.
#define QCOMPARE_JSON(a, b) \
  QVERIFY2((a) == (b), (velkin::base::Dump(a) + " != " + velkin::base::Dump(b)).c_str())
#include "app/ui/testsupport/script.h"

// The QML module is linked in statically, so its plugin must be named in the executable or its
// types would not be registered.
Q_IMPORT_QML_PLUGIN(VelkinPlugin)

using namespace velkin::app;
using velkin::app::testsupport::Script;

namespace {

// An app link with a 16-character token, used wherever a test needs one the app accepts.
const char* kLink = "https://velkin.app/s/abcdefghijklmnop";

Json account(bool has = true) {
  return Json::parse(has ? R"({"has":true,"locations":["Tokyo","Singapore"],
    "servers":[{"id":"hy2-aaaa","name":"Tokyo 1","location":"Tokyo","protocol":"hysteria2","delayMs":42},
               {"id":"hy2-bbbb","name":"Singapore 1","location":"Singapore","protocol":"hysteria2","delayMs":90}],
    "meta":{"upload":1000,"download":2000}})"
                         : R"({"has":false})");
}

// The ui object is taken by value, so the caller's copy stays as it was. The flags set here
// overwrite the caller's, except connectOnLaunch, which is turned off only when the test did not
// choose it; a test that counts "connect" calls relies on that. For "connected" the full status
// replaces the short one.
Json snapshot(const std::string& state, bool has = true, Json ui = Json::object()) {
  ui["telemetryAsked"] = true;
  ui["startAtLoginDefaulted"] = true;
  ui["signedInAt"] = 1;
  if (!ui.contains("connectOnLaunch")) ui["connectOnLaunch"] = false;
  Json status = {{"state", state}};
  if (state == "connected")
    status = Json::parse(R"({"state":"connected","serverId":"hy2-aaaa","serverName":"Tokyo 1","location":"Tokyo",
      "protocol":"hysteria2","delayMs":42,"since":1,"socksPort":17890,"httpPort":17891})");
  return Json{{"status", status},
              {"account", account(has)},
              {"settings", Json{{"net", Json{{"mode", "proxy"}, {"chinaDirect", false}}}, {"systemProxy", true}, {"ui", ui}}},
              {"hwid", "0123456789abcdef"},
              {"update", Json::object()}};
}

// One app: the runtime with its root window, over the scripted library.
struct App {
  // Declared before the runtime, so it is destroyed after it and the folder is still there while
  // the runtime shuts down.
  QTemporaryDir dir;
  std::unique_ptr<Runtime> rt;
  bool quitCalled = false;

  // All replacements are made before start(), so the app does not run with the real ones. The quit
  // callback captures this, so an App must stay where it was created. It records the request
  // instead of ending the test process.
  explicit App(const std::string& lib = testsupport::scriptLibPath()) {
    rt = std::make_unique<Runtime>(lib, "/opt/velkin/bin/velkin-helper");
    rt->controller().setTiming({50, 60, 24 * 3600 * 1000});
    rt->shell().setAutostart(dir.filePath("autostart/velkin.desktop").toStdString(), "/opt/velkin/bin/velkin");
    rt->shell().setQuitter([this] { quitCalled = true; });
    rt->bridge().setClipboard([](const std::string&) {});
  }
  // The order matters: window() is used only after load() has succeeded, and the window is exposed
  // before the engine starts, so later clicks and frame waits have a window that really paints. It
  // returns true even if the engine library cannot be opened, since that failure is shown on a
  // screen.
  bool start() {
    if (!rt->load()) return false;
    rt->window()->show();
    if (!QTest::qWaitForWindowExposed(rt->window())) return false;
    rt->start(Json{{"dir", dir.path().toStdString()}, {"version", "0.3.1"}});
    return true;
  }
  QQuickWindow* window() { return rt->window(); }

  // The item of that object name, visible on screen (popups included).
  QQuickItem* item(const QString& name) { return find(window()->contentItem(), name); }
  // Skips a hidden or fully transparent item together with everything below it. A null result thus
  // means "not on show", which is how the tests check that a screen has gone. The first match in
  // depth-first order wins.
  static QQuickItem* find(QQuickItem* from, const QString& name) {
    if (from == nullptr || !from->isVisible() || from->opacity() <= 0) return nullptr;
    if (from->objectName() == name) return from;
    for (QQuickItem* child : from->childItems())
      if (QQuickItem* hit = find(child, name)) return hit;
    return nullptr;
  }
  // The marker for a missing item keeps "not there" apart from "there with empty text" in a failed
  // comparison.
  QString text(const QString& name) {
    QQuickItem* i = item(name);
    return i == nullptr ? QString("<none>") : i->property("text").toString();
  }
  // Waits (bounded) until no page is sliding in or out, so items are where they will stay.
  bool settled() {
    // Looked up once, since the navigator stays while its pages change. A window without one, such
    // as one showing another root view, counts as settled.
    QQuickItem* nav = find(window()->contentItem(), "navigator");
    QElapsedTimer t;
    t.start();
    while (nav != nullptr && nav->property("busy").toBool() && t.elapsed() < 5000)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return nav == nullptr || !nav->property("busy").toBool();
  }
  // Lets the window lay out and paint once, so positioners have placed newly shown items.
  bool painted() {
    // Created before update(), so a frame that comes at once is still seen.
    QSignalSpy frame(window(), &QQuickWindow::frameSwapped);
    window()->update();
    return frame.wait(2000);
  }
  // Sends a real mouse press and release to the middle of the item. Settling and painting come
  // first because a position read during a slide or before layout would send the click elsewhere.
  // The item is looked up afterwards, in case the page was rebuilt meanwhile. True means the click
  // was sent, not that the item reacted: something lying on top would receive it instead.
  bool click(const QString& name) {
    if (!settled() || !painted()) return false;
    QQuickItem* i = item(name);
    if (i == nullptr || !i->isEnabled()) return false;
    QPointF c = i->mapToScene(QPointF(i->width() / 2, i->height() / 2));
    QTest::mouseClick(window(), Qt::LeftButton, {}, c.toPoint());
    return true;
  }
  // Accessible.name is an attached property, so it can be resolved by name only with the item's
  // QML context.
  QString accessibleName(const QString& name) {
    QQuickItem* i = item(name);
    return i == nullptr ? QString() : QQmlProperty(i, "Accessible.name", qmlContext(i)).read().toString();
  }
  void push(const char* page) { QMetaObject::invokeMethod(window(), "push", Q_ARG(QVariant, page), Q_ARG(QVariant, QVariant())); }
};

// Runs the event loop until no engine call is pending, at most ms milliseconds. The first
// processEvents lets queued work start its calls before they are counted, so an idle count of 0 is
// not taken too early.
bool quiet(int ms = 5000) {
  QElapsedTimer t;
  t.start();
  QCoreApplication::processEvents();
  while (FfiEngine::pendingCalls() > 0 && t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  return FfiEngine::pendingCalls() == 0;
}

}  // namespace

class WindowTest : public QObject {
  Q_OBJECT
  Script script;

 private slots:
  void init() { script.reset(); }
  // Runs after the test's own App has been destroyed. A call still in flight here could otherwise
  // reach into the next test's script.
  void cleanup() { QVERIFY(quiet()); }

  // The "then" part swaps the scripted snapshot once setLink is answered, so the account appears
  // only through a later poll, as with a real engine. The test therefore covers the whole way from
  // the welcome screen through the link page to home.
  void onboardingAddsLinkAndReachesHome() {
    script.set(Json{{"snapshot", Json{{"result", snapshot("disconnected", false)}}},
                    {"setLink", Json{{"result", nullptr}, {"then", Json{{"snapshot", Json{{"result", snapshot("disconnected")}}}}}}}});
    App a;
    QVERIFY(a.start());
    QTRY_VERIFY(a.item("welcomeScreen") != nullptr);
    QVERIFY(a.click("haveLink"));
    QTRY_VERIFY(a.item("linkField") != nullptr);
    a.item("linkField")->setProperty("text", kLink);
    QVERIFY(a.click("addLink"));
    QTRY_VERIFY(a.item("homeScreen") != nullptr);
    QTRY_VERIFY(a.item("linkScreen") == nullptr);  // the sign-in page closed itself
    QCOMPARE_JSON(script.args("setLink").at(0)["link"], Json(kLink));
    QCOMPARE(a.text("statusText"), QString("Tap to connect"));
  }

  // The bar shows the app's own sentence for the code "bad_link", not the engine's message "x".
  // The page stays open so that the link can be corrected.
  void aRefusedLinkShowsTheEnginesReason() {
    script.set(Json{{"snapshot", Json{{"result", snapshot("disconnected", false)}}},
                    {"setLink", Json{{"error", Json{{"code", "bad_link"}, {"message", "x"}}}}}});
    App a;
    QVERIFY(a.start());
    a.push("link");
    QTRY_VERIFY(a.item("linkField") != nullptr);
    a.item("linkField")->setProperty("text", "https://example.com/nope");
    QVERIFY(a.click("addLink"));
    QTRY_COMPARE(a.text("messageBar"), QString("This doesn't look like an Velkin link."));
    QVERIFY(a.item("linkScreen") != nullptr);
  }

  // Follows the button through its three names: Connect, Cancel while the countdown runs, and
  // Disconnect once a poll reports "connected". Advanced mode is set in both snapshots, since the
  // second replaces the first completely.
  void connectReachesConnectedWithServerAndDelay() {
    Json ui = {{"advanced", true}};
    script.set(Json{{"snapshot", Json{{"result", snapshot("disconnected", true, ui)}}},
                    {"connect", Json{{"result", nullptr}, {"then", Json{{"snapshot", Json{{"result", snapshot("connected", true, ui)}}}}}}}});
    App a;
    QVERIFY(a.start());
    QTRY_COMPARE(a.accessibleName("connectButton"), QString("Connect"));
    QVERIFY(a.click("connectButton"));
    // The countdown shows its digits in the button while the engine connects.
    QTRY_VERIFY(a.item("countdownDigit") != nullptr);
    QCOMPARE(a.accessibleName("connectButton"), QString("Cancel"));
    QTRY_COMPARE(a.text("statusText"), QString("Connected"));
    QCOMPARE(a.accessibleName("connectButton"), QString("Disconnect"));
    QCOMPARE(a.text("subText"), QString("Tokyo · Auto"));
    // Opens the connection check, which is where the server, protocol and delay appear.
    QVERIFY(a.click("statusLine"));
    QTRY_COMPARE(a.text("checkServer"), QString("Tokyo 1 · Hysteria 2 · 42 ms"));
    QCOMPARE(a.text("checkTitle"), QString("Your connection is working"));
    // Counts to the end of the whole sequence, so a second connect sent by the countdown or a poll
    // would show.
    QCOMPARE(script.count("connect"), size_t(1));
  }

  // A placeholder account still has its servers in this snapshot, so it is the placeholder flag
  // and not an empty list that disables the button.
  void placeholderAccountMakesTheButtonInert() {
    Json snap = snapshot("disconnected");
    snap["account"]["placeholder"] = true;
    snap["account"]["placeholderKind"] = "invalid";
    script.set(Json{{"snapshot", Json{{"result", snap}}}});
    App a;
    QVERIFY(a.start());
    QTRY_COMPARE(a.text("statusText"), QString("This link no longer works"));
    QVERIFY(!a.item("connectButton")->isEnabled());
    QCOMPARE(a.accessibleName("connectButton"), QString("Connect unavailable"));
    QVERIFY(a.item("locationCard") == nullptr);
    QVERIFY(a.item("action:signInAgain") != nullptr);
    // The keyboard is a second way to press the button. Waiting until the engine is quiet gives a
    // wrongly started call the time to be counted.
    QTest::keyClick(a.window(), Qt::Key_Space);
    QVERIFY(quiet());
    QCOMPARE(script.count("connect"), size_t(0));
  }

  // Choosing a location sends it by name together with an empty server id, then leads back to the
  // home tab without a further click.
  void pickingALocationPinsItAndReturnsHome() {
    script.set(Json{{"snapshot", Json{{"result", snapshot("disconnected")}}}});
    App a;
    QVERIFY(a.start());
    QTRY_VERIFY(a.click("tab:Location"));
    QTRY_VERIFY(a.item("pick:location:Singapore") != nullptr);
    QVERIFY(a.click("pick:location:Singapore"));
    QCOMPARE_JSON(script.args("select").at(0), Json::parse("{\"serverId\":\"\",\"location\":\"Singapore\"}"));
    QTRY_VERIFY(a.item("homeScreen") != nullptr);
    QVERIFY(a.item("locationsScreen") == nullptr);
  }

  void aSettingsSwitchReachesSetSettings() {
    script.set(Json{{"snapshot", Json{{"result", snapshot("disconnected")}}}});
    App a;
    QVERIFY(a.start());
    // QTRY_VERIFY evaluates its expression again after it has first succeeded, so the click can be
    // sent twice. That does no harm on a tab, but the switch below is clicked under plain QVERIFY,
    // as a second click would turn it back.
    QTRY_VERIFY(a.click("tab:Settings"));
    QTRY_VERIFY(a.item("chinaDirect:switch") != nullptr);
    // Counted relative to this point, because the app may store settings of its own while
    // starting.
    size_t before = script.count("setSettings");
    QVERIFY(a.click("chinaDirect:switch"));
    QTRY_COMPARE(script.count("setSettings"), before + 1);
    Json sent = script.args("setSettings").back();
    QVERIFY2(sent["net"]["chinaDirect"] == Json(true), velkin::base::Dump(script.calls()).c_str());
    QCOMPARE_JSON(sent["net"]["mode"], Json("proxy"));  // the whole object goes back
    QCOMPARE_JSON(sent["ui"]["telemetryAsked"], Json(true));
  }

  void theLogsScreenShowsTheEnginesLines() {
    Json lines = Json::parse(R"([{"t":1767000000000,"level":"info","src":"engine","msg":"probe round done"},
                                 {"t":1767000001000,"level":"error","src":"hysteria","msg":"Handshake refused"}])");
    script.set(Json{{"snapshot", Json{{"result", snapshot("disconnected", true, Json{{"advanced", true}})}}},
                    {"logs", Json{{"result", lines}}}});
    App a;
    QVERIFY(a.start());
    a.push("logs");
    // Checks parts of the text and not whole lines, since each line begins with a local time that
    // depends on the machine's zone.
    QTRY_VERIFY(a.text("logText").contains("info engine: probe round done"));
    QVERIFY(a.text("logText").contains("error hysteria: Handshake refused"));
    // Upper case on purpose: the search must find "Handshake" regardless of case.
    a.item("logSearch")->setProperty("text", "HANDSHAKE");
    QTRY_VERIFY(!a.text("logText").contains("probe round"));
    QVERIFY(a.text("logText").contains("Handshake refused"));
    // A search without hits ends in the same text as an empty log.
    a.item("logSearch")->setProperty("text", "nothing like this");
    QTRY_COMPARE(a.text("logText"), QString("No log lines yet."));
  }

  // Runs the real app binary as the second instance. The test runner must pass its path in
  // VELKIN_APP_BIN; the socket name goes over in the environment, so an app already running on the
  // machine is not reached.
  void aLinkHandedToASecondInstanceArrives() {
    script.set(Json{{"snapshot", Json{{"result", snapshot("disconnected")}}}});
    App a;
    QVERIFY(a.start());
    QTRY_VERIFY(a.rt->controller().polling());
    QTemporaryDir sock;
    QString name = sock.filePath("instance.sock");
    SingleInstance single;
    QObject::connect(&single, &SingleInstance::linkReceived, &a.rt->shell(), &QtShell::openLink);
    QVERIFY(single.listen(name));
    // Links that arrive before the root is ready are kept and taken later. Waiting here makes sure
    // this test covers the way a link takes in a running app.
    QTRY_VERIFY(a.rt->qml().rootReady());
    QVERIFY(quiet());  // the early links have been taken

    QProcess second;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("VELKIN_INSTANCE_SOCKET", name);
    second.setProcessEnvironment(env);
    second.start(qEnvironmentVariable("VELKIN_APP_BIN"), {kLink});
    // This wait does not run the event loop of the test, so the second process has to write its
    // link and exit without an answer from the first.
    QVERIFY(second.waitForFinished(10000));
    QCOMPARE(second.exitCode(), 0);

    // The link is not added straight away: a dialog asks first, and setLink is called only after
    // the click.
    QTRY_VERIFY(a.item("linkAdd") != nullptr);
    QVERIFY(a.click("linkAdd"));
    QTRY_COMPARE(script.count("setLink"), size_t(1));
    QCOMPARE_JSON(script.args("setLink").at(0)["link"], Json(kLink));
  }

  // Sends malformed messages one by one over a raw socket. Each must leave the link dialog closed,
  // and those that break the protocol must also be noted in the log. A good link at the end shows
  // that the listener survived them.
  void badInputOnTheInstanceSocketIsIgnored() {
    script.set(Json{{"snapshot", Json{{"result", snapshot("disconnected")}}}});
    App a;
    QVERIFY(a.start());
    QTRY_VERIFY(a.rt->controller().polling());
    QVERIFY(quiet());
    QTemporaryDir sock;
    QString name = sock.filePath("instance.sock");
    SingleInstance single;
    std::vector<std::string> notes;
    single.setLog([&](const std::string& n) { notes.push_back(n); });
    QObject::connect(&single, &SingleInstance::linkReceived, &a.rt->shell(), &QtShell::openLink);
    QVERIFY(single.listen(name));
    QTRY_VERIFY(a.rt->qml().rootReady());

    struct Case {
      QByteArray bytes;
      const char* note;  // "" when nothing is noted
    } cases[] = {
        {"garbage\n", "unknown message"},
        {"open \xff\xfe\n", "not UTF-8"},
        {QByteArray("open https://velkin.app/s/") + QByteArray(SingleInstance::kMaxLine, 'a') + "\n", "over-long"},
        {"open ftp://velkin.app/s/abcdefghijklmnop\n", ""},  // unknown scheme: dropped without a word
        {QByteArray("open https://velkin.app/s/") + QByteArray(600, 'a') + "\n", ""},  // over 512: not a link
    };
    for (const Case& c : cases) {
      notes.clear();
      QLocalSocket s;
      s.connectToServer(name);
      QVERIFY(s.waitForConnected(2000));
      s.write(c.bytes);
      QVERIFY(s.waitForBytesWritten(2000));
      // Only cases with an expected note wait for one; for the others the check is that no dialog
      // opens.
      if (*c.note != '\0') {
        QTRY_VERIFY(!notes.empty());
        QVERIFY2(notes.front().find(c.note) != std::string::npos, notes.front().c_str());
      }
      s.disconnectFromServer();
      QTest::qWait(0);
      QCoreApplication::processEvents();
      QVERIFY(a.item("linkDialog") == nullptr);
    }
    // The channel still works after all of that.
    QVERIFY(SingleInstance::handOver(name, {kLink}));
    QTRY_VERIFY(a.item("linkAdd") != nullptr);
  }

  // Hiding depends on state the shell receives from the app, so the test waits for hideOnClose
  // before it closes the window. The connection must survive: no disconnect is sent.
  void closingTheWindowWhileSignedInHidesIt() {
    script.set(Json{{"snapshot", Json{{"result", snapshot("connected")}}}});
    App a;
    QVERIFY(a.start());
    QTRY_VERIFY(read::_b(a.rt->shell().lastState(), "hideOnClose"));
    a.window()->close();
    QTRY_VERIFY(!a.window()->isVisible());
    QVERIFY(!a.rt->shell().quitting());
    // The shell told the app it hid the window, which remembers that once.
    QTRY_VERIFY(!script.args("setSettings").empty());
    QCOMPARE_JSON(script.args("setSettings").back()["ui"]["closeHintSeen"], Json(true));
    QCOMPARE(script.count("disconnect"), size_t(0));
  }

  // The answer to disconnect is held back for 400 ms. That leaves time to see that the call has
  // gone out while the app has not quit yet. Polling has stopped by the time it does.
  void quitAwaitsDisconnect() {
    script.set(Json{{"snapshot", Json{{"result", snapshot("connected")}}},
                    {"disconnect", Json{{"result", nullptr}, {"delayMs", 400}}}});
    App a;
    QVERIFY(a.start());
    QTRY_VERIFY(a.rt->controller().polling());
    QTRY_VERIFY(a.rt->shell().menu()->findChild<QAction*>("quit") != nullptr);
    a.rt->shell().menu()->findChild<QAction*>("quit")->trigger();
    QTRY_COMPARE(script.count("disconnect"), size_t(1));
    QVERIFY(!a.quitCalled);  // the engine has not answered yet
    QTRY_VERIFY(a.quitCalled);
    QVERIFY(!a.rt->controller().polling());
  }

  // The interface loads without the engine, so start() succeeds and the failure is shown on a
  // screen of its own, which names the path and offers a working quit button.
  void aMissingEngineLibraryShowsTheStartError() {
    App a("/nonexistent/libvelkin.so");
    QVERIFY(a.start());
    QTRY_VERIFY(a.item("startErrorScreen") != nullptr);
    QCOMPARE(a.text("startErrorTitle"), QString("Velkin can't start"));
    QVERIFY(a.text("startErrorDetail").contains("/nonexistent/libvelkin.so"));
    QVERIFY(a.item("startErrorQuit")->isEnabled());
  }

  // The scripted connect takes 1500 ms. The clock starts once the call is inside the engine, so
  // changing tabs in under 1000 ms with a call still pending shows that the UI thread did not wait
  // for it.
  void theWindowStaysResponsiveWhileTheEngineIsSlow() {
    script.set(Json{{"snapshot", Json{{"result", snapshot("disconnected")}}},
                    {"connect", Json{{"result", nullptr}, {"delayMs", 1500}}}});
    App a;
    QVERIFY(a.start());
    QTRY_VERIFY(a.rt->controller().polling());
    QVERIFY(a.click("connectButton"));
    QTRY_COMPARE(script.count("connect"), size_t(1));
    // While "connect" is inside the engine the UI thread keeps running: the
    // countdown ticks down and the tabs answer clicks.
    QElapsedTimer t;
    t.start();
    QVERIFY(a.click("tab:Settings"));
    QTRY_VERIFY(a.item("settingsScreen") != nullptr);
    QVERIFY(FfiEngine::pendingCalls() > 0);
    QVERIFY(t.elapsed() < 1000);
  }
};

QTEST_MAIN(WindowTest)
#include "window_test.moc"
