// The engine bridge against real shared libraries loaded by path: the scripted
// engine library (also linked into this binary, so its exports are among the
// process's own symbols) and the same library without VelkinFree.
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <filesystem>
#include <fstream>

#include "app/ui/engine/engine_api.h"
#include "app/ui/engine/init_args.h"
#include "app/ui/testsupport/qtest_std.h"
#include "app/ui/testsupport/script.h"

using namespace velkin::app;
using velkin::app::testsupport::Script;


// Linked in from the scripted library: the exports the empty path finds among the process's symbols.
extern "C" char* VelkinCall(const char* method, const char* args);

namespace {

// What a request can end in. The data rows carry it as an int, so the tests cast both sides with
// static_cast<int> or int() before comparing.
enum class Outcome { value, engineError, failure };

// What a request ended in: the value, an EngineError, or another failure.
struct Seen {
  // Starts as failure; observe() overwrites it once the request returns a value or throws an
  // EngineError.
  Outcome kind = Outcome::failure;
  Json value;
  // Filled from an EngineError and left empty for the other outcomes, so two Seen objects can be
  // compared field by field whatever the kind.
  std::string code, message;
};

// Runs f and turns its result or exception into a Seen. EngineError and EngineFailure share no
// base below std::exception, so neither handler can take the other's case. An exception of another
// type passes through and is not counted as an expected failure.
template <class F>
Seen observe(F&& f) {
  Seen s;
  try {
    s.value = f();
    s.kind = Outcome::value;
  } catch (const EngineError& e) {
    s.kind = Outcome::engineError;
    s.code = e.code();
    s.message = e.message();
  } catch (const EngineFailure&) {
    s.kind = Outcome::failure;
  }
  return s;
}

// Reads a task through get(), which hands back the value or throws the stored error. The tests
// wait for done() first, since the reply is handled on this thread's event loop.
Seen observeTask(const Task<Json>& t) {
  return observe([&] { return t.get(); });
}

}  // namespace

// Qt Test runs the private slots as tests; a slot ending in _data supplies the rows for the slot
// with the same name. Requests go to the scripted library, which is told what to answer through
// `script` and keeps a record of the calls it got.
class EngineApiTest : public QObject {
  Q_OBJECT

 private:
  Script script;

 private slots:
  // Qt Test calls init() before each test function and again before each data row, so scripted
  // answers and call counts from one row do not leak into the next.
  void init() { script.reset(); }

  void errorText() {
    EngineError e("port_in_use", "bind 127.0.0.1:1080");
    QCOMPARE(std::string(e.what()), std::string("EngineError(port_in_use: bind 127.0.0.1:1080)"));
  }

  void decode_data() {
    // One row is a reply text and what _decode must make of it. For an engine error the value
    // column holds code and message joined by "|"; for a value, an empty column means that the
    // content is not compared.
    QTest::addColumn<std::string>("reply");
    QTest::addColumn<int>("kind");
    QTest::addColumn<std::string>("value");  // expected result as JSON, or "code|message"
    auto row = [](const char* name, std::string reply, Outcome k, std::string v) {
      QTest::newRow(name) << reply << static_cast<int>(k) << v;
    };
    row("result", R"({"ok":true,"result":{"a":[1,2]}})", Outcome::value, R"({"a":[1,2]})");
    row("ok without result is null", R"({"ok":true})", Outcome::value, "null");
    // A true "ok" decides alone: _decode returns the result before it looks at "error".
    row("ok with error still ok", R"({"ok":true,"result":3,"error":{"code":"x"}})", Outcome::value, "3");
    // Without an error object _decode works on an empty one, so the code falls back to "internal"
    // and the message to "", which reads "internal|" here.
    row("failure without error", R"({"ok":false})", Outcome::engineError, "internal|");
    row("no ok member", R"({"result":1})", Outcome::engineError, "internal|");
    // Only the JSON boolean true counts as success. The text "true" and the number 1 fail the
    // is_boolean() test and take the error path, even with a result present.
    row("ok is the text true", R"({"ok":"true","result":1})", Outcome::engineError, "internal|");
    row("ok is 1", R"({"ok":1,"result":1})", Outcome::engineError, "internal|");
    row("error null", R"({"ok":false,"error":null})", Outcome::engineError, "internal|");
    row("code and message", R"({"ok":false,"error":{"code":"no_account","message":"sign in"}})",
        Outcome::engineError, "no_account|sign in");
    // A code that is not a text goes through textForm, so the number 404 becomes "404".
    row("numeric code", R"({"ok":false,"error":{"code":404}})", Outcome::engineError, "404|");
    // A null code counts as absent and gives "internal", while the number 12 is kept as the
    // message "12".
    row("null code, numeric message", R"({"ok":false,"error":{"code":null,"message":12}})", Outcome::engineError,
        "internal|12");
    // Valid JSON that is not an object is an EngineFailure, not an EngineError, because there is
    // no envelope to read a code from.
    row("bare list", "[1,2]", Outcome::failure, "");
    row("bare null", "null", Outcome::failure, "");
    row("text", R"("ok")", Outcome::failure, "");
    row("not JSON", "{ok:true}", Outcome::failure, "");
    // An empty reply fails in the parser like any other text that is not JSON.
    row("empty", "", Outcome::failure, "");
    // An "error" that is present and not null must be an object; otherwise the reply counts as
    // unreadable and no "internal" code is made up for it.
    row("error is a text", R"({"ok":false,"error":"boom"})", Outcome::failure, "");
    row("error is a list", R"({"ok":false,"error":["x"]})", Outcome::failure, "");
    // An ordinary literal, because a raw one would keep \xff as four characters. The bytes 0xff
    // and 0xfe cannot occur in UTF-8, so the parser rejects the reply.
    row("invalid UTF-8", "{\"ok\":true,\"result\":\"\xff\xfe\"}", Outcome::failure, "");
    // Nesting deep enough to overflow the stack when copied is refused; ordinary depth is not.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // The depth scan gives up at the 129th opening bracket, so this text never reaches the JSON
    // parser.
    row("deeply nested list", deep, Outcome::failure, "");
    row("deeply nested result", R"({"ok":true,"result":)" + deep + "}", Outcome::failure, "");
    // The 1000 brackets stand inside a text, so the depth stays at 1. The text ends in an escaped
    // quote, which the scan steps over, and the plain quote after it closes the text.
    row("brackets inside texts do not count",
        "{\"ok\":true,\"result\":\"" + std::string(1000, '[') + "\\\"\"}", Outcome::value, "");
    // The envelope object is level 1 and the 127 lists bring the depth to 128. The scan refuses a
    // depth above 128, so this is the deepest reply that passes.
    row("nesting at the limit", R"({"ok":true,"result":)" + std::string(127, '[') + std::string(127, ']') + "}",
        Outcome::value, "");
  }
  void decode() {
    QFETCH(std::string, reply);
    QFETCH(int, kind);
    QFETCH(std::string, value);
    // Calls _decode directly, so these rows need neither a library nor a thread.
    Seen s = observe([&] { return FfiEngine::_decode(reply); });
    QCOMPARE(static_cast<int>(s.kind), kind);
    if (s.kind == Outcome::value && !value.empty()) QCOMPARE(velkin::base::Dump(s.value), value);
    if (s.kind == Outcome::engineError) QCOMPARE(s.code + "|" + s.message, value);
  }

  // The same reply shapes arriving through the library, on both call variants.
  void repliesThroughLibrary_data() {
    // A step is one scripted answer. "result" and "error" steps come back in an envelope, a "raw"
    // step is sent as it stands, and a "null" step returns a null pointer in place of a reply.
    QTest::addColumn<std::string>("step");
    QTest::addColumn<int>("kind");
    QTest::newRow("result") << std::string(R"({"result":[1,"a"]})") << int(Outcome::value);
    QTest::newRow("engine error") << std::string(R"({"error":{"code":"too_soon","message":"m"}})")
                                  << int(Outcome::engineError);
    QTest::newRow("raw list") << std::string(R"({"raw":"[]"})") << int(Outcome::failure);
    QTest::newRow("raw garbage") << std::string(R"({"raw":"\u0001nope"})") << int(Outcome::failure);
    // _invoke throws on the null pointer before it gets to VelkinFree, so the release counts
    // checked below must still agree.
    QTest::newRow("null pointer") << std::string(R"({"null":true})") << int(Outcome::failure);
  }
  void repliesThroughLibrary() {
    QFETCH(std::string, step);
    QFETCH(int, kind);
    script.set(Json{{"m", Json::parse(step)}});
    // The synchronous outcome is the reference: the asynchronous call below must give the same
    // kind, value and code.
    Seen sync = observe([&] { return script.engine().callSync("m"); });
    QCOMPARE(static_cast<int>(sync.kind), kind);
    Task<Json> t = script.engine().call("m");
    // The wait has to run the event loop. The worker's finished signal is handled on this thread,
    // and the task completes in that handler.
    QTRY_VERIFY_WITH_TIMEOUT(t.done(), 5000);
    Seen async = observeTask(t);
    QCOMPARE(static_cast<int>(async.kind), kind);
    QCOMPARE(velkin::base::Dump(async.value), velkin::base::Dump(sync.value));
    QCOMPARE(async.code, sync.code);
    // Every reply pointer handed out was released exactly once; a NULL reply was never passed to VelkinFree.
    Json st = script.stats();
    QCOMPARE(st["freed"].get<long>(), st["replies"].get<long>());
    QCOMPARE(st["foreignFrees"].get<long>(), 0L);
  }

  void scriptFromTheEnvironment() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QString path = dir.filePath("script.json");
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(R"({"helperStatus":[{"result":"missing"},{"error":{"code":"unsupported"}}]})");
    // Closing writes out the buffered text, so the whole script is on disk before reset() reads
    // it.
    f.close();
    qputenv("VELKIN_SCRIPT", path.toUtf8());
    script.reset();  // reads the file named by VELKIN_SCRIPT
    // Unset at once, so that the reset() further down and those in init() do not load this file
    // again.
    qunsetenv("VELKIN_SCRIPT");
    // A list of steps is used up in order, one per call: first the result "missing", then the
    // error "unsupported".
    QCOMPARE(script.engine().callSync("helperStatus").get<std::string>(), std::string("missing"));
    Seen second = observe([&] { return script.engine().callSync("helperStatus"); });
    QCOMPARE(static_cast<int>(second.kind), int(Outcome::engineError));
    QCOMPARE(second.code, std::string("unsupported"));
    // The last step repeats.
    QCOMPARE(observe([&] { return script.engine().callSync("helperStatus"); }).code, std::string("unsupported"));
    script.reset();
    // With no script, a method answers with a null result and not with an error.
    QVERIFY(script.engine().callSync("helperStatus").is_null());
  }

  void argumentsReachTheLibraryAsUtf8() {
    // Characters of two, three and four UTF-8 bytes, in a key's value that passes through the C
    // buffers of both call variants.
    const Json args = {{"email", "zoë@例え.jp"}, {"note", "Zürich · 東京 🚀"}};
    script.engine().callSync("verifyCode", args);
    Task<Json> t = script.engine().call("verifyCode", args);
    QTRY_VERIFY_WITH_TIMEOUT(t.done(), 5000);
    Json calls = script.calls("verifyCode");
    QCOMPARE(calls.size(), size_t(2));
    const std::string want = velkin::base::Dump(args);  // UTF-8 bytes, no escapes
    // encodeArgs uses the same Dump, so the comparison below would also hold if both sides were
    // escaped. This check is what proves that the text went out as plain UTF-8.
    QVERIFY(want.find("\\u") == std::string::npos);
    for (const auto& c : calls) QCOMPARE(c["args"].get<std::string>(), want);
  }

  void absentArgumentsAreAnEmptyObject() {
    // Here the default argument, an empty object, is sent; the two calls below pass a JSON null,
    // which encodeArgs turns into "{}".
    script.engine().callSync("a");
    script.engine().callSync("a", Json());
    Task<Json> t = script.engine().call("a", Json());
    QTRY_VERIFY_WITH_TIMEOUT(t.done(), 5000);
    for (const auto& c : script.calls("a")) QCOMPARE(c["args"].get<std::string>(), std::string("{}"));
    // Also makes sure that the loop above had three calls to look at, since it would pass on an
    // empty list.
    QCOMPARE(script.count("a"), size_t(3));
  }

  void missingLibraryOrExport_data() {
    QTest::addColumn<std::string>("path");
    // The first two paths fail in dlopen. The third library opens, but the lookup of VelkinFree
    // throws; both exports are looked up before the call, so no request is sent that could not be
    // released.
    QTest::newRow("no such file") << std::string("/nonexistent/libvelkin.so");
    QTest::newRow("not a library") << std::string("/etc/hostname");
    // The path comes from VELKIN_SCRIPTLIB_HALF, which must be set in the environment this test
    // runs in.
    QTest::newRow("no VelkinFree") << std::string(std::getenv("VELKIN_SCRIPTLIB_HALF"));
  }
  void missingLibraryOrExport() {
    QFETCH(std::string, path);
    FfiEngine engine(path);
    QCOMPARE(static_cast<int>(observe([&] { return engine.callSync("snapshot"); }).kind), int(Outcome::failure));
    Task<Json> t = engine.call("snapshot");
    QTRY_VERIFY_WITH_TIMEOUT(t.done(), 5000);
    // The exception is thrown on the worker, carried over as an exception_ptr and set on the task
    // by this thread, so it keeps its type.
    QCOMPARE(static_cast<int>(observeTask(t).kind), int(Outcome::failure));
  }

  void ownSymbolsWhenPathIsEmpty() {
    script.result("hello", "world");
    // A real reference, so the linker keeps the library among this process's own.
    static char* (*volatile linked)(const char*, const char*) = &VelkinCall;
    QVERIFY(linked != nullptr);
    // The empty path makes Library call dlopen(nullptr), which searches the symbols already loaded
    // in the process.
    FfiEngine own("");
    QCOMPARE(own.callSync("hello").get<std::string>(), std::string("world"));
    // The same image answered: the call was recorded by the library loaded by path.
    QCOMPARE(script.count("hello"), size_t(1));
  }

  void callRunsOnWorkersAndRepliesOnTheCallingThread() {
    // Long enough that both requests are inside the library at once even on a
    // loaded machine; each is recorded as it enters.
    script.set(Json{{"slow", Json{{"delayMs", 2500}, {"result", 7}}}});
    // The counter is shared by the whole process, so a request left open by an earlier test would
    // show up here.
    QCOMPARE(FfiEngine::pendingCalls(), 0);
    Task<Json> a = script.engine().call("slow");
    Task<Json> b = script.engine().call("slow");
    QVERIFY(!a.done());
    // call() counts a request before it starts the worker, so both are counted although the event
    // loop has not run yet.
    QCOMPARE(FfiEngine::pendingCalls(), 2);
    // Both requests are inside the library at once while this thread keeps running its loop.
    QTRY_COMPARE_WITH_TIMEOUT(script.count("slow"), size_t(2), 2000);
    // The wait above ends after 2000 ms at the latest and a reply takes 2500 ms, so neither task
    // can be done here unless the requests were not really delayed.
    QVERIFY(!a.done() && !b.done());
    QThread* completedOn = nullptr;
    // Neither a null thread nor -1 can come from the callback, so the checks below also fail if it
    // did not run.
    int pendingWhenDone = -1;
    a.onDone([&] {
      completedOn = QThread::currentThread();
      pendingWhenDone = FfiEngine::pendingCalls();
    });
    QTRY_VERIFY_WITH_TIMEOUT(a.done() && b.done(), 10000);
    QCOMPARE(completedOn, QThread::currentThread());
    // The count drops when the completion handler returns, after setValue has run the callbacks.
    // It is 1 or 2 here, depending on whether b is still open.
    QVERIFY(pendingWhenDone >= 1);  // still counted while its completion runs
    QCOMPARE(a.get().get<int>(), 7);
    QCOMPARE(b.get().get<int>(), 7);
    QTRY_COMPARE_WITH_TIMEOUT(FfiEngine::pendingCalls(), 0, 5000);
  }

  void defaultLibPath_data() {
    QTest::addColumn<bool>("set");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("usesValue");
    QTest::newRow("set") << true << QByteArray("/opt/x/libvelkin.so") << true;
    QTest::newRow("empty reads as unset") << true << QByteArray("") << false;
    QTest::newRow("unset") << false << QByteArray() << false;
  }
  void defaultLibPath() {
    QFETCH(bool, set);
    QFETCH(QByteArray, value);
    QFETCH(bool, usesValue);
    // An empty variable and an unset one both read as an empty QByteArray, so `had` records which
    // it was and the right state can be put back.
    QByteArray saved = qgetenv("VELKIN_LIB");
    bool had = qEnvironmentVariableIsSet("VELKIN_LIB");
    if (set) qputenv("VELKIN_LIB", value); else qunsetenv("VELKIN_LIB");
    std::string path = FfiEngine::defaultLibPath();
    // Restored before the comparisons, because a failing QCOMPARE returns from the function and
    // would leave the changed variable to later tests.
    if (had) qputenv("VELKIN_LIB", saved); else qunsetenv("VELKIN_LIB");
    if (usesValue) {
      QCOMPARE(path, value.toStdString());
    } else {
      // Two levels above this executable (the build's app/ui folder's parent).
      std::string exeDir = QCoreApplication::applicationDirPath().toStdString();
      // Cuts the last folder off, for example "/b/app/ui" to "/b/app".
      std::string up2 = exeDir.substr(0, exeDir.rfind('/'));
      QCOMPARE(path, up2 + "/lib/libvelkin.so");
    }
  }

  void initObject_data() {
    QTest::addColumn<std::string>("platform");
    QTest::addColumn<std::string>("home");
    QTest::addColumn<std::string>("xdg");
    QTest::addColumn<std::string>("dir");
    QTest::addColumn<std::string>("geo");
    QTest::addColumn<std::string>("helper");
    // Two levels above this path is the Contents folder, and the geo folder is expected in
    // Resources below it.
    const std::string mac = "/Applications/Velkin.app/Contents/MacOS/App";
    // The XDG value is given here to show that the macOS branch does not use it.
    QTest::newRow("macos") << std::string("macos") << std::string("/Users/ann") << std::string("/ignored")
                           << std::string("/Users/ann/Library/Application Support/com.velkinvpn.velkin")
                           << std::string("/Applications/Velkin.app/Contents/Resources/geo")
                           << std::string("/var/run/com.velkinvpn.helper.sock");
    // A missing HOME reads as an empty text, so the folder starts at "/Library".
    QTest::newRow("macos without HOME") << std::string("macos") << std::string() << std::string()
                                        << std::string("/Library/Application Support/com.velkinvpn.velkin")
                                        << std::string("/Applications/Velkin.app/Contents/Resources/geo")
                                        << std::string("/var/run/com.velkinvpn.helper.sock");
    QTest::newRow("linux XDG_DATA_HOME") << std::string("linux") << std::string("/home/ann")
                                         << std::string("/data/ann") << std::string("/data/ann/velkin")
                                         << std::string("/usr/share/velkin/geo")
                                         << std::string("/run/com.velkinvpn.helper.sock");
    QTest::newRow("linux default data dir") << std::string("linux") << std::string("/home/ann") << std::string()
                                            << std::string("/home/ann/.local/share/velkin")
                                            << std::string("/usr/share/velkin/geo")
                                            << std::string("/run/com.velkinvpn.helper.sock");
    QTest::newRow("linux relative XDG ignored") << std::string("linux") << std::string("/home/ann")
                                                << std::string("rel/dir") << std::string("/home/ann/.local/share/velkin")
                                                << std::string("/usr/share/velkin/geo")
                                                << std::string("/run/com.velkinvpn.helper.sock");
  }
  void initObject() {
    QFETCH(std::string, platform);
    QFETCH(std::string, home);
    QFETCH(std::string, xdg);
    QFETCH(std::string, dir);
    QFETCH(std::string, geo);
    QFETCH(std::string, helper);
    // The fields are filled by position: platform, home, XDG data folder, executable path, system
    // version text.
    InitEnv env{platform, home, xdg,
                platform == "macos" ? "/Applications/Velkin.app/Contents/MacOS/App" : "/usr/bin/velkin-app",
                "Version 14.2.1 (Build 23C71)"};
    // Qualified because inside this class the plain name means the test slot, which hides the free
    // function.
    Json o = velkin::app::initObject(env);
    QCOMPARE(o["dir"].get<std::string>(), dir);
    QCOMPARE(o["geoDir"].get<std::string>(), geo);
    QCOMPARE(o["platform"].get<std::string>(), platform);
    QCOMPARE(o["osVersion"].get<std::string>(), std::string("14.2.1"));
    QCOMPARE(o["defaultMode"].get<std::string>(), std::string("proxy"));
    QCOMPARE(o["helperAddr"].get<std::string>(), helper);
    QCOMPARE(o["version"].get<std::string>(), std::string(VELKIN_VERSION));
    QVERIFY(!o.contains("apiBase"));
  }

  void geoDirFromABuildTreeAndFromAPrefix() {
    QTemporaryDir dir;
    std::string root = dir.path().toStdString();
    std::filesystem::create_directories(root + "/build/app/ui");
    std::filesystem::create_directories(root + "/prefix/bin");
    // Two levels above the executable is <root>/build/app, the base of the installed layout; three
    // levels above is <root>/build, where geoDir looks for CMakeCache.txt.
    InitEnv env{"linux", "/home/ann", "", root + "/build/app/ui/velkin", ""};
    // Not a build tree yet: the installed layout.
    QCOMPARE(geoDir(env), root + "/build/app/share/velkin/geo");
    // The temporary stream closes at the end of the statement, so the file exists for the next
    // check. Its content does not matter.
    std::ofstream(root + "/build/CMakeCache.txt") << "x";
    QCOMPARE(geoDir(env), root + "/build/geo");
    // An installed prefix keeps its own folder, even inside a build tree.
    std::filesystem::create_directories(root + "/build/app/share/velkin/geo");
    QCOMPARE(geoDir(env), root + "/build/app/share/velkin/geo");
    env.executablePath = root + "/prefix/bin/velkin";
    // The prefix has no geo folder, but <root> holds no CMakeCache.txt either, so the installed
    // path is returned although it does not exist.
    QCOMPARE(geoDir(env), root + "/prefix/share/velkin/geo");
  }

  void osVersion_data() {
    QTest::addColumn<std::string>("text");
    QTest::addColumn<std::string>("want");
    // The match ends at the "-", since only digits and dots between digits belong to it.
    QTest::newRow("linux kernel") << std::string("6.1.0-18-amd64") << std::string("6.1.0");
    QTest::newRow("macos") << std::string("Version 14.2.1 (Build 23C71)") << std::string("14.2.1");
    QTest::newRow("two groups") << std::string("14.2") << std::string("14.2");
    // At least one dot followed by digits is required, so a lone "14" gives an empty text.
    QTest::newRow("no dot") << std::string("Version 14") << std::string("");
    QTest::newRow("nothing") << std::string("") << std::string("");
  }
  void osVersion() {
    QFETCH(std::string, text);
    QFETCH(std::string, want);
    QCOMPARE(velkin::app::osVersion(text), want);
  }

  void realEnvironmentInitObject() {
    // Uses this machine's real values, so the test checks only what holds on any of them: the
    // platform word and the end of the folder name.
    Json o = velkin::app::initObject(currentInitEnv());
    QCOMPARE(o["platform"].get<std::string>(), platformWord());
    QVERIFY(o["dir"].get<std::string>().ends_with("/velkin") ||
            o["dir"].get<std::string>().ends_with("/com.velkinvpn.velkin"));
  }
};

// Creates a QCoreApplication without a GUI, which the tests need for their event loop and for the
// executable's path. The .moc include below supplies the code for the Q_OBJECT class defined in
// this source file.
QTEST_GUILESS_MAIN(EngineApiTest)
#include "engine_api_test.moc"
