// The controller against the scripted engine library, through the real FFI path.
// The test plays the engine: it scripts each method's replies and the snapshot
// the engine would report, and moves a virtual clock.
#include <QSignalSpy>
#include <QTest>

#include "app/ui/state/controller.h"
#include "app/ui/state/copy.h"
#include "app/ui/testsupport/qtest_std.h"
#include "app/ui/testsupport/script.h"

using namespace velkin::app;
using velkin::app::testsupport::Script;
using velkin::base::Dump;

namespace {

// Milliseconds, as the one-minute steps of 60'000 below show. init() puts the clock back to this
// value before each test, so an expected time is kStart plus whatever the test has added since.
constexpr int64_t kStart = 1'767'000'000'000;
// Handed to the controller by make(). helperReinstall() expects it back as the "source" argument
// of both helper requests, so the text must match exactly.
const char* kHelper = "/opt/velkin/bin/velkin-helper";

// Malformed text throws here, in the test, before anything reaches the script. Objects keep the
// order in which keys were inserted, so comparisons of dumped text further down check key order as
// well as values.
Json parse(const std::string& text) { return Json::parse(text); }

// A snapshot object: status, account and settings given as JSON texts.
Json snapshotJson(const std::string& status, const std::string& account = R"({"has":true})",
                  const std::string& settings = R"({"net":{"mode":"proxy"},"shareTelemetry":true,"ui":{"signedInAt":1}})",
                  const std::string& update = "{}") {
  // The default settings already hold ui.signedInAt. Without it, a signed-in account makes the
  // controller write a stamp on refresh, and that extra setSettings request would upset tests that
  // count writes or read the first one. Tests that replace the settings therefore set signedInAt
  // themselves or use an account with "has" false, unless the stamp is what they look at.
  return Json{{"status", parse(status)},
              {"account", parse(account)},
              {"settings", parse(settings)},
              {"hwid", "0123456789abcdef0123456789abcdef"},
              {"update", parse(update)}};
}

// Runs the event loop until the task completes (bounded).
template <class T>
bool finish(const Task<T>& t, int ms = 5000) {
  // True means only that the task ended, with a value or with an error, so callers go on to check
  // hasError() or get(). On a timeout the result is false and nothing is reported, which is why
  // calls are wrapped in QVERIFY.
  QElapsedTimer timer;
  timer.start();
  while (!t.done() && timer.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  // Read again rather than assumed from the loop: the task may have completed in the very pass
  // that used up the time.
  return t.done();
}

// Runs the event loop until no engine request is in flight (bounded): a request
// still on its worker would be recorded by the script later, or by the next test.
bool quiet(int ms = 5000) {
  QElapsedTimer timer;
  timer.start();
  // One pass runs even when no call is pending, so that events already queued get a chance to be
  // delivered, and perhaps to start a request, before the count is looked at.
  QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  while (FfiEngine::pendingCalls() > 0 && timer.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  return FfiEngine::pendingCalls() == 0;
}

// Runs for the whole time with no early exit. It suits checks that something does not happen,
// where there is no condition to wait for.
void settle(int ms) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

}  // namespace

// Each private slot is a test, and Qt Test takes its rows from the slot of the same name ending in
// _data. init() and cleanup() are names Qt Test knows: they run around every test and every row,
// so rows share no controller, clock or script state.
class ControllerTest : public QObject {
  Q_OBJECT

 private:
  Script script;
  // Replaced by make() and destroyed in cleanup(). The callbacks given to it write to the members
  // below, so it has to go while those still exist.
  std::unique_ptr<AppController> ctl;
  // The controller reads this through a callback, so changing the variable is enough to move its
  // time. Real time spent in the event loop does not count towards it.
  int64_t clock = kStart;
  std::vector<std::string> debugLines;
  // Codes the controller asked to exit with. They are collected here in place of ending the
  // process, so a test can check that an exit was requested, or that none was.
  std::vector<int> exits;

  // May be called again within a test for a controller with fresh state or another provider. The
  // new controller is built first, and the assignment then destroys the old one.
  void make(std::optional<AppController::DeviceIdProvider> provider = std::nullopt) {
    ctl = std::make_unique<AppController>(FfiEngine(testsupport::scriptLibPath()), std::move(provider), kHelper);
    ctl->setClock([this] { return clock; });
    // Timers that never fire within a test unless it shortens them: a countdown that
    // ticks on its own would change what a test reads after running the event loop.
    ctl->setTiming({100000, 100000, 100000});
    ctl->setDebugLog([this](const std::string& l) { debugLines.push_back(l); });
    ctl->setExit([this](int code) { exits.push_back(code); });
  }

  // The reply stays in force until it is replaced, so repeated refreshes and timer polls all get
  // the same one. The controller notices a change only when it next asks for a snapshot.
  void engineReports(const Json& snapshot) { script.result("snapshot", snapshot); }
  // The default account and settings with this status.
  void engineReports(const char* status) { engineReports(snapshotJson(status)); }
  // Separate overloads for const char* and std::string keep the calls unambiguous: a bare literal
  // would otherwise convert equally well to a string and to a JSON value. This one takes the
  // output of Dump().
  void engineReports(const std::string& status) { engineReports(snapshotJson(status)); }

  // The requests of a method the engine received so far, after letting workers finish.
  std::vector<Json> sent(const std::string& method) {
    // The pause comes first because a follow-up request may not have started yet. quiet() alone
    // could see a count of zero and return too early. The list is in call order: [0] is the first
    // request and back() the latest.
    settle(30);
    quiet();
    return script.args(method);
  }

 private slots:
  void init() {
    // The script is emptied before make(), so that the new controller cannot meet replies or call
    // counts left by the previous test.
    script.reset();
    clock = kStart;
    debugLines.clear();
    exits.clear();
    make();
  }
  void cleanup() {
    // The controller goes first, so it can start no further request. Waiting then makes sure that
    // nothing still on a worker is recorded in the next test's counts.
    ctl.reset();
    QVERIFY(quiet());
  }

  // ---- start-up ----

  void failingInitKeepsTheEmptySnapshot() {
    // The arguments are the method, the error code and the engine's message text.
    script.fail("init", "internal", "state dir required");
    Task<> t = ctl->init(Json{{"dir", ""}});
    QVERIFY(finish(t));
    QVERIFY(t.hasError());
    // A failed init has to stop there: no polling, no snapshot request, no update check and no
    // launch connect. The empty hwid shows that the initial snapshot is still in place.
    QVERIFY(!ctl->polling());
    QCOMPARE(ctl->snapshot().hwid(), std::string());
    QCOMPARE(script.count("snapshot"), size_t(0));
    QCOMPARE(script.count("checkUpdate"), size_t(0));
    QCOMPARE(script.count("connect"), size_t(0));
  }

  // Follows one whole run: init, the first snapshot, polling, the immediate and the repeated
  // update check, then shutdown. The default settings do not turn connectOnLaunch off, so a launch
  // connect happens here too, though the test does not look at it.
  void initPollsAndChecksForUpdates() {
    // The update period leaves ample time to see the first check alone, even on a loaded machine.
    ctl->setTiming({30, 100, 1500});
    engineReports(R"({"state":"disconnected"})");
    Task<> t = ctl->init(Json{{"dir", "/tmp/x"}});
    QVERIFY(finish(t));
    QVERIFY(!t.hasError());
    QVERIFY(ctl->polling());
    QCOMPARE(ctl->snapshot().hwid(), std::string("0123456789abcdef0123456789abcdef"));
    QCOMPARE(sent("init")[0]["dir"].get<std::string>(), std::string("/tmp/x"));
    QCOMPARE(script.count("checkUpdate"), size_t(1));
    QCOMPARE(script.count("helperChanged"), size_t(0));  // not in full-device mode
    // Once a second in the app; every 30 ms here.
    QTRY_VERIFY_WITH_TIMEOUT(script.count("snapshot") >= 4, 3000);
    // The daily update check, every 1.5 s here.
    QTRY_VERIFY_WITH_TIMEOUT(script.count("checkUpdate") >= 2, 8000);
    // Shutdown stops the polling and sends a single disconnect.
    Task<> s = ctl->shutdown();
    QVERIFY(finish(s));
    QVERIFY(!ctl->polling());
    QCOMPARE(script.count("disconnect"), size_t(1));
  }

  // With a real account the launch connects unless connectOnLaunch is exactly false, and even then
  // if wasConnected is exactly true. A missing account or a placeholder overrules both settings.
  void connectOnLaunch_data() {
    QTest::addColumn<std::string>("account");
    QTest::addColumn<std::string>("ui");
    QTest::addColumn<bool>("connects");
    QTest::newRow("default is on") << std::string(R"({"has":true})") << std::string("{}") << true;
    QTest::newRow("not a truth value counts as on") << std::string(R"({"has":true})")
                                                    << std::string(R"({"connectOnLaunch":"no"})") << true;
    QTest::newRow("off but was connected") << std::string(R"({"has":true})")
                                           << std::string(R"({"connectOnLaunch":false,"wasConnected":true})") << true;
    // The number 1 is not the JSON value true, so wasConnected does not count here and the launch
    // stays disconnected. The row "not a truth value counts as on" shows the other side: "no" is
    // not false, so that setting keeps its default.
    QTest::newRow("off and was not connected") << std::string(R"({"has":true})")
                                               << std::string(R"({"connectOnLaunch":false,"wasConnected":1})")
                                               << false;
    QTest::newRow("placeholder never") << std::string(R"({"has":true,"placeholder":true,"placeholderKind":"paused"})")
                                       << std::string(R"({"connectOnLaunch":true,"wasConnected":true})") << false;
    QTest::newRow("no account") << std::string(R"({"has":false})") << std::string(R"({"connectOnLaunch":true})")
                                << false;
  }
  void connectOnLaunch() {
    QFETCH(std::string, account);
    QFETCH(std::string, ui);
    QFETCH(bool, connects);
    Json ui1 = parse(ui);
    // Added to every row so that the controller has no stamp of its own to write during the
    // launch.
    ui1["signedInAt"] = 1;
    engineReports(snapshotJson(R"({"state":"disconnected"})", account, Dump(Json{{"ui", ui1}})));
    Task<> t = ctl->init(Json::object());
    // A launch connect starts at once: the action is busy when init completes. Read
    // at that moment: by the time finish() returns, a quick connect may be over.
    std::optional<bool> busyAtInit;
    t.onDone([&] { busyAtInit = ctl->busy(); });
    QVERIFY(finish(t));
    // True in every row, also in those that do not connect: it says that the launch decision has
    // been made, not that a connection was tried.
    QVERIFY(ctl->launchConnectDone());
    // The optional tells a callback that did not run apart from one that read "not busy". A plain
    // bool would let the rows that expect false pass without any reading.
    QVERIFY(busyAtInit.has_value());
    QCOMPARE(*busyAtInit, connects);
    // The count is final only after the action has ended, so this wait comes before it. The limit
    // is generous because a launch connect may still be running.
    QTRY_VERIFY_WITH_TIMEOUT(!ctl->busy(), 10000);
    QCOMPARE(script.count("connect"), size_t(connects ? 1 : 0));
    QVERIFY(!ctl->countdown().has_value());
  }

  // "step" is the scripted reply to helperChanged, and the two numbers are how many helperChanged
  // and installHelper requests should follow. Only a JSON true leads to an install; the text
  // "true" and an engine error do not. Outside "tun" mode the question is not asked at all.
  void helperReinstall_data() {
    QTest::addColumn<std::string>("mode");
    QTest::addColumn<std::string>("step");
    QTest::addColumn<int>("asked");
    QTest::addColumn<int>("installs");
    QTest::newRow("changed") << std::string("tun") << std::string(R"({"result":true})") << 1 << 1;
    QTest::newRow("unchanged") << std::string("tun") << std::string(R"({"result":false})") << 1 << 0;
    QTest::newRow("text true is not true") << std::string("tun") << std::string(R"({"result":"true"})") << 1 << 0;
    QTest::newRow("engine error ignored") << std::string("tun") << std::string(R"({"error":{"code":"unsupported"}})")
                                          << 1 << 0;
    QTest::newRow("proxy mode never asks") << std::string("proxy") << std::string(R"({"result":true})") << 0 << 0;
  }
  void helperReinstall() {
    QFETCH(std::string, mode);
    QFETCH(std::string, step);
    QFETCH(int, asked);
    QFETCH(int, installs);
    // An account with "has" false keeps the launch connect out of this test.
    engineReports(snapshotJson(R"({})", R"({"has":false})", Dump(Json{{"net", {{"mode", mode}}}})));
    script.set(Json{{"helperChanged", parse(step)}});
    QVERIFY(finish(ctl->init(Json::object())));
    // The helper check may still be going on when init completes, so its requests get time to
    // appear before they are counted.
    settle(100);
    std::vector<Json> changed = sent("helperChanged");
    QCOMPARE(int(changed.size()), asked);
    for (const auto& a : changed) QCOMPARE(a["source"].get<std::string>(), std::string(kHelper));
    std::vector<Json> inst = sent("installHelper");
    QCOMPARE(int(inst.size()), installs);
    for (const auto& a : inst) QCOMPARE(a["source"].get<std::string>(), std::string(kHelper));
    // Holds for the engine error row too: a helper check that fails leaves nothing for the user to
    // read.
    QVERIFY(!ctl->message().has_value());
  }

  // ---- refreshing ----

  void refreshKeepsThePreviousSnapshotOnBadReplies_data() {
    // The rows fall into two groups. A well-formed reply whose result is not an object is dropped
    // silently, while an engine error, unreadable text or no reply at all also leaves a debug
    // line. In both groups the old snapshot stays.
    QTest::addColumn<std::string>("step");
    QTest::addColumn<bool>("logged");
    QTest::newRow("list") << std::string(R"({"result":[1,2]})") << false;
    QTest::newRow("null result") << std::string(R"({"result":null})") << false;
    QTest::newRow("text") << std::string(R"({"result":"connected"})") << false;
    QTest::newRow("engine error") << std::string(R"({"error":{"code":"not_initialized","message":"call init first"}})")
                                  << true;
    QTest::newRow("not JSON") << std::string(R"({"raw":"<html>"})") << true;
    QTest::newRow("no reply") << std::string(R"({"null":true})") << true;
  }
  void refreshKeepsThePreviousSnapshotOnBadReplies() {
    QFETCH(std::string, step);
    QFETCH(bool, logged);
    engineReports(R"({"state":"connected","location":"Tokyo"})");
    // refreshSnapshot() works synchronously: the new snapshot can be read on the next line without
    // running the event loop.
    ctl->refreshSnapshot();
    QCOMPARE(ctl->snapshot().status().state, std::string("connected"));
    script.set(Json{{"snapshot", parse(step)}});
    // Attached after the good refresh, so it counts only signals caused by the bad reply. There
    // must be none, since nothing visible changed.
    QSignalSpy spy(ctl.get(), &AppController::changed);
    ctl->refreshSnapshot();
    QCOMPARE(spy.count(), 0);
    QCOMPARE(ctl->snapshot().status().location, std::string("Tokyo"));
    QCOMPARE(!debugLines.empty(), logged);
    if (logged) QVERIFY(debugLines.back().rfind("snapshot: ", 0) == 0);
  }

  // The script does not apply writes, so both refreshes report signedInAt as null. The single
  // write therefore proves that the controller itself remembers having stamped. It sends the
  // complete settings with pref and theme kept, and takes the time from the virtual clock.
  void signedInAtIsStampedOncePerRun() {
    engineReports(snapshotJson("{}", R"({"has":true})", R"({"pref":"auto","ui":{"theme":"dark","signedInAt":null}})"));
    ctl->refreshSnapshot();
    ctl->refreshSnapshot();
    std::vector<Json> writes = sent("setSettings");
    QCOMPARE(writes.size(), size_t(1));
    QCOMPARE(Dump(writes[0]), Dump(Json{{"pref", "auto"}, {"ui", {{"theme", "dark"}, {"signedInAt", kStart}}}}));
    QVERIFY(ctl->signedInStamped());
    // An account whose settings already hold it is left alone.
    script.reset();
    // A new controller is needed here because the old one has already stamped and would write
    // nothing whatever the settings held.
    make();
    engineReports(snapshotJson("{}", R"({"has":true})", R"({"ui":{"signedInAt":5}})"));
    ctl->refreshSnapshot();
    QCOMPARE(sent("setSettings").size(), size_t(0));
  }

  // ---- connecting: countdown and attempts ----

  // The countdown's own timer: 3, 2, 1, then none, shown as "connecting" throughout.
  void countdownShowsThreeDigitsAndConnecting() {
    // The three values are the snapshot poll, the countdown tick and the update check, in
    // milliseconds. Only the tick is shortened, so a poll cannot add signals of its own to what
    // the test collects.
    ctl->setTiming({100000, 100, 100000});
    engineReports(R"({"state":"disconnected"})");
    ctl->refreshSnapshot();
    std::vector<std::optional<int>> seen;
    std::vector<std::string> viewStates;
    QObject::connect(ctl.get(), &AppController::changed, [&] {
      // The signal can fire more than once for the same digit, so repeats are skipped and the list
      // shows each step once. The view state is stored for every signal, because a single wrong
      // one in between would show as a flicker.
      if (seen.empty() || seen.back() != ctl->countdown()) seen.push_back(ctl->countdown());
      viewStates.push_back(ctl->view().status().state);
    });
    Task<bool> t = ctl->connect(true);
    // The digit and the "connecting" view are in place as soon as connect(true) returns, before
    // the event loop has run.
    QCOMPARE(ctl->countdown(), std::optional<int>(3));
    QCOMPARE(ctl->view().status().state, std::string("connecting"));
    QVERIFY(finish(t));
    QVERIFY(t.get());
    // The task ends with the engine's answer to the connect request; the countdown runs on by
    // itself and is waited for separately.
    QTRY_VERIFY_WITH_TIMEOUT(!ctl->countdown().has_value(), 5000);
    QCOMPARE(seen, (std::vector<std::optional<int>>{3, 2, 1, std::nullopt}));
    QVERIFY(viewStates.size() >= 4);
    // The last entry is left out because it belongs to the signal that ends the countdown. Writing
    // i + 1 < size() avoids size() - 1, which would wrap round on an empty list.
    for (size_t i = 0; i + 1 < viewStates.size(); ++i) QCOMPARE(viewStates[i], std::string("connecting"));
    QCOMPARE(viewStates.back(), std::string("disconnected"));  // the snapshot itself again
    // The attempt began at kStart and the clock has not moved since, although the ticks took real
    // time. The recorded duration is therefore exactly 1000 ms.
    clock += 1000;
    engineReports(R"({"state":"connected","serverId":"hy2-0123456789","protocol":"hysteria2"})");
    ctl->refreshSnapshot();
    QCOMPARE(ctl->view().status().state, std::string("connected"));
    std::vector<Json> records = sent("telemetryRecord");
    QCOMPARE(records.size(), size_t(1));
    QCOMPARE(records[0]["ttcMs"].get<int64_t>(), int64_t(1000));
  }

  // The engine connects while the countdown still runs (its ticks are far apart here,
  // so no tick can end it while the test looks).
  void connectedDuringTheCountdown() {
    engineReports(R"({"state":"disconnected"})");
    ctl->refreshSnapshot();
    script.set(Json{{"connect", Json{{"delayMs", 20}}}});
    Task<bool> t = ctl->connect(true);
    QVERIFY(finish(t));
    QVERIFY(t.get());
    clock += 1000;
    engineReports(R"({"state":"connected","serverId":"hy2-0123456789","protocol":"hysteria2"})");
    ctl->refreshSnapshot();
    // The snapshot already says "connected" while the view still says "connecting". The countdown
    // changes only what is shown, not the state the controller holds.
    QCOMPARE(ctl->countdown(), std::optional<int>(3));
    QCOMPARE(ctl->snapshot().status().state, std::string("connected"));
    QCOMPARE(ctl->view().status().state, std::string("connecting"));
    // Recorded at the moment the engine reported "connected", not when the countdown ends.
    std::vector<Json> records = sent("telemetryRecord");
    QCOMPARE(records.size(), size_t(1));
    // Compares the complete record, including key order. "fail" is present but empty on success,
    // and ttcMs is the 1000 ms added to the clock above.
    QCOMPARE(Dump(records[0]), Dump(Json{{"serverId", "hy2-0123456789"},
                                         {"protocol", "hysteria2"},
                                         {"outcome", "ok"},
                                         {"ttcMs", 1000},
                                         {"fail", ""}}));
    // The attempt is closed by its record, so a later snapshot cannot record it a second time.
    QVERIFY(!ctl->attemptStartedAt().has_value());
    // The successful connect remembered it for the next start.
    std::vector<Json> writes = sent("setSettings");
    QVERIFY(!writes.empty());
    QCOMPARE(writes.front()["ui"]["wasConnected"].get<bool>(), true);
  }

  // "error" is the text reported in the status and "category" the reason expected in the record:
  // auth_rejected gives "auth", and a code such as dns gives "unreachable".
  void countdownEndsOnNoRoute_data() {
    QTest::addColumn<std::string>("error");
    QTest::addColumn<std::string>("category");
    QTest::newRow("auth") << std::string("auth_rejected") << std::string("auth");
    QTest::newRow("other") << std::string("dns") << std::string("unreachable");
  }
  // A no_route report removes the countdown at once and is shown as it is. It also settles the
  // attempt as a failure, timed from its start: the clock moved from kStart by 400, so ttcMs is
  // 400.
  void countdownEndsOnNoRoute() {
    QFETCH(std::string, error);
    QFETCH(std::string, category);
    engineReports(R"({"state":"disconnected"})");
    ctl->refreshSnapshot();
    QVERIFY(finish(ctl->connect(true)));
    QCOMPARE(ctl->countdown(), std::optional<int>(3));
    clock += 400;
    engineReports(Dump(Json{{"state", "no_route"}, {"error", error}}));
    ctl->refreshSnapshot();
    QVERIFY(!ctl->countdown().has_value());
    QCOMPARE(ctl->view().status().state, std::string("no_route"));
    std::vector<Json> records = sent("telemetryRecord");
    QCOMPARE(records.size(), size_t(1));
    QCOMPARE(records[0]["outcome"].get<std::string>(), std::string("fail"));
    QCOMPARE(records[0]["fail"].get<std::string>(), category);
    QCOMPARE(records[0]["ttcMs"].get<int64_t>(), int64_t(400));
  }

  // The countdown hides only some states. "disconnected" and "connected" are shown as
  // "connecting", while "reconnecting" and "disconnecting" come through unchanged.
  void viewDuringTheCountdown_data() {
    QTest::addColumn<std::string>("state");
    QTest::addColumn<std::string>("shown");
    QTest::newRow("disconnected") << std::string("disconnected") << std::string("connecting");
    QTest::newRow("connected") << std::string("connected") << std::string("connecting");
    QTest::newRow("reconnecting") << std::string("reconnecting") << std::string("reconnecting");
    QTest::newRow("disconnecting") << std::string("disconnecting") << std::string("disconnecting");
  }
  void viewDuringTheCountdown() {
    QFETCH(std::string, state);
    QFETCH(std::string, shown);
    engineReports(Dump(Json{{"state", state}, {"location", "Tokyo"}}));
    ctl->refreshSnapshot();
    QCOMPARE(ctl->view().status().state, state);  // no countdown: the snapshot itself
    QVERIFY(finish(ctl->connect(true)));
    QVERIFY(ctl->countdown().has_value());
    QCOMPARE(ctl->view().status().state, shown);
    // Only the state is replaced in the view. Other fields of the status, such as the location,
    // still come from the snapshot, and the snapshot keeps its own state.
    QCOMPARE(ctl->view().status().location, std::string("Tokyo"));
    QCOMPARE(ctl->snapshot().status().state, state);
  }

  // The limit is checked when a snapshot is refreshed, against the virtual clock, and it includes
  // its end point: at 59'999 ms the attempt is still open, and one millisecond more makes it a
  // "timeout" failure with ttcMs 60'000.
  void attemptTimesOutAfterOneMinute() {
    engineReports(R"({"state":"connecting"})");
    QVERIFY(finish(ctl->connect()));
    clock += 59'999;
    ctl->refreshSnapshot();
    QCOMPARE(sent("telemetryRecord").size(), size_t(0));
    QVERIFY(ctl->attemptStartedAt().has_value());
    clock += 1;
    ctl->refreshSnapshot();
    std::vector<Json> records = sent("telemetryRecord");
    QCOMPARE(records.size(), size_t(1));
    QCOMPARE(records[0]["fail"].get<std::string>(), std::string("timeout"));
    QCOMPARE(records[0]["ttcMs"].get<int64_t>(), int64_t(60'000));
    // Settled: later snapshots record nothing more.
    engineReports(R"({"state":"connected"})");
    ctl->refreshSnapshot();
    QCOMPARE(sent("telemetryRecord").size(), size_t(1));
  }

  // Maps the code of a failed connect request to the recorded category. no_servers and paused
  // count as no attempt worth recording, port_in_use becomes "local", and a code without a
  // category of its own becomes "other".
  void failedConnect_data() {
    QTest::addColumn<std::string>("code");
    QTest::addColumn<std::string>("category");  // "" when nothing is recorded
    QTest::newRow("no_servers records nothing") << std::string("no_servers") << std::string();
    QTest::newRow("paused records nothing") << std::string("paused") << std::string();
    QTest::newRow("port_in_use is local") << std::string("port_in_use") << std::string("local");
    QTest::newRow("timeout") << std::string("timeout") << std::string("timeout");
    QTest::newRow("unknown is other") << std::string("weird") << std::string("other");
  }
  // An engine error ends the task normally with false and does not throw. The countdown, the busy
  // flag and the open attempt must all be gone afterwards, while the code and its message stay for
  // the caller to show.
  void failedConnect() {
    QFETCH(std::string, code);
    QFETCH(std::string, category);
    engineReports(R"({"state":"disconnected"})");
    ctl->refreshSnapshot();
    script.fail("connect", code);
    Task<bool> t = ctl->connect(true);
    QVERIFY(finish(t));
    QVERIFY(!t.get());
    QVERIFY(!ctl->countdown().has_value());
    QVERIFY(!ctl->busy());
    QCOMPARE(ctl->lastErrorCode(), std::optional<std::string>(code));
    QCOMPARE(ctl->message(), std::optional<std::string>(errorMessage(code)));
    QVERIFY(!ctl->attemptStartedAt().has_value());
    std::vector<Json> records = sent("telemetryRecord");
    QCOMPARE(records.size(), size_t(category.empty() ? 0 : 1));
    if (!category.empty()) {
      QCOMPARE(records[0]["outcome"].get<std::string>(), std::string("fail"));
      QCOMPARE(records[0]["fail"].get<std::string>(), category);
    }
    QCOMPARE(sent("setSettings").size(), size_t(0));  // wasConnected is written only after a good connect
  }

  // Goes through the three ways an attempt can end, which are success, a failed request and a
  // timeout. With shareTelemetry off, none of them may send a record.
  void noTelemetryWithoutConsent() {
    Json settings = {{"shareTelemetry", false}, {"ui", {{"signedInAt", 1}}}};
    engineReports(snapshotJson(R"({"state":"connecting"})", R"({"has":true})", Dump(settings)));
    ctl->refreshSnapshot();
    QVERIFY(finish(ctl->connect()));
    engineReports(snapshotJson(R"({"state":"connected"})", R"({"has":true})", Dump(settings)));
    ctl->refreshSnapshot();
    script.fail("connect", "port_in_use");
    QVERIFY(finish(ctl->connect()));
    engineReports(snapshotJson(R"({"state":"connecting"})", R"({"has":true})", Dump(settings)));
    // An empty step replaces the scripted failure with a plain success, so that the third attempt
    // stays open until the clock passes the limit.
    script.set(Json{{"connect", Json::object()}});
    QVERIFY(finish(ctl->connect()));
    // 120'000 ms is twice the one-minute limit, enough to end the attempt if one is being tracked.
    // The last check confirms that none is left open.
    clock += 120'000;
    ctl->refreshSnapshot();
    QCOMPARE(script.count("telemetryRecord"), size_t(0));
    QVERIFY(!ctl->attemptStartedAt().has_value());
  }

  // An attempt the user breaks off is neither a success nor a failure. It is dropped at once, and
  // a "connected" report that arrives later must not bring it back.
  void disconnectDropsTheAttempt() {
    engineReports(R"({"state":"connecting"})");
    QVERIFY(finish(ctl->connect()));
    QVERIFY(ctl->attemptStartedAt().has_value());
    QVERIFY(finish(ctl->disconnect()));
    QVERIFY(!ctl->attemptStartedAt().has_value());
    engineReports(R"({"state":"connected"})");
    ctl->refreshSnapshot();
    QCOMPARE(sent("telemetryRecord").size(), size_t(0));
    std::vector<Json> writes = sent("setSettings");
    // The connect before it may have written true, so the last write is the one that decides what
    // the next launch sees.
    QCOMPARE(writes.back()["ui"]["wasConnected"].get<bool>(), false);
  }

  // Only "disconnected" with no countdown running leads to a connect. During a countdown the
  // snapshot may still say "disconnected", but the user has already asked to connect, so a tap
  // means stop. A state the controller does not know also disconnects.
  void toggle_data() {
    QTest::addColumn<std::string>("state");
    QTest::addColumn<bool>("duringCountdown");
    QTest::addColumn<std::string>("request");
    QTest::newRow("disconnected connects") << std::string("disconnected") << false << std::string("connect");
    QTest::newRow("tap during countdown disconnects") << std::string("disconnected") << true
                                                      << std::string("disconnect");
    QTest::newRow("connected disconnects") << std::string("connected") << false << std::string("disconnect");
    QTest::newRow("no_route disconnects") << std::string("no_route") << false << std::string("disconnect");
    QTest::newRow("unknown state disconnects") << std::string("warp") << false << std::string("disconnect");
  }
  void toggle() {
    QFETCH(std::string, state);
    QFETCH(bool, duringCountdown);
    QFETCH(std::string, request);
    engineReports(Dump(Json{{"state", state}}));
    ctl->refreshSnapshot();
    if (duringCountdown) {
      QVERIFY(finish(ctl->connect(true)));
      QVERIFY(ctl->countdown().has_value());
    }
    // In the countdown row the set-up has already sent one connect. It is noted here so that the
    // counts below can leave it out.
    size_t connectsBefore = script.count("connect");
    QVERIFY(finish(ctl->toggle(true)));
    QVERIFY(!ctl->countdown().has_value() || request == "connect");
    std::string other = request == "connect" ? "disconnect" : "connect";
    // For a tap during the countdown connectsBefore is 1: disconnect must have been sent once, and
    // connect must still stand at 1. For a plain connect the old count is 0, so one request is
    // expected and no disconnect.
    QCOMPARE(script.count(request) - (request == "connect" ? connectsBefore : 0), size_t(1));
    QCOMPARE(script.count(other), size_t(other == "connect" ? connectsBefore : 0));
  }

  // ---- busy flag and messages ----

  void busyAndOneShotMessage() {
    engineReports(R"({"state":"disconnected"})");
    // The delay keeps the request inside the engine long enough for the busy flag to be read
    // before the error arrives.
    script.set(Json{{"refresh", Json{{"delayMs", 150}, {"error", {{"code", "http_404"}, {"message", "gone"}}}}}});
    QSignalSpy spy(ctl.get(), &AppController::changed);
    Task<bool> t = ctl->refresh();
    QVERIFY(ctl->busy());
    // Turning busy on is announced with one signal before refresh() returns, so a view can react
    // without waiting for the engine.
    QCOMPARE(spy.count(), 1);
    QVERIFY(finish(t));
    QVERIFY(!t.get());
    QVERIFY(!ctl->busy());
    QCOMPARE(*ctl->message(), errorMessage("http_404"));
    QVERIFY(spy.count() >= 2);
    // clearMessage() removes the message without a signal, so a view that clears it while handling
    // a change does not set off another one.
    int before = spy.count();
    ctl->clearMessage();
    QVERIFY(!ctl->message().has_value());
    QCOMPARE(spy.count(), before);
    // The next action starts with no message and no code.
    script.set(Json{{"refresh", Json::object()}});
    Task<bool> ok = ctl->refresh();
    // Read before the event loop runs: the old code is cleared when the action starts, not when it
    // ends.
    QVERIFY(!ctl->lastErrorCode().has_value());
    QVERIFY(finish(ok));
    QVERIFY(ok.get());
    QVERIFY(!ctl->message().has_value());
  }

  void nonEngineFailuresReachTheCaller() {
    engineReports(R"({"state":"disconnected"})");
    // "raw" makes the engine answer with this exact text. A list is valid JSON but not a reply the
    // controller can use, so it counts as a failure of the engine connection and not as an error
    // reported by the engine.
    script.set(Json{{"signOut", Json{{"raw", "[]"}}}});
    Task<bool> t = ctl->signOut();
    QVERIFY(finish(t));
    // Such a failure stays in the task as an exception, where an engine error would give false and
    // a message. The busy flag must still be cleared, or the controller would stay locked after a
    // broken reply.
    QVERIFY(t.hasError());
    QVERIFY_THROWS_EXCEPTION(EngineFailure, t.get());
    QVERIFY(!ctl->busy());
    QVERIFY(!ctl->message().has_value());
  }

  void selectTurnsEngineErrorsIntoMessages() {
    engineReports(R"({"state":"connected"})");
    script.fail("select", "bad_args");
    // select() is synchronous: its message is there when the call returns, and it sets neither the
    // busy flag nor the last error code. The first argument is the location and the second the
    // server id.
    ctl->select("Tokyo", "");
    QCOMPARE(*ctl->message(), errorMessage("bad_args"));
    QVERIFY(!ctl->lastErrorCode().has_value());
    QVERIFY(!ctl->busy());
    QCOMPARE(Dump(script.args("select")[0]), Dump(Json{{"serverId", ""}, {"location", "Tokyo"}}));
    script.set(Json{{"select", Json{{"null", true}}}});
    QVERIFY_THROWS_EXCEPTION(EngineFailure, ctl->select("", "hy2-0123456789"));
  }

  // "action" picks the branch of the switch in the test below, so the numbers here and there must
  // stay in step. "args" is the exact text the engine should receive; a method without arguments
  // still sends an empty object.
  void accountActionsSendOneRequest_data() {
    QTest::addColumn<int>("action");
    QTest::addColumn<std::string>("method");
    QTest::addColumn<std::string>("args");
    QTest::newRow("setLink") << 0 << std::string("setLink") << std::string("{\"link\":\"velkin://import/abc\"}");
    QTest::newRow("signOut") << 1 << std::string("signOut") << std::string("{}");
    QTest::newRow("refresh") << 2 << std::string("refresh") << std::string("{}");
    QTest::newRow("installHelper") << 3 << std::string("installHelper") << std::string(R"({"source":"/x/velkin-helper"})");
    QTest::newRow("uninstallHelper") << 4 << std::string("uninstallHelper") << std::string("{}");
  }
  void accountActionsSendOneRequest() {
    QFETCH(int, action);
    QFETCH(std::string, method);
    QFETCH(std::string, args);
    engineReports(R"({})");
    auto run = [&]() -> Task<bool> {
      switch (action) {
        case 0: return ctl->setLink("velkin://import/abc");
        case 1: return ctl->signOut();
        case 2: return ctl->refresh();
        case 3: return ctl->installHelper("/x/velkin-helper");
        default: return ctl->uninstallHelper();
      }
    };
    Task<bool> ok = run();
    QVERIFY(finish(ok));
    QVERIFY(ok.get());
    // Looks at the raw argument text of the first call, not at parsed JSON, so spacing and key
    // order count too.
    QCOMPARE(script.calls(method)[0]["args"].get<std::string>(), args);
    // The same code is used for all methods, whether or not it suits them, because only the common
    // path from an error to a code and a message is tested.
    script.fail(method, "bad_link");
    Task<bool> bad = run();
    QVERIFY(finish(bad));
    QVERIFY(!bad.get());
    QCOMPARE(*ctl->lastErrorCode(), std::string("bad_link"));
    QCOMPARE(*ctl->message(), errorMessage("bad_link"));
  }

  // ---- settings ----

  void updateSettingsEditsADeepCopy() {
    Json settings = parse(R"({"net":{"mode":"proxy","rules":[{"domain":"a"}]},"pinnedServer":"","ui":{"theme":"dark"}})");
    engineReports(snapshotJson("{}", R"({"has":false})", Dump(settings)));
    ctl->refreshSnapshot();
    // The edit goes into an array inside a nested object on purpose: a shallow copy would let this
    // change show through in the snapshot's own settings.
    Task<bool> t = ctl->updateSettings([](Json& s) {
      s["net"]["rules"][0]["domain"] = "b";
      s["pinnedServer"] = "vl-0123456789";
    });
    // The snapshot's own object is untouched, even before the engine answers.
    QCOMPARE(Dump(ctl->snapshot().settings()), Dump(settings));
    QVERIFY(finish(t));
    QVERIFY(t.get());
    QCOMPARE(Dump(sent("setSettings")[0]),
             std::string(R"({"net":{"mode":"proxy","rules":[{"domain":"b"}]},"pinnedServer":"vl-0123456789","ui":{"theme":"dark"}})"));
  }

  // The patch is merged key by key. In the first row "theme" stays, "advanced" changes in its old
  // place and "keepInDock" is added at the end. A "ui" that is missing or is not an object is
  // replaced by one holding just the patch.
  void setUiPatchesTheUiObject_data() {
    QTest::addColumn<std::string>("settings");
    QTest::addColumn<std::string>("want");
    QTest::newRow("merges") << std::string(R"({"a":1,"ui":{"theme":"dark","advanced":false}})")
                            << std::string(R"({"a":1,"ui":{"theme":"dark","advanced":true,"keepInDock":true}})");
    QTest::newRow("ui not an object") << std::string(R"({"a":1,"ui":"x"})")
                                      << std::string(R"({"a":1,"ui":{"advanced":true,"keepInDock":true}})");
    QTest::newRow("no ui") << std::string(R"({"a":1})")
                           << std::string(R"({"a":1,"ui":{"advanced":true,"keepInDock":true}})");
  }
  void setUiPatchesTheUiObject() {
    QFETCH(std::string, settings);
    QFETCH(std::string, want);
    engineReports(snapshotJson("{}", R"({"has":false})", settings));
    ctl->refreshSnapshot();
    // Noted so that the check after the write can show exactly one new snapshot request, the one
    // that brings the saved settings back.
    size_t snapshots = script.count("snapshot");
    Task<> t = ctl->setUi(Json{{"advanced", true}, {"keepInDock", true}});
    QVERIFY(finish(t));
    QVERIFY(!t.hasError());
    QCOMPARE(Dump(sent("setSettings")[0]), want);
    QCOMPARE(script.count("snapshot"), snapshots + 1);
    script.fail("setSettings", "invalid_settings");
    // setUi() passes an engine error on to the caller as an exception, unlike setShareTelemetry(),
    // which turns a failed settings write into false.
    Task<> bad = ctl->setUi(Json{{"advanced", false}});
    QVERIFY(finish(bad));
    QVERIFY_THROWS_EXCEPTION(EngineError, bad.get());
  }

  // "tun" changes only net.mode and leaves systemProxy alone. "system" and "local" both mean proxy
  // mode and differ in systemProxy, true or false. "local" also needs a port, so 0 or a missing
  // one becomes 17890 while 1080 is kept. An unknown mode changes nothing, yet the settings are
  // still sent.
  void setDesktopMode_data() {
    QTest::addColumn<std::string>("settings");
    QTest::addColumn<std::string>("mode");
    QTest::addColumn<std::string>("want");
    QTest::newRow("tun") << std::string(R"({"net":{"mode":"proxy","localPort":1080},"systemProxy":true})")
                         << std::string("tun")
                         << std::string(R"({"net":{"mode":"tun","localPort":1080},"systemProxy":true})");
    QTest::newRow("system") << std::string(R"({"net":{"mode":"tun"},"systemProxy":false})") << std::string("system")
                            << std::string(R"({"net":{"mode":"proxy"},"systemProxy":true})");
    QTest::newRow("local, port 0") << std::string(R"({"net":{"mode":"tun","localPort":0},"systemProxy":true})")
                                   << std::string("local")
                                   << std::string(R"({"net":{"mode":"proxy","localPort":17890},"systemProxy":false})");
    QTest::newRow("local, port absent") << std::string(R"({"net":{"mode":"tun"}})") << std::string("local")
                                        << std::string(R"({"net":{"mode":"proxy","localPort":17890},"systemProxy":false})");
    QTest::newRow("local, port 1080 kept") << std::string(R"({"net":{"localPort":1080}})") << std::string("local")
                                           << std::string(R"({"net":{"localPort":1080,"mode":"proxy"},"systemProxy":false})");
    QTest::newRow("local, net not an object") << std::string(R"({"net":"x"})") << std::string("local")
                                              << std::string(R"({"net":{"mode":"proxy","localPort":17890},"systemProxy":false})");
    QTest::newRow("unknown mode sends unchanged") << std::string(R"({"net":{"mode":"tun"}})") << std::string("vpn")
                                                  << std::string(R"({"net":{"mode":"tun"}})");
  }
  void setDesktopMode() {
    QFETCH(std::string, settings);
    QFETCH(std::string, mode);
    QFETCH(std::string, want);
    engineReports(snapshotJson("{}", R"({"has":false})", settings));
    ctl->refreshSnapshot();
    QVERIFY(finish(ctl->setDesktopMode(mode)));
    QCOMPARE(Dump(sent("setSettings")[0]), want);
  }

  // Reading works the other way round from setDesktopMode(): "tun" wins whatever systemProxy says,
  // then a true systemProxy means "system", and the rest is "local". Both flags must be a real
  // JSON true, so "true" as text and 1 count as off.
  void desktopModeAndFlags_data() {
    QTest::addColumn<std::string>("settings");
    QTest::addColumn<std::string>("mode");
    QTest::addColumn<bool>("share");
    QTest::newRow("tun") << std::string(R"({"net":{"mode":"tun"},"systemProxy":true})") << std::string("tun") << false;
    QTest::newRow("system") << std::string(R"({"net":{"mode":"proxy"},"systemProxy":true,"shareTelemetry":true})")
                            << std::string("system") << true;
    QTest::newRow("local") << std::string(R"({"net":{"mode":"proxy"},"systemProxy":"true","shareTelemetry":1})")
                           << std::string("local") << false;
    QTest::newRow("empty") << std::string("{}") << std::string("local") << false;
  }
  void desktopModeAndFlags() {
    QFETCH(std::string, settings);
    QFETCH(std::string, mode);
    QFETCH(bool, share);
    engineReports(snapshotJson("{}", R"({"has":false})", settings));
    ctl->refreshSnapshot();
    QCOMPARE(ctl->desktopMode(), mode);
    QCOMPARE(ctl->fullDevice(), mode == "tun");
    QCOMPARE(ctl->shareTelemetry(), share);
    QCOMPARE(AppController::defaultMode(), std::string("proxy"));
  }

  void telemetryChoice() {
    engineReports(snapshotJson("{}", R"({"has":true})", R"({"shareTelemetry":false,"ui":{"signedInAt":1}})"));
    ctl->refreshSnapshot();
    Task<bool> t = ctl->setShareTelemetry(true, "prompt");
    QVERIFY(finish(t));
    QVERIFY(t.get());
    // The answer and the mark that the user has been asked go out in one write, so the question
    // does not come up again. The choice request follows with "yes" or "no" in place of the
    // boolean.
    QCOMPARE(Dump(sent("setSettings")[0]),
             std::string(R"({"shareTelemetry":true,"ui":{"signedInAt":1,"telemetryAsked":true}})"));
    QCOMPARE(Dump(sent("telemetryChoice")[0]), std::string(R"({"choice":"yes","source":"prompt"})"));
    // A failing choice request is ignored; a failing settings write sends no choice.
    script.fail("telemetryChoice", "bad_args");
    Task<bool> t2 = ctl->setShareTelemetry(false, "settings");
    QVERIFY(finish(t2));
    QVERIFY(t2.get());
    QCOMPARE(Dump(sent("telemetryChoice")[1]), std::string(R"({"choice":"no","source":"settings"})"));
    script.fail("setSettings", "invalid_settings");
    Task<bool> t3 = ctl->setShareTelemetry(true, "settings");
    QVERIFY(finish(t3));
    QVERIFY(!t3.get());
    // Still two, from the first two calls: the settings write comes first, and when it fails no
    // choice is reported.
    QCOMPARE(sent("telemetryChoice").size(), size_t(2));
  }

  void shouldAskTelemetry_data() {
    QTest::addColumn<std::string>("account");
    QTest::addColumn<std::string>("ui");
    QTest::addColumn<qint64>("ago");
    QTest::addColumn<bool>("ask");
    // 259'200'000 ms. The limit itself counts: exactly 72 hours after sign-in the question is due,
    // and one millisecond earlier it is not.
    const qint64 h72 = 72LL * 3600 * 1000;
    QTest::newRow("72 hours") << std::string(R"({"has":true})") << std::string("{}") << h72 << true;
    QTest::newRow("just under") << std::string(R"({"has":true})") << std::string("{}") << (h72 - 1) << false;
    QTest::newRow("answered") << std::string(R"({"has":true})") << std::string(R"({"telemetryAsked":true})") << h72
                              << false;
    QTest::newRow("signed out") << std::string(R"({"has":false})") << std::string("{}") << h72 << false;
  }
  void shouldAskTelemetry() {
    QFETCH(std::string, account);
    QFETCH(std::string, ui);
    QFETCH(qint64, ago);
    QFETCH(bool, ask);
    Json u = parse(ui);
    // The controller's clock stands at kStart, so placing the sign-in "ago" before it gives
    // exactly that age.
    u["signedInAt"] = kStart - ago;
    engineReports(snapshotJson("{}", account, Dump(Json{{"ui", u}})));
    ctl->refreshSnapshot();
    QCOMPARE(ctl->shouldAskTelemetry(), ask);
  }

  // ---- sign-in codes ----

  void codeCooldown() {
    // Two windows run from a request: 60 seconds in which no new code may be asked for, and 10
    // minutes in which the last code counts as fresh. Both are kept per address.
    engineReports(R"({})");
    Task<bool> first = ctl->requestCode("Ann@Example.com");
    QVERIFY(finish(first));
    QVERIFY(first.get());
    // The engine gets the address as it was typed. Case and surrounding spaces are ignored only
    // when the controller looks up its own windows, so the three spellings of Ann's address share
    // one entry.
    QCOMPARE(Dump(sent("requestCode")[0]), std::string(R"({"email":"Ann@Example.com"})"));
    clock += 800;
    QCOMPARE(ctl->codeCooldownLeft("ann@example.com"), int64_t(60));  // 59.2 s rounds up
    QSignalSpy spy(ctl.get(), &AppController::changed);
    Task<bool> again = ctl->requestCode("  ANN@example.COM ");
    // Finished without running the event loop, because the controller refuses by itself. The
    // refusal brings a message and one signal, and the engine still counts a single request.
    QVERIFY(again.done());
    QVERIFY(!again.get());
    QCOMPARE(*ctl->message(), errorMessage("too_soon"));
    QCOMPARE(spy.count(), 1);
    QCOMPARE(sent("requestCode").size(), size_t(1));
    QVERIFY(ctl->codeFresh("ann@example.com"));
    QCOMPARE(ctl->codeCooldownLeft("bob@example.com"), int64_t(0));
    clock = kStart + 59'001;
    // At 59'001 ms there are 999 ms left, shown as 1 because part of a second rounds up. The value
    // reaches 0 only at 60'000, when a request is accepted again.
    QCOMPARE(ctl->codeCooldownLeft("ann@example.com"), int64_t(1));
    clock = kStart + 60'000;
    QCOMPARE(ctl->codeCooldownLeft("ann@example.com"), int64_t(0));
    Task<bool> later = ctl->requestCode("ann@example.com");
    QVERIFY(finish(later));
    QCOMPARE(sent("requestCode").size(), size_t(2));
    // Counted from the second request at kStart + 60'000, which restarted the window: a code is
    // fresh until 599'999 ms after it, and no longer at 600'000.
    clock += 10 * 60'000 - 1;
    QVERIFY(ctl->codeFresh("ann@example.com"));
    clock += 1;
    QVERIFY(!ctl->codeFresh("ann@example.com"));
  }

  // If the engine itself says too_soon, the controller starts its own cooldown even though the
  // request failed. An error such as invalid_email does not, so the user can correct the address
  // and try again at once.
  void engineTooSoonStartsTheCooldown_data() {
    QTest::addColumn<std::string>("code");
    QTest::addColumn<bool>("cools");
    QTest::newRow("too_soon") << std::string("too_soon") << true;
    QTest::newRow("invalid_email") << std::string("invalid_email") << false;
  }
  void engineTooSoonStartsTheCooldown() {
    QFETCH(std::string, code);
    QFETCH(bool, cools);
    engineReports(R"({})");
    script.fail("requestCode", code);
    Task<bool> t = ctl->requestCode("a@b.c");
    QVERIFY(finish(t));
    QVERIFY(!t.get());
    QCOMPARE(ctl->codeCooldownLeft("a@b.c") > 0, cools);
  }

  void verifyCodeSendsTheDevice_data() {
    QTest::addColumn<int>("provider");  // 0 none, 1 gives an id, 2 gives null, 3 fails
    QTest::addColumn<std::string>("deviceId");
    QTest::newRow("no provider") << 0 << std::string();
    QTest::newRow("id") << 1 << std::string("dev-42");
    QTest::newRow("null") << 2 << std::string();
    QTest::newRow("failure") << 3 << std::string();
  }
  void verifyCodeSendsTheDevice() {
    QFETCH(int, provider);
    QFETCH(std::string, deviceId);
    std::optional<AppController::DeviceIdProvider> p;
    if (provider == 1) p = [] { return Task<std::optional<std::string>>::ready(std::string("dev-42")); };
    if (provider == 2) p = [] { return Task<std::optional<std::string>>::ready(std::nullopt); };
    if (provider == 3)
      p = [] { return Task<std::optional<std::string>>::failed(std::make_exception_ptr(std::runtime_error("x"))); };
    // Replaces the controller that init() built without a provider; the provider can only be given
    // on construction.
    make(p);
    engineReports(R"({})");
    // A provider that is absent, gives null or fails must not block the sign-in. In these cases
    // the request still goes out, with an empty deviceId.
    Task<bool> t = ctl->verifyCode("a@b.c", "123456");
    QVERIFY(finish(t));
    QVERIFY(t.get());
    Json a = sent("verifyCode")[0];
    QCOMPARE(a["email"].get<std::string>(), std::string("a@b.c"));
    QCOMPARE(a["code"].get<std::string>(), std::string("123456"));
    QCOMPARE(a["deviceName"].get<std::string>(), QSysInfo::machineHostName().toStdString());
    QCOMPARE(a["deviceId"].get<std::string>(), deviceId);
  }

  // ---- queries ----

  void logsAndSubscriptionUrl() {
    // Rules for the reply to logs: a list of objects is returned as it is, anything other than a
    // list gives no lines, and a list holding something other than an object throws. The request
    // asks for 1000 lines.
    script.result("logs", parse(R"([{"t":1,"level":"info","src":"engine","msg":"up"}])"));
    std::vector<Json> lines = ctl->logs();
    QCOMPARE(lines.size(), size_t(1));
    QCOMPARE(lines[0]["msg"].get<std::string>(), std::string("up"));
    QCOMPARE(Dump(script.args("logs")[0]), std::string(R"({"n":1000})"));
    script.result("logs", parse(R"({"lines":[]})"));
    QVERIFY(ctl->logs().empty());
    script.result("logs", parse(R"([{"msg":"a"},"b"])"));
    QVERIFY_THROWS_EXCEPTION(EngineFailure, ctl->logs());

    // A null result means that there is no address and gives an empty string, while an engine
    // error is thrown. These queries have no task and leave no message, so the caller has to
    // handle the exception.
    script.result("subscriptionUrl", nullptr);
    QCOMPARE(ctl->subscriptionUrl(), std::string());
    script.result("subscriptionUrl", "https://sub.example/abc");
    QCOMPARE(ctl->subscriptionUrl(), std::string("https://sub.example/abc"));
    script.fail("subscriptionUrl", "not_initialized");
    QVERIFY_THROWS_EXCEPTION(EngineError, ctl->subscriptionUrl());
    script.fail("testNow", "internal");
    QVERIFY_THROWS_EXCEPTION(EngineError, ctl->testNow());
  }

  // Whatever goes wrong with the question, an engine error or no reply, the answer is "none", so
  // callers need no error path of their own.
  void helperStatus_data() {
    QTest::addColumn<std::string>("step");
    QTest::addColumn<std::string>("want");
    QTest::newRow("ok") << std::string(R"({"result":"outdated"})") << std::string("outdated");
    QTest::newRow("engine error") << std::string(R"({"error":{"code":"unsupported"}})") << std::string("none");
    QTest::newRow("no reply") << std::string(R"({"null":true})") << std::string("none");
  }
  void helperStatus() {
    QFETCH(std::string, step);
    QFETCH(std::string, want);
    script.set(Json{{"helperStatus", parse(step)}});
    Task<std::string> t = ctl->helperStatus();
    QVERIFY(finish(t));
    QCOMPARE(t.get(), want);
  }

  // ---- updates ----

  void updateCheckFailureIsLogged() {
    engineReports(R"({})");
    // The debug line carries the error code only and not the engine's message text. The task
    // completes without an error, so a failed check does not disturb the user.
    script.fail("checkUpdate", "network", "dial tcp: timeout");
    Task<> t = ctl->checkForUpdate();
    QVERIFY(finish(t));
    QVERIFY(!t.hasError());
    QCOMPARE(debugLines, (std::vector<std::string>{"update check: network"}));
  }

  void requiredUpdateDownloadsThenInstallsAndQuits() {
    const std::string required = R"({"check":{"available":true,"required":true,"latest":{"version":"0.4.0"}}})";
    engineReports(snapshotJson(R"({"state":"connected"})", R"({"has":true})", "{}", required));
    ctl->refreshSnapshot();
    QVERIFY(ctl->updateRequired());
    QVERIFY(!ctl->showUpdateBanner());
    Task<bool> t = ctl->startUpdate();
    QVERIFY(finish(t));
    QVERIFY(t.get());
    // startUpdate() returns once the download has been requested, and this flag remembers that an
    // install is due. The install itself is started by a later snapshot that reports "ready".
    QVERIFY(ctl->installPending());
    Json calls = script.calls();
    std::vector<std::string> order;
    // Other requests may lie in between, so only these two are picked out. A required update has
    // to bring the tunnel down before its download begins.
    for (const auto& c : calls)
      if (c["method"] == "disconnect" || c["method"] == "startUpdate") order.push_back(c["method"].get<std::string>());
    QCOMPARE(order, (std::vector<std::string>{"disconnect", "startUpdate"}));
    // Downloading: nothing to install yet.
    engineReports(snapshotJson("{}", R"({"has":true})", "{}",
                               R"({"check":{"available":true,"required":true},"state":{"state":"downloading","done":1,"total":2}})"));
    ctl->refreshSnapshot();
    QCOMPARE(script.count("installUpdate"), size_t(0));
    engineReports(snapshotJson("{}", R"({"has":true})", "{}",
                               R"({"check":{"available":true,"required":true},"state":{"state":"ready"}})"));
    ctl->refreshSnapshot();
    // Cleared as soon as the ready snapshot is seen, before the install has finished. That is why
    // the extra refresh below, which reports "ready" again, starts no second install.
    QVERIFY(!ctl->installPending());
    // The exit comes after the install and the final disconnect, all of them asynchronous, so it
    // is waited for. The single 0 also shows that the exit was asked for once.
    QTRY_COMPARE_WITH_TIMEOUT(exits, std::vector<int>{0}, 3000);
    QCOMPARE(script.count("installUpdate"), size_t(1));
    QCOMPARE(script.count("disconnect"), size_t(2));  // before the download, and on the way out
    QVERIFY(!ctl->polling());
    ctl->refreshSnapshot();
    settle(50);
    QCOMPARE(script.count("installUpdate"), size_t(1));  // started once
  }

  void failedInstallStaysOpen() {
    const std::string avail = R"({"check":{"available":true}})";
    engineReports(snapshotJson("{}", R"({"has":true})", "{}", avail));
    ctl->refreshSnapshot();
    QVERIFY(finish(ctl->startUpdate()));
    QCOMPARE(script.count("disconnect"), size_t(0));  // not required: the tunnel stays up
    script.fail("installUpdate", "update_verify");
    engineReports(snapshotJson("{}", R"({"has":true})", "{}", R"({"check":{"available":true},"state":{"state":"ready"}})"));
    ctl->refreshSnapshot();
    // The install is started from inside refreshSnapshot() and no task is handed to the test, so
    // the message is the sign that it has ended.
    QTRY_VERIFY_WITH_TIMEOUT(ctl->message().has_value(), 3000);
    QCOMPARE(*ctl->message(), errorMessage("update_verify"));
    // The exit would come after the message if it came at all, hence the pause before checking
    // that there was none.
    settle(50);
    QVERIFY(exits.empty());
  }

  // The banner needs an available update that is not required. Dismissing hides it, but once the
  // update is downloading it is shown again so that the progress can be seen.
  void updateBanner_data() {
    QTest::addColumn<std::string>("update");
    QTest::addColumn<bool>("dismissed");
    QTest::addColumn<bool>("shown");
    QTest::newRow("available") << std::string(R"({"check":{"available":true}})") << false << true;
    QTest::newRow("dismissed") << std::string(R"({"check":{"available":true}})") << true << false;
    QTest::newRow("dismissed but downloading")
        << std::string(R"({"check":{"available":true},"state":{"state":"downloading"}})") << true << true;
    QTest::newRow("required has its own screen") << std::string(R"({"check":{"available":true,"required":true}})")
                                                 << false << false;
    QTest::newRow("none") << std::string("{}") << false << false;
  }
  void updateBanner() {
    QFETCH(std::string, update);
    QFETCH(bool, dismissed);
    QFETCH(bool, shown);
    engineReports(snapshotJson("{}", R"({"has":true})", "{}", update));
    ctl->refreshSnapshot();
    ctl->setUpdateBannerDismissed(dismissed);
    QCOMPARE(ctl->showUpdateBanner(), shown);
  }

  void destroyedWhileARequestIsInsideTheEngine() {
    engineReports(R"({"state":"disconnected"})");
    // Long enough for the request still to be in the engine when the controller is destroyed.
    script.set(Json{{"refresh", Json{{"delayMs", 300}}}});
    Task<bool> t = ctl->refresh();
    QVERIFY(ctl->busy());
    ctl.reset();  // waits for the reply; the action's continuation runs on a live controller
    // The task outlives the controller and keeps its result, so it can be read after the reset.
    // cleanup() then resets an empty pointer, which does nothing.
    QVERIFY(t.done());
    QVERIFY(t.get());
    QCOMPARE(script.count("refresh"), size_t(1));
  }

  void shutdownIgnoresFailures() {
    // No reply at all to the disconnect. Shutdown must still complete without an error, since it
    // runs when the app is on its way out, and it does not ask a second time.
    script.set(Json{{"disconnect", Json{{"null", true}}}});
    Task<> t = ctl->shutdown();
    QVERIFY(finish(t));
    QVERIFY(!t.hasError());
    QCOMPARE(script.count("disconnect"), size_t(1));
  }
};

// Supplies a main() with a QCoreApplication, whose event loop the helpers above need, and no GUI.
// The .moc file is included after it because a Q_OBJECT class defined in a .cpp file needs its
// generated code in the same file.
QTEST_GUILESS_MAIN(ControllerTest)
#include "controller_test.moc"
