// QmlApp: the controller as the screens see it (the context property "app").
// `v` holds everything the screens show, rebuilt whenever the controller
// notifies; every screen action is a call of the controller made here, and an
// asynchronous action reports its result to an optional JavaScript callback.
// A message the controller leaves is shown once in the message bar and cleared.
#pragma once

#include <functional>
#include <string>

#include <QJSValue>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

#include "app/ui/state/controller.h"

namespace velkin::app {

class DesktopBridge;

QVariant toVariant(const Json& v);
Json fromVariant(const QVariant& v);

class QmlApp : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariantMap v READ v NOTIFY changed)
  Q_PROPERTY(int tabRequest READ tabRequest NOTIFY tabRequestChanged)
  Q_PROPERTY(QString startError READ startError NOTIFY startErrorChanged)
  Q_PROPERTY(bool reduceMotion READ reduceMotion CONSTANT)
  Q_PROPERTY(bool systemDark READ systemDark CONSTANT)
  Q_PROPERTY(QString version READ version CONSTANT)
  Q_PROPERTY(QString webDomain READ webDomainText CONSTANT)
  Q_PROPERTY(bool rootReady READ rootReady WRITE setRootReady NOTIFY rootReadyChanged)

 public:
  explicit QmlApp(AppController& controller, QObject* parent = nullptr);

  void setBridge(DesktopBridge* bridge) { bridge_ = bridge; }
  AppController& controller() { return controller_; }

  QVariantMap v() const { return v_; }
  int tabRequest() const { return tabRequest_; }
  QString startError() const { return startError_; }
  void setStartError(const QString& e);
  bool reduceMotion() const;
  bool systemDark() const;
  QString version() const { return VELKIN_VERSION; }
  QString webDomainText() const;
  bool rootReady() const { return rootReady_; }
  void setRootReady(bool v);

  // The open-settings action: back to the first page, Settings tab.
  void openSettings();
  // An incoming link: offered for adding when the root is up and the link is one the app takes.
  void offerLink(const QString& link);

  // ---- actions ----
  Q_INVOKABLE void toggle(bool countdown);
  Q_INVOKABLE void select(const QString& location, const QString& serverId);
  Q_INVOKABLE void setUi(const QVariantMap& patch, const QJSValue& done = QJSValue());
  Q_INVOKABLE void setTop(const QString& key, const QVariant& value, const QJSValue& done = QJSValue());
  Q_INVOKABLE void setNet(const QString& key, const QVariant& value, const QJSValue& done = QJSValue());
  Q_INVOKABLE void resetSettings(const QJSValue& done = QJSValue());
  Q_INVOKABLE void setDesktopMode(const QString& mode, const QJSValue& done = QJSValue());
  Q_INVOKABLE void setShareTelemetry(bool value, const QString& source);
  Q_INVOKABLE void setLink(const QString& link, const QJSValue& done = QJSValue());
  Q_INVOKABLE void requestCode(const QString& email, const QJSValue& done = QJSValue());
  Q_INVOKABLE void verifyCode(const QString& email, const QString& code, const QJSValue& done = QJSValue());
  Q_INVOKABLE bool codeFresh(const QString& email) const;
  Q_INVOKABLE int codeCooldownLeft(const QString& email) const;
  Q_INVOKABLE void signOut(const QJSValue& done = QJSValue());
  Q_INVOKABLE void refresh(const QJSValue& done = QJSValue());
  Q_INVOKABLE void testNow();
  Q_INVOKABLE void installHelper(const QJSValue& done = QJSValue());
  Q_INVOKABLE void uninstallHelper(const QJSValue& done = QJSValue());
  Q_INVOKABLE void helperStatus(const QJSValue& done);
  Q_INVOKABLE void startUpdate();
  Q_INVOKABLE void dismissUpdateBanner();
  Q_INVOKABLE QString subscriptionUrl();
  Q_INVOKABLE QString logsText(const QString& filter, const QString& search);
  Q_INVOKABLE QString diagnostics();
  Q_INVOKABLE void startAtLogin(const QJSValue& done);
  Q_INVOKABLE void setStartAtLogin(bool value, const QJSValue& done);
  Q_INVOKABLE void quit();

  // ---- the desktop ----
  Q_INVOKABLE void showMessage(const QString& text);
  Q_INVOKABLE void openUrl(const QString& url);
  Q_INVOKABLE QString site(const QString& path) const;
  Q_INVOKABLE void copyText(const QString& text);
  Q_INVOKABLE QString clipboardText() const;

  // ---- texts ----
  Q_INVOKABLE QString formatElapsed(double ms) const;
  Q_INVOKABLE QString formatSpeed(double bps) const;
  Q_INVOKABLE QString updatedAgo(double thenMs) const;
  Q_INVOKABLE QString flagFor(const QString& location) const;
  Q_INVOKABLE bool looksAbroad() const;
  Q_INVOKABLE bool looksLikeVelkinLink(const QString& text) const;
  Q_INVOKABLE QString terminalProxyCommand() const;
  Q_INVOKABLE QString portsLine() const;
  Q_INVOKABLE QString rulesText() const;
  Q_INVOKABLE void saveRules(const QString& text, const QJSValue& done = QJSValue());
  Q_INVOKABLE QString routesText() const;
  Q_INVOKABLE void saveRoutes(const QString& text, const QJSValue& done = QJSValue());
  Q_INVOKABLE double decimalOr(const QString& text, double otherwise) const;
  Q_INVOKABLE double digitsNumber(const QString& text) const;
  Q_INVOKABLE double mtuFrom(const QString& text) const;
  Q_INVOKABLE QVariantMap signalBars(double delayMs) const;
  Q_INVOKABLE double bestDelay(const QString& location) const;
  Q_INVOKABLE QString deviceName() const;
  Q_INVOKABLE double connectButtonSize(double width) const;
  Q_INVOKABLE bool validEmail(const QString& text) const;
  Q_INVOKABLE QString digitsOf(const QString& text) const;
  Q_INVOKABLE double now() const;

 signals:
  void changed();
  void tabRequestChanged();
  void startErrorChanged();
  void rootReadyChanged();
  // The root navigator goes back to its first page.
  void popToRoot();
  // A text for the message bar (4 seconds).
  void messageShown(const QString& text);
  // An incoming link to confirm; `replaces` when an account is stored already.
  void linkOffered(const QString& link, bool replaces);

 private:
  void rebuild();
  void report(Task<bool> task, QJSValue done);
  Task<bool> writeNet(std::string key, Json value);
  Task<bool> writeTop(std::string key, Json value);

  AppController& controller_;
  DesktopBridge* bridge_ = nullptr;
  QVariantMap v_;
  int tabRequest_ = 0;
  QString startError_;
  bool rootReady_ = false;
};

}  // namespace velkin::app
