// The desktop bridge and what the shell relies on: link recognition, the state
// pushed to the shell, the shell's commands, start at login, and the entry files.
#include <QTemporaryDir>
#include <QTest>

#include <fstream>

#include "app/ui/desktop/autostart.h"
#include "app/ui/desktop/desktop_bridge.h"
#include "app/ui/testsupport/qtest_std.h"

// Both arguments appear twice in the expansion, for the comparison and for the dumped message, so
// pass expressions without side effects.
#define QCOMPARE_JSON(a, b) \
  QVERIFY2((a) == (b), (velkin::base::Dump(a) + " != " + velkin::base::Dump(b)).c_str())
#include "app/ui/testsupport/script.h"

using namespace velkin::app;
using velkin::app::testsupport::Script;

namespace {

// A shell that records what the app sends and answers from fields.
class FakeShell : public DesktopShell {
 public:
  std::vector<Json> states;
  // Null plays the shell that cannot tell; a truth value is a real answer.
  Json startAtLogin = Json();
  // Makes the three calls that return an answer throw; state() still succeeds.
  bool fail = false;
  std::vector<bool> setCalls;
  Json early = Json::array();

  Task<> state(Json s) override {
    states.push_back(std::move(s));
    co_return;
  }
  Task<Json> getStartAtLogin() override {
    if (fail) throw EngineFailure("no handler");
    co_return startAtLogin;
  }
  Task<Json> setStartAtLogin(bool value) override {
    setCalls.push_back(value);
    if (fail) throw EngineFailure("no handler");
    co_return Json(true);
  }
  Task<Json> initial() override {
    if (fail) throw EngineFailure("no handler");
    co_return early;
  }
};

// Runs the event loop in slices of at most 10 ms until the task is done or ms milliseconds have
// passed. True only means that it ended, which includes ending with an error, so tests that care
// look at hasError() as well.
template <class T>
bool finish(const Task<T>& t, int ms = 5000) {
  QElapsedTimer timer;
  timer.start();
  while (!t.done() && timer.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  return t.done();
}

// A snapshot answer for the scripted engine: status and settings vary by test, while the account
// stays one location, Tokyo, with one server, hy2-a. The default settings have the system proxy on
// and a signedInAt value.
Json snap(const char* status, const char* settings = R"({"net":{"mode":"proxy"},"systemProxy":true,"ui":{"signedInAt":1}})") {
  return Json{{"status", Json::parse(status)},
              {"account", Json::parse(R"({"has":true,"locations":["Tokyo"],"servers":[{"id":"hy2-a","name":"Tokyo 1"}]})")},
              {"settings", Json::parse(settings)}};
}

}  // namespace

// The script answers the controller's engine calls and records their arguments, so the tests can
// check both what the shell is told and what a shell command causes in the engine.
class DesktopTest : public QObject {
  Q_OBJECT
  Script script;

 private slots:
  // Qt Test runs this before each test function, so scripted answers and call counts start afresh.
  void init() { script.reset(); }

  // Each row gives a text with the expected results of looksLikeVelkinLink and
  // acceptsIncomingLink; only the lower-case hiddify and clash rows differ between the two.
  void recognisesServiceLinks() {
    struct {
      const char* text;
      bool link, incoming;
    } cases[] = {
        {"https://velkin.app/s/abcdefghijklmnop", true, true},
        {"HTTPS://VELKIN.APP/S/ABC", true, true},
        {"http://www.eu-1.velkin.app/app/import#tok", true, true},
        {"https://velkin.app/s/abc\n", true, true},       // surrounding white space goes first
        {"https://velkin.app/s/a\nb", false, false},      // a line break inside is not a link
        {"https://evilvelkin.app/s/abc", false, false},
        {"https://velkin.app.evil.com/s/abc", false, false},
        {"https://other.example/s/abc", false, false},
        {"https://velkin.app/app/import", false, false},  // needs the "#"
        {"https://x_y.velkin.app/s/a", false, false},     // labels are letters, digits and hyphens
        {"velkin://import?url=https%3A%2F%2Fvelkin.app", true, true},
        {"VELKIN://IMPORT?url=x", true, true},
        {"velkin://other?url=x", false, false},
        {"clash://install-config?url=x", false, true},
        {"Clash://install-config?url=x", false, false},
        {"hiddify://import/x", false, true},
        {"ftp://velkin.app/s/abc", false, false},
    };
    for (const auto& c : cases) {
      QVERIFY2(looksLikeVelkinLink(c.text) == c.link, c.text);
      QVERIFY2(acceptsIncomingLink(c.text) == c.incoming, c.text);
    }
    // The prefix has 21 characters, so 21 + 492 = 513 is one over the limit; cutting the last one
    // gives 512, which must still pass.
    std::string longLink = "https://velkin.app/s/" + std::string(492, 'a');
    QCOMPARE(longLink.size(), size_t(513));
    QVERIFY(!looksLikeVelkinLink(longLink));
    QVERIFY(looksLikeVelkinLink(longLink.substr(0, 512)));
  }

  void terminalCommand() {
    QCOMPARE(terminalProxyCommand(17891, 17890),
             std::string("export https_proxy=http://127.0.0.1:17891 http_proxy=http://127.0.0.1:17891 "
                         "all_proxy=socks5://127.0.0.1:17890"));
  }

  // Three refreshes and one attach() over the same snapshot must come to a single push; only the
  // changed status afterwards brings the second.
  void pushesTheStateOnlyWhenItChanges() {
    script.result("snapshot", snap(R"({"state":"connected","location":"Tokyo","httpPort":17891,"socksPort":17890})"));
    AppController c(script.engine(), std::nullopt, "");
    LinkStream links;
    DesktopBridge bridge(c, nullptr, links);
    FakeShell shell;
    bridge.setShell(&shell);
    c.refreshSnapshot();
    bridge.attach();
    c.refreshSnapshot();
    c.refreshSnapshot();
    QCOMPARE(shell.states.size(), size_t(1));
    QCOMPARE_JSON(shell.states[0], Json::parse("{\"status\":\"Connected · Tokyo\",\"connected\":true,\"trouble\":false,\n"
      "      \"canConnect\":true,\"connectLabel\":\"Disconnect\",\"locations\":[\"Tokyo\"],\"pinnedLocation\":\"\",\"pinnedServer\":\"\",\n"
      "      \"advanced\":false,\"servers\":[{\"id\":\"hy2-a\",\"name\":\"Tokyo 1\"}],\"mode\":\"system\",\"hasProxyPort\":true,\n"
      "      \"hideOnClose\":true,\"keepInDock\":false}"));
    script.result("snapshot", snap(R"({"state":"no_route"})"));
    c.refreshSnapshot();
    QCOMPARE(shell.states.size(), size_t(2));
    QCOMPARE_JSON(shell.states[1]["status"], Json("Can't connect right now"));
    QCOMPARE_JSON(shell.states[1]["trouble"], Json(true));
  }

  // Connecting must show as soon as connect() returns: the two checks after it run without the
  // event loop, so the controller has to change its state before its first wait.
  void theCountdownShowsAsConnecting() {
    script.set(Json{{"snapshot", Json{{"result", snap(R"({"state":"disconnected"})")}}},
                    {"connect", Json{{"result", nullptr}, {"delayMs", 300}}}});
    AppController c(script.engine(), std::nullopt, "");
    c.setTiming({100000, 100000, 100000});
    LinkStream links;
    DesktopBridge bridge(c, nullptr, links);
    c.refreshSnapshot();
    QCOMPARE_JSON(bridge.stateObject()["status"], Json("Not connected"));
    QCOMPARE_JSON(bridge.stateObject()["connectLabel"], Json("Connect"));
    Task<bool> connecting = c.connect(true);
    QCOMPARE_JSON(bridge.stateObject()["status"], Json("Connecting…"));
    QCOMPARE_JSON(bridge.stateObject()["connectLabel"], Json("Disconnect"));
    QVERIFY(finish(connecting));
  }

  void answersTheShellsCommands() {
    script.result("snapshot", snap(R"({"state":"disconnected"})", R"({"net":{"mode":"proxy","localPort":0},"ui":{}})"));
    AppController c(script.engine(), std::nullopt, "");
    LinkStream links;
    int openSettings = 0;
    DesktopBridge bridge(c, [&] { ++openSettings; }, links);
    std::vector<std::string> clipboard;
    bridge.setClipboard([&](const std::string& t) { clipboard.push_back(t); });
    c.refreshSnapshot();

    Task<Json> none = bridge.handleDesktop("selectLocation", Json());
    QVERIFY(finish(none));
    QCOMPARE_JSON(script.args("select").back(), Json::parse("{\"serverId\":\"\",\"location\":\"\"}"));
    // A number is taken in its text form, so serverId 7 is sent as "7".
    Task<Json> some = bridge.handleDesktop("selectLocation", Json{{"location", "Tokyo"}, {"serverId", 7}});
    QVERIFY(finish(some));
    QCOMPARE_JSON(script.args("select").back(), Json::parse(R"({"serverId":"7","location":"Tokyo"})"));
    // A bare string is not an object: the task ends in an error and select stays at two calls.
    Task<Json> bad = bridge.handleDesktop("selectLocation", Json("Tokyo"));
    QVERIFY(finish(bad));
    QVERIFY(bad.hasError());
    QCOMPARE(script.count("select"), size_t(2));

    // The scripted settings hold localPort 0; switching to local mode must send 17890 in its place
    // and turn the system proxy off.
    Task<Json> mode = bridge.handleDesktop("setMode", Json("local"));
    QVERIFY(finish(mode));
    Json sent = script.args("setSettings").back();
    QCOMPARE_JSON(sent["systemProxy"], Json(false));
    QCOMPARE_JSON(sent["net"]["localPort"], Json(17890));

    Task<Json> copy = bridge.handleDesktop("copyTerminalCommand", Json());
    QVERIFY(finish(copy));
    QVERIFY(clipboard.empty());  // no HTTP port while disconnected

    Task<Json> settings = bridge.handleDesktop("openSettings", Json());
    QVERIFY(finish(settings));
    QCOMPARE(openSettings, 1);

    Task<Json> unknown = bridge.handleDesktop("fly", Json(1));
    QVERIFY(finish(unknown));
    QVERIFY(!unknown.hasError());
    QCOMPARE_JSON(unknown.get(), Json());

    // Quitting sends one disconnect even though the scripted status is already disconnected, and
    // answers true.
    Task<Json> quit = bridge.handleDesktop("quit", Json());
    QVERIFY(finish(quit));
    QCOMPARE_JSON(quit.get(), Json(true));
    QCOMPARE(script.count("disconnect"), size_t(1));
  }

  void hiddenWritesTheCloseHintOnce() {
    script.result("snapshot", snap(R"({"state":"disconnected"})"));
    AppController c(script.engine(), std::nullopt, "");
    LinkStream links;
    DesktopBridge bridge(c, nullptr, links);
    c.refreshSnapshot();
    Task<Json> first = bridge.handleDesktop("hidden", Json());
    QVERIFY(finish(first));
    QCOMPARE_JSON(script.args("setSettings").back()["ui"]["closeHintSeen"], Json(true));
    // The next snapshot carries the stored flag, so hiding the window again must not write
    // settings a second time and the count stays at 1.
    script.result("snapshot", snap(R"({"state":"disconnected"})", R"({"ui":{"closeHintSeen":true,"signedInAt":1}})"));
    c.refreshSnapshot();
    Task<Json> second = bridge.handleDesktop("hidden", Json());
    QVERIFY(finish(second));
    QCOMPARE(script.count("setSettings"), size_t(1));
  }

  void startAtLoginAndEarlyLinks() {
    script.result("snapshot", snap(R"({"state":"disconnected"})"));
    AppController c(script.engine(), std::nullopt, "");
    LinkStream links;
    QStringList seen;
    // Listening starts before takeInitialLinks(), because the stream does not keep links for later
    // listeners.
    QObject::connect(&links, &LinkStream::arrived, [&](const QString& l) { seen.push_back(l); });
    DesktopBridge bridge(c, nullptr, links);
    c.refreshSnapshot();
    FakeShell shell;
    bridge.setShell(&shell);

    Task<std::optional<bool>> unknown = bridge.startAtLogin();
    QVERIFY(finish(unknown));
    QVERIFY(!unknown.get().has_value());  // the shell answered none
    shell.startAtLogin = true;
    Task<std::optional<bool>> known = bridge.startAtLogin();
    QVERIFY(finish(known));
    QCOMPARE(known.get(), std::optional<bool>(true));

    // The shell already reports true here, yet defaulting must still call the setter exactly once
    // and record that it has run.
    Task<> defaulting = bridge.defaultStartAtLogin();
    QVERIFY(finish(defaulting));
    QCOMPARE(shell.setCalls, std::vector<bool>{true});
    QCOMPARE_JSON(script.args("setSettings").back()["ui"]["startAtLoginDefaulted"], Json(true));

    shell.early = Json::parse("[\"velkin://import?url=a\", 5]");
    Task<> early = bridge.takeInitialLinks();
    QVERIFY(finish(early));
    QCOMPARE(seen, QStringList({"velkin://import?url=a", "5"}));
    bridge.handleLinks("open", Json("clash://x"));
    bridge.handleLinks("open", Json(3));
    bridge.handleLinks("close", Json("clash://y"));
    QCOMPARE(seen.size(), 3);

    // From here the shell throws on every question: reading gives none, setting gives false, and
    // taking early links ends without an error.
    shell.fail = true;
    Task<std::optional<bool>> failing = bridge.startAtLogin();
    QVERIFY(finish(failing));
    QVERIFY(!failing.get().has_value());
    Task<bool> setFailing = bridge.setStartAtLogin(false);
    QVERIFY(finish(setFailing));
    QVERIFY(!setFailing.get());
    Task<> noLinks = bridge.takeInitialLinks();
    QVERIFY(finish(noLinks));
    QVERIFY(!noLinks.hasError());
  }

  // The autostart folder does not exist at first, so switching on has to create it together with
  // the entry.
  void autostartEntry() {
    QTemporaryDir dir;
    std::string path = dir.filePath("autostart/velkin.desktop").toStdString();
    QVERIFY(!autostart::enabled(path));
    QVERIFY(autostart::setEnabled(path, true, "/opt/Velkin App/bin/velkin"));
    QVERIFY(autostart::enabled(path));
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    QVERIFY(text.find("Exec=\"/opt/Velkin App/bin/velkin\"\n") != std::string::npos);
    { std::ofstream(path, std::ios::app) << "Hidden=true\n"; }
    // An entry marked Hidden=true counts as off although the file is still there.
    QVERIFY(!autostart::enabled(path));
    QVERIFY(autostart::setEnabled(path, false, ""));
    QVERIFY(!autostart::enabled(path));

    // Program paths with the Exec value expected for each: a plain path stays bare, a special
    // character brings quotes, a percent sign is doubled because Exec uses it for field codes, and
    // one backslash becomes four.
    struct {
      const char* program;
      const char* exec;
    } cases[] = {{"/usr/bin/velkin", "/usr/bin/velkin"},
                 {"/a b/velkin", "\"/a b/velkin\""},
                 {"/a$b`c\"d/v", "\"/a\\$b\\`c\\\"d/v\""},
                 {"/100%/v", "\"/100%%/v\""},
                 {"/a\\b", "\"/a\\\\\\\\b\""}};
    for (const auto& c : cases) QCOMPARE(autostart::execArgument(c.program), std::string(c.exec));
  }
};

// The Q_OBJECT class sits in a .cpp file, so its generated moc code must be included below it.
QTEST_MAIN(DesktopTest)
#include "desktop_test.moc"
