// velkin_screens: renders every screen in the states that matter, in light and
// dark, to PNG files, over the scripted engine library (for people to look at;
// the tests read the item tree instead).
//   velkin_screens <libvelkin_script.so> <folder>
#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QQmlEngineExtensionPlugin>
#include <QQmlProperty>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <cstdio>

#include "app/ui/app/runtime.h"

// Renders 20 screen states in two themes, 40 PNG files in all. For each one, main loads the
// scripted library with a made-up snapshot, builds a fresh Runtime on a temporary folder, opens
// the wanted tab or page, waits for the transition to end and saves a grab of the window. No event
// loop runs by itself here: the wait helpers process the events, so nothing moves on between steps
// without them. The script must be set before the Runtime starts, because that is when the app
// begins to read from it.
Q_IMPORT_QML_PLUGIN(VelkinPlugin)

using namespace velkin::app;

namespace {

// The four delays give the signal levels some variety: 42 and 86 ms are Good, 412 is Fair, and -1
// counts as not tested. The last success lies two hours before now. A placeholder account loses
// its locations and servers, so it has nothing to connect to.
Json account(int64_t now, bool placeholder = false) {
  Json a = Json::parse(R"({"has":true,"locations":["Tokyo","Singapore","Los Angeles","Frankfurt"],
    "servers":[{"id":"hy2-1a2b3c4d5e","name":"Tokyo 1","location":"Tokyo","protocol":"hysteria2","delayMs":42},
               {"id":"hy2-2b3c4d5e6f","name":"Singapore 1","location":"Singapore","protocol":"hysteria2","delayMs":86},
               {"id":"vl-3c4d5e6f7a","name":"Los Angeles 1","location":"Los Angeles","protocol":"vless","delayMs":412},
               {"id":"vl-4d5e6f7a8b","name":"Frankfurt 1","location":"Frankfurt","protocol":"vless","delayMs":-1}],
    "meta":{"upload":412000000,"download":5300000000}})");
  a["lastSuccess"] = now - 2 * 3600 * 1000;
  if (placeholder) {
    a["placeholder"] = true;
    a["placeholderKind"] = "paused";
    a["resumesOn"] = "1 Feb 2027";
    a["locations"] = Json::array();
    a["servers"] = Json::array();
  }
  return a;
}

// The table in main fills these fields by position and leaves the rest at their defaults.
// Reordering them, or inserting one in the middle, would shift values in the existing rows.
struct Shot {
  std::string name;
  std::string state = "disconnected";
  bool has = true;
  bool placeholder = false;
  bool advanced = false;
  std::string page;  // "", "tab:1", "tab:2", or a page to push
  Json update = Json::object();
};

// Builds the whole answer to "snapshot" for one shot. The connected and reconnecting states carry
// server, ports and speeds; the others have just the state name. The connection began 3723000 ms
// before now, which is 1 h 2 min 3 s. Among the ui values only theme and advanced vary, so
// differences between pictures come from the shot itself.
Json snapshotFor(const Shot& s, const std::string& theme, int64_t now) {
  Json status = {{"state", s.state}};
  if (s.state == "connected" || s.state == "reconnecting")
    status = Json{{"state", s.state}, {"serverId", "hy2-1a2b3c4d5e"}, {"serverName", "Tokyo 1"}, {"location", "Tokyo"},
                  {"protocol", "hysteria2"}, {"delayMs", 42}, {"since", now - 3723000}, {"socksPort", 17890},
                  {"httpPort", 17891}, {"upBps", 48200}, {"downBps", 2380000}};
  Json ui = {{"theme", theme}, {"advanced", s.advanced}, {"telemetryAsked", true}, {"startAtLoginDefaulted", true},
             {"signedInAt", 1}, {"connectOnLaunch", false}, {"firstConnectSeen", true}, {"flyTipDismissed", true},
             {"email", "ann@example.com"}};
  return Json{{"status", status},
              {"account", s.has ? account(now, s.placeholder) : Json{{"has", false}}},
              {"settings", Json{{"net", Json{{"mode", "proxy"}, {"chinaDirect", true}, {"bypassLan", true},
                                               {"blockQuic", "auto"}, {"logLevel", "warning"}}},
                                {"systemProxy", true}, {"pref", "auto"}, {"strategy", "fastest"}, {"ui", ui}}},
              {"hwid", "5f0c2a9e41d84b7e9a3c6d1e2f4a7b80"},
              {"update", s.update}};
}

// Processes events until done() holds or the time is up. The condition is tested once more at the
// end, so one that came true in the last round still counts.
template <class F>
bool waitFor(F done, int ms = 5000) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  return done();
}

// Depth-first search that returns the first item with this object name. It does not look at
// visibility, so it also finds items that are hidden at the moment.
QQuickItem* find(QQuickItem* from, const QString& name) {
  if (from == nullptr) return nullptr;
  if (from->objectName() == name) return from;
  for (QQuickItem* c : from->childItems())
    if (QQuickItem* hit = find(c, name)) return hit;
  return nullptr;
}

// Waits for n frames to reach the screen, one after another. The spy is created before update() so
// that a frame swapped right away is not missed. It gives up when a frame takes longer than three
// seconds.
bool frames(QQuickWindow* w, int n) {
  for (int i = 0; i < n; ++i) {
    QSignalSpy frame(w, &QQuickWindow::frameSwapped);
    w->update();
    if (!frame.wait(3000)) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: velkin_screens <libvelkin_script.so> <folder>\n");
    return 2;
  }
  QApplication app(argc, argv);
  std::string lib = argv[1];
  QString out = QString::fromLocal8Bit(argv[2]);
  // A handle of its own on the scripted library, used only to set the answers. Each Runtime below
  // opens the same path, and so meets the same script.
  FfiEngine script(lib);
  // Taken once, so ages and durations are counted from the same moment in each picture.
  int64_t now = QDateTime::currentMSecsSinceEpoch();
  Json downloading = Json::parse(R"({"check":{"available":true,"latest":{"version":"0.4.0"}},
                                      "state":{"state":"downloading","done":31000000,"total":52000000}})");
  Json required = Json::parse(R"({"check":{"available":true,"required":true,"latest":{"version":"0.4.0"}}})");
  // A copy, so that marking this update as required leaves the plain download shot unchanged.
  Json requiredDownloading = downloading;
  requiredDownloading["check"]["required"] = true;
  std::vector<Shot> shots = {
      {"welcome", "disconnected", false},
      {"sign-in-email", "disconnected", false, false, false, "email"},
      {"sign-in-code", "disconnected", false, false, false, "code"},
      {"sign-in-link", "disconnected", false, false, false, "link"},
      {"home-disconnected"},
      {"home-connecting", "connecting"},
      {"home-connected", "connected"},
      {"home-connected-advanced", "connected", true, false, true},
      {"home-reconnecting", "reconnecting"},
      {"home-no-route", "no_route"},
      {"home-placeholder", "disconnected", true, true},
      {"locations", "connected", true, false, false, "tab:1"},
      {"locations-advanced", "connected", true, false, true, "tab:1"},
      {"settings", "connected", true, false, true, "tab:2"},
      {"advanced", "connected", true, false, true, "advanced"},
      {"logs", "connected", true, false, true, "logs"},
      {"update-available", "disconnected", true, false, false, "",
       Json::parse(R"({"check":{"available":true,"latest":{"version":"0.4.0","notes":"Faster reconnects after sleep and a clearer connection check."}}})")},
      {"update-downloading", "connected", true, false, false, "", downloading},
      {"update-required", "disconnected", true, false, false, "", required},
      {"update-required-downloading", "disconnected", true, false, false, "", requiredDownloading},
  };
  // Five lines spaced 61 seconds apart, oldest first: the first is 305 s old, the last 61 s.
  Json logs = Json::array();
  const char* lines[][3] = {{"info", "engine", "starting: 4 servers, mode proxy"},
                            {"info", "hysteria", "connected to [server] in 182 ms"},
                            {"warning", "engine", "probe of vl-4d5e6f7a8b timed out"},
                            {"info", "engine", "using hy2-1a2b3c4d5e (42 ms)"},
                            {"error", "core", "dial [server]: connection refused"}};
  for (int i = 0; i < 5; ++i)
    logs.push_back(Json{{"t", now - (5 - i) * 61000}, {"level", lines[i][0]}, {"src", lines[i][1]}, {"msg", lines[i][2]}});

  // A picture that cannot be written is counted and the run goes on, so one run reports them all;
  // the exit code then becomes 1.
  int failures = 0;
  for (const std::string theme : {"light", "dark"}) {
    for (const Shot& s : shots) {
      // Clears what the previous shot scripted before the new answers go in.
      script.callSync("script.reset");
      script.callSync("script.set", Json{{"snapshot", Json{{"result", snapshotFor(s, theme, now)}}},
                                         {"logs", Json{{"result", logs}}},
                                         {"subscriptionUrl", Json{{"result", "https://velkin.app/s/x"}}}});
      // Declared before the Runtime, so it is destroyed after it and the folder outlives the app
      // that writes there.
      QTemporaryDir state;
      Runtime rt(lib, "");
      // Points the login entry into the temporary folder, so a run does not touch the autostart
      // entry of the person running it.
      rt.shell().setAutostart(state.filePath("autostart/velkin.desktop").toStdString(), "velkin");
      if (!rt.load()) return 1;
      QQuickWindow* w = rt.window();
      w->resize(440, 820);
      w->show();
      rt.start(Json{{"dir", state.path().toStdString()}});
      // Navigation waits until the controller is polling; before that the app is still starting
      // up.
      waitFor([&] { return rt.controller().polling(); });
      // Tabs are switched through a property of the shell item, which exists only once the
      // signed-in view is built. Other pages are pushed onto the navigator, and the code page also
      // needs the address it is shown for.
      if (s.page == "tab:1" || s.page == "tab:2") {
        waitFor([&] { return find(w->contentItem(), "appShell") != nullptr; });
        if (QQuickItem* shell = find(w->contentItem(), "appShell")) shell->setProperty("tab", s.page == "tab:1" ? 1 : 2);
      } else if (!s.page.empty()) {
        QVariantMap props;
        if (s.page == "code") props["address"] = "ann@example.com";
        QMetaObject::invokeMethod(w, "push", Q_ARG(QVariant, QString::fromStdString(s.page)), Q_ARG(QVariant, props));
      }
      QQuickItem* nav = find(w->contentItem(), "navigator");
      // A page still sliding in would be caught half way. A window without a navigator counts as
      // settled.
      waitFor([&] { return nav == nullptr || !nav->property("busy").toBool(); });
      if (s.page == "code")
        if (QQuickItem* field = find(w->contentItem(), "codeField")) field->setProperty("text", "4821");
      // Gives the last changes, such as the code just typed, a few frames to be laid out and
      // painted before the grab.
      frames(w, 3);
      QString file = out + "/" + QString::fromStdString(s.name + "-" + theme) + ".png";
      // save() does not create folders, so the output folder has to exist beforehand.
      if (!w->grabWindow().save(file)) {
        std::fprintf(stderr, "could not write %s\n", file.toLocal8Bit().constData());
        ++failures;
      }
    }
  }
  return failures == 0 ? 0 : 1;
}
