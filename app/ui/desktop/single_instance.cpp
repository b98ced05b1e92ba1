/*
 * Passes the links of a second start to the running instance over a local socket. handOver() has
 * to be tried first, and listen() only when it fails, since listen() removes a leftover socket of
 * that name. Messages are lines of text, "show" or "open " plus a link, and each one recognised
 * becomes a signal.
 */
#include "app/ui/desktop/single_instance.h"

#include <unistd.h>

#include <memory>

#include <QLocalSocket>
#include <QStringDecoder>
#include <QtDebug>

namespace velkin::app {

// An explicit name wins, then an absolute XDG_RUNTIME_DIR; otherwise the user id keeps the users'
// names apart.
QString SingleInstance::defaultName() {
  QString configured = qEnvironmentVariable("VELKIN_INSTANCE_SOCKET");
  if (!configured.isEmpty()) return configured;
  QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (runtime.startsWith('/')) return runtime + "/velkin.sock";
  return QStringLiteral("velkin-%1").arg(getuid());
}

bool SingleInstance::handOver(const QString& name, const QStringList& links, int timeoutMs) {
  QLocalSocket socket;
  socket.connectToServer(name);
  if (!socket.waitForConnected(timeoutMs)) return false;
  QByteArray out;
  if (links.isEmpty()) out = "show\n";
  for (const QString& link : links) {
    QString oneLine = link;
    // A line break inside a link would end the message early and start another.
    oneLine.replace('\n', ' ').replace('\r', ' ');
    out += "open " + oneLine.toUtf8() + "\n";
  }
  socket.write(out);
  // write() only queues, so the loop waits until all is out; the timeout holds for each wait, not
  // for the total.
  while (socket.bytesToWrite() > 0)
    if (!socket.waitForBytesWritten(timeoutMs)) return false;
  socket.disconnectFromServer();
  if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(timeoutMs);
  return true;
}

bool SingleInstance::listen(const QString& name) {
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  QObject::connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::accept, Qt::UniqueConnection);
  if (server_.listen(name)) return true;
  // Nobody answered handOver, so a socket file still there was left by an instance that died.
  QLocalServer::removeServer(name);
  return server_.listen(name);
}

void SingleInstance::note(const std::string& line) const {
  if (log_) {
    log_(line);
  } else {
    qWarning().noquote() << QString::fromStdString(line);
  }
}

void SingleInstance::accept() {
  // One signal may stand for several waiting connections.
  while (QLocalSocket* socket = server_.nextPendingConnection()) {
    QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    auto lines = std::make_shared<int>(0);
    auto buffer = std::make_shared<QByteArray>();
    QObject::connect(socket, &QLocalSocket::readyRead, this, [this, socket, lines, buffer] {
      // A read may bring part of a line or several lines; an unfinished rest stays in the buffer
      // for the next one.
      buffer->append(socket->readAll());
      for (int nl; (nl = buffer->indexOf('\n')) >= 0;) {
        QByteArray line = buffer->left(nl);
        buffer->remove(0, nl + 1);
        if (line.size() > kMaxLine) {
          note("instance socket: an over-long message was dropped, connection closed");
          buffer->clear();
          socket->abort();
          return;
        }
        if (++*lines > kMaxLines) {
          note("instance socket: too many messages, connection closed");
          buffer->clear();
          socket->abort();
          return;
        }
        // A new decoder for each line keeps an earlier error from carrying over.
        QStringDecoder utf8(QStringDecoder::Utf8);
        QString text = utf8(line);
        if (utf8.hasError()) {
          note("instance socket: a message that is not UTF-8 was ignored");
        } else if (text == "show") {
          emit showRequested();
        } else if (text.startsWith("open ")) {
          emit linkReceived(text.mid(5));
        } else {
          note("instance socket: an unknown message was ignored");
        }
      }
      // Bounds a line whose end never comes: at most kMaxLine bytes stay buffered between reads.
      if (buffer->size() > kMaxLine) {
        note("instance socket: an over-long message was dropped, connection closed");
        buffer->clear();
        socket->abort();
      }
    });
  }
}

}  // namespace velkin::app
