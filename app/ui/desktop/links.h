// Links the app accepts from outside (the desktop shell, the clipboard), and the
// link stream that carries links handed over while the app runs.
#pragma once

#include <string>

#include <QObject>
#include <QString>

namespace velkin::app {

// A service link: after trimming, a single line of at most 512 characters that
// is http(s) on the service's web domain (or a subdomain) with "/s/" or
// "/app/import#", or "velkin://import?url=" (letter case ignored).
bool looksLikeVelkinLink(const std::string& text);

// What an incoming link must be to be offered for adding: a service link, or one
// that begins exactly with "hiddify://" or "clash://" (the engine converts those).
bool acceptsIncomingLink(const std::string& text);

// The line a user pastes into a terminal so command-line tools use the proxy.
std::string terminalProxyCommand(int64_t httpPort, int64_t socksPort);

// Links handed over while the app runs. It does not buffer: a link that arrives
// while nothing listens is lost (early links wait in the shell for "initial").
class LinkStream : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  void add(const QString& link) { emit arrived(link); }

 signals:
  void arrived(const QString& link);
};

}  // namespace velkin::app
