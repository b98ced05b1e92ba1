// One running app per user. A second start hands its links (or, without links, a
// request to show the window) to the running instance over a local socket and
// ends. The socket carries lines of UTF-8: "open " + link, or "show".
#pragma once

#include <functional>
#include <string>

#include <QLocalServer>
#include <QObject>
#include <QString>
#include <QStringList>

namespace velkin::app {

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  // The longest line a peer may send; a longer one ends its connection.
  static constexpr int kMaxLine = 8192;
  // The most lines one connection may send.
  static constexpr int kMaxLines = 32;

  using QObject::QObject;

  // VELKIN_INSTANCE_SOCKET when set; otherwise "velkin.sock" in XDG_RUNTIME_DIR
  // (a folder only this user can enter), else a name with the user id.
  static QString defaultName();

  // Hands the links (a "show" request when there are none) to a running
  // instance; true when one took them. Blocks for at most `timeoutMs`.
  static bool handOver(const QString& name, const QStringList& links, int timeoutMs = 2000);

  // Becomes the running instance. A socket left by an instance that died is replaced.
  bool listen(const QString& name);
  QString serverName() const { return server_.fullServerName(); }

  // Where notes about ignored input go; qWarning by default.
  void setLog(std::function<void(const std::string&)> log) { log_ = std::move(log); }

 signals:
  void linkReceived(const QString& link);
  void showRequested();

 private:
  void accept();
  void note(const std::string& line) const;

  QLocalServer server_;
  std::function<void(const std::string&)> log_;
};

}  // namespace velkin::app
