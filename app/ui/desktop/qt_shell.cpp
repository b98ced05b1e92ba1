/*
 * Shows the app's state in a tray icon and a menu, looks after its window, and passes the user's
 * actions back. Each pushed state replaces the stored one and the menu is rebuilt from it; menu
 * entries send their commands through call(). Links wait in a list until the app fetches them,
 * then go straight through. Closing the window, the menu and signals share one quit path, which
 * asks the app first and ends the process from its answer.
 */
#include "app/ui/desktop/qt_shell.h"

#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <QActionGroup>
#include <QCoreApplication>
#include <QEvent>
#include <QPainter>
#include <QPixmap>
#include <QSocketNotifier>

#include "app/ui/common/icons.h"
#include "app/ui/desktop/autostart.h"
#include "app/ui/state/models.h"

namespace velkin::app {

namespace {

QString text(const Json& obj, const char* key) {
  const Json& v = read::member(obj, key);
  return v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString();
}

bool truth(const Json& obj, const char* key) { return read::_b(obj, key); }

// The tray icon: the brand mark in the colour of the connection's state.
QIcon trayIcon(const Json& state) {
  QColor color = truth(state, "connected") ? QColor("#4FB89A") : truth(state, "trouble") ? QColor("#E3A33B")
                                                                                          : QColor("#97AEA6");
  QIcon icon;
  for (int size : {16, 22, 32, 64}) {
    QPixmap pm(size, size);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    icons::paint(p, "mark", QRectF(0, 0, size, size), color, color);
    icon.addPixmap(pm);
  }
  return icon;
}

// Both ends stay -1 until quitOnSignals() opens them: the handler writes to [1], the event loop
// watches [0].
int signalPipe[2] = {-1, -1};

// A signal handler may only make async-signal-safe calls, so it writes one byte and leaves the
// real work to the event loop.
void onSignal(int) {
  char c = 1;
  [[maybe_unused]] ssize_t n = ::write(signalPipe[1], &c, 1);
}

}  // namespace

QtShell::QtShell(DesktopCall desktop, LinksCall links, QObject* parent)
    : QObject(parent),
      desktop_(std::move(desktop)),
      links_(std::move(links)),
      autostartPath_(autostart::entryPath()),
      program_(QCoreApplication::applicationFilePath().toStdString()),
      quitter_([] { QCoreApplication::quit(); }) {
  // Builds the menu from the empty state, so there is one before the first push.
  rebuildMenu();
}

QtShell::~QtShell() {
  if (window_) window_->removeEventFilter(this);
}

void QtShell::setWindow(QWindow* window) {
  if (window_) window_->removeEventFilter(this);
  window_ = window;
  if (window_) window_->installEventFilter(this);
}

void QtShell::setAutostart(std::string entryPath, std::string program) {
  autostartPath_ = std::move(entryPath);
  program_ = std::move(program);
}

void QtShell::showTray() {
  // Without a tray nothing is created, so a later call can still succeed; with an icon in place a
  // further call does nothing.
  if (!QSystemTrayIcon::isSystemTrayAvailable() || tray_) return;
  tray_ = std::make_unique<QSystemTrayIcon>(trayIcon(state_));
  // The tray icon does not own the menu; tray_ is declared after menu_ and so is destroyed first.
  tray_->setContextMenu(&menu_);
  tray_->setToolTip(text(state_, "status"));
  QObject::connect(tray_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
    if (why == QSystemTrayIcon::Trigger) showWindow();
  });
  tray_->show();
}

void QtShell::quitOnSignals() {
  if (signalPipe[0] >= 0) return;
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0) return;
  auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
  QObject::connect(notifier, &QSocketNotifier::activated, this, [this] {
    char c;
    // The byte has to be read, or the notifier would fire again for the same signal.
    [[maybe_unused]] ssize_t n = ::read(signalPipe[0], &c, 1);
    quit();
  });
  // The handlers go in last, when the socket they write to exists. SA_RESTART resumes interrupted
  // system calls where it can.
  struct sigaction sa{};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &sa, nullptr);
}

void QtShell::openLink(const QString& link) {
  if (!initialTaken_) {
    early_.push_back(link);
    return;
  }
  if (links_) links_("open", Json(link.toStdString()));
}

void QtShell::showWindow() {
  if (!window_) return;
  window_->show();
  window_->raise();
  window_->requestActivate();
}

void QtShell::call(const std::string& method, Json arg) {
  if (!desktop_) return;
  // The app's failures stay with the app: the menu has nothing to show for them.
  desktop_(method, std::move(arg));
}

void QtShell::quit() {
  // A second close, signal or menu click while the app is still answering changes nothing.
  if (quitting_) return;
  quitting_ = true;
  if (!desktop_) {
    quitter_();
    return;
  }
  Task<Json> asking = desktop_("quit", Json());
  asking.onDone([this] { quitter_(); });
}

bool QtShell::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window_.data() && event->type() == QEvent::Close) {
    // The event is refused and swallowed in both cases, so the window itself does not close here:
    // it is hidden, or stays until quit() has run its course.
    event->ignore();
    if (truth(state_, "hideOnClose")) {
      window_->hide();
      call("hidden");
    } else {
      quit();
    }
    return true;
  }
  return QObject::eventFilter(watched, event);
}

Task<> QtShell::state(Json state) {
  // Stored first, since the menu, icon and tooltip below are read from state_.
  state_ = std::move(state);
  rebuildMenu();
  if (tray_) {
    tray_->setIcon(trayIcon(state_));
    tray_->setToolTip(text(state_, "status"));
  }
  co_return;
}

Task<Json> QtShell::getStartAtLogin() { co_return Json(autostart::enabled(autostartPath_)); }

Task<Json> QtShell::setStartAtLogin(bool value) {
  co_return Json(autostart::setEnabled(autostartPath_, value, program_));
}

Task<Json> QtShell::initial() {
  // From here openLink() sends links on directly. The list is handed over and emptied, so a second
  // call returns an empty one.
  initialTaken_ = true;
  Json list = Json::array();
  for (const QString& link : early_) list.push_back(link.toStdString());
  early_.clear();
  co_return list;
}

void QtShell::rebuildMenu() {
  menu_.clear();
  const Json& s = state_;
  QAction* status = menu_.addAction(text(s, "status").isEmpty() ? QStringLiteral("Not connected") : text(s, "status"));
  status->setEnabled(false);
  status->setObjectName("status");

  QString label = text(s, "connectLabel").isEmpty() ? QStringLiteral("Connect") : text(s, "connectLabel");
  QAction* toggle = menu_.addAction(label, this, [this] { call("toggle"); });
  toggle->setObjectName("toggle");
  // Disconnecting stays possible when canConnect is false. The test is on the label text, so a
  // changed wording in the pushed state must be changed here too.
  toggle->setEnabled(truth(s, "canConnect") || label == "Disconnect");
  menu_.addSeparator();

  QMenu* where = menu_.addMenu("Location");
  where->setObjectName("locations");
  where->setEnabled(truth(s, "canConnect"));
  QString pinnedLocation = text(s, "pinnedLocation");
  QString pinnedServer = text(s, "pinnedServer");
  auto* pick = new QActionGroup(where);
  auto choice = [&](const QString& title, bool checked, const QString& location, const QString& serverId) {
    // Location and id are captured by value, because the action fires after this call has ended.
    QAction* a = where->addAction(title, this, [this, location, serverId] {
      call("selectLocation", Json{{"location", location.toStdString()}, {"serverId", serverId.toStdString()}});
    });
    a->setCheckable(true);
    a->setChecked(checked);
    pick->addAction(a);
  };
  choice("Auto · Fastest", pinnedLocation.isEmpty() && pinnedServer.isEmpty(), "", "");
  const Json& locations = read::member(s, "locations");
  if (locations.is_array()) {
    for (const Json& l : locations) {
      QString name = QString::fromStdString(textForm(l));
      // A pinned server takes the tick: with pinnedServer hy2-a no location is ticked, even one
      // that equals pinnedLocation.
      choice(name, pinnedServer.isEmpty() && name == pinnedLocation, name, "");
    }
  }
  const Json& servers = read::member(s, "servers");
  if (truth(s, "advanced") && servers.is_array() && !servers.empty()) {
    where->addSeparator();
    for (const Json& srv : servers) {
      QString id = text(srv, "id");
      // Without the empty check a server lacking an id would match an empty pinnedServer and be
      // ticked.
      choice(text(srv, "name"), !id.isEmpty() && id == pinnedServer, "", id);
    }
  }

  QMenu* modes = menu_.addMenu("Mode");
  modes->setObjectName("modes");
  auto* modeGroup = new QActionGroup(modes);
  QString mode = text(s, "mode");
  for (auto [value, title] : {std::pair{"tun", "Full device"}, {"system", "System proxy"}, {"local", "Local proxy only"}}) {
    QString v = value;
    QAction* a = modes->addAction(title, this, [this, v] { call("setMode", Json(v.toStdString())); });
    a->setCheckable(true);
    a->setChecked(mode == v);
    modeGroup->addAction(a);
  }

  QAction* copy = menu_.addAction("Copy terminal proxy command", this, [this] { call("copyTerminalCommand"); });
  copy->setObjectName("copyTerminalCommand");
  copy->setEnabled(truth(s, "hasProxyPort"));
  menu_.addSeparator();
  menu_.addAction("Show Velkin", this, [this] { showWindow(); })->setObjectName("show");
  menu_.addAction("Settings…", this, [this] {
         showWindow();
         call("openSettings");
       })->setObjectName("openSettings");
  menu_.addSeparator();
  menu_.addAction("Quit Velkin", this, [this] { quit(); })->setObjectName("quit");
}

}  // namespace velkin::app
