// AppController: the app's one state holder. It owns the latest snapshot and
// refreshes it every second, runs user actions as engine requests with a shared
// busy flag and a one-shot user message, shows a three-second countdown on
// connect, watches each connect attempt and records its outcome as telemetry
// (with consent), edits the stored settings by whole-object writes, keeps the
// sign-in code cool-down, drives updates and the helper reinstall, and shuts the
// engine down on quit. Everything runs on the UI thread; `changed` notifies.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QString>
#include <QTimer>

#include "app/ui/engine/engine_api.h"
#include "app/ui/engine/task.h"
#include "app/ui/state/models.h"

namespace velkin::app {

class AppController : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(QString message READ messageText NOTIFY changed)
  Q_PROPERTY(int countdown READ countdownValue NOTIFY changed)

 public:
  // An asynchronous source of the device id; a null result reads as "".
  using DeviceIdProvider = std::function<Task<std::optional<std::string>>()>;
  // Milliseconds since the Unix epoch.
  using Clock = std::function<int64_t()>;

  // Periods of the controller's timers; tests shorten them.
  struct Timing {
    int pollMs = 1000;
    int countdownMs = 1000;
    int updateCheckMs = 24 * 3600 * 1000;
  };

  AppController(FfiEngine engine, std::optional<DeviceIdProvider> deviceIdProvider, std::string helperSource,
                QObject* parent = nullptr);
  ~AppController() override;

  // The helper program next to the running executable.
  static std::string defaultHelperSource();

  void setClock(Clock clock) { clock_ = std::move(clock); }
  void setTiming(Timing timing) { timing_ = timing; }
  // Where debug lines ("snapshot: ...", "update check: ...") go; qDebug by default.
  void setDebugLog(std::function<void(const std::string&)> log) { log_ = std::move(log); }
  // How the process ends after an installed update; QCoreApplication::exit by default.
  void setExit(std::function<void(int)> exit) { exit_ = std::move(exit); }

  // The controller's clock, milliseconds since the epoch.
  int64_t now() const { return clock_(); }

  // Fields.
  const FfiEngine& engine() const { return engine_; }
  const std::string& helperSource() const { return helperSource_; }
  const std::string& platform() const { return platform_; }
  const Snapshot& snapshot() const { return snapshot_; }
  bool busy() const { return busy_; }
  const std::optional<std::string>& message() const { return message_; }
  const std::optional<std::string>& lastErrorCode() const { return lastErrorCode_; }
  std::optional<int> countdown() const { return countdown_; }
  std::optional<int64_t> attemptStartedAt() const { return attemptStartedAt_; }
  bool updateBannerDismissed() const { return updateBannerDismissed_; }
  void setUpdateBannerDismissed(bool v);
  bool installPending() const { return installPending_; }
  bool launchConnectDone() const { return launchConnectDone_; }
  bool signedInStamped() const { return signedInStamped_; }
  bool polling() const { return pollTimer_.isActive(); }

  // Derived values.
  Snapshot view() const;
  bool fullDevice() const;
  std::string desktopMode() const;
  bool shareTelemetry() const;
  bool updateRequired() const;
  bool showUpdateBanner() const;
  bool shouldAskTelemetry() const;
  static std::string defaultMode() { return "proxy"; }

  // Operations.
  Task<> init(Json initObject);
  void refreshSnapshot();
  Task<bool> connect(bool countdown = false);
  Task<bool> disconnect();
  Task<> toggle(bool countdown = false);
  void select(const std::string& location, const std::string& serverId);
  Task<bool> updateSettings(std::function<void(Json&)> mutation);
  Task<bool> setDesktopMode(std::string mode);
  Task<> setUi(Json patch);
  Task<bool> setLink(std::string link);
  Task<bool> requestCode(std::string email);
  Task<bool> verifyCode(std::string email, std::string code);
  bool codeFresh(const std::string& email) const;
  int64_t codeCooldownLeft(const std::string& email) const;
  Task<bool> signOut();
  Task<bool> refresh();
  void testNow();
  std::vector<Json> logs();
  std::string subscriptionUrl();
  Task<bool> installHelper(std::string source);
  Task<bool> uninstallHelper();
  Task<std::string> helperStatus();
  Task<bool> startUpdate();
  Task<> checkForUpdate();
  Task<bool> setShareTelemetry(bool value, std::string source);
  void clearMessage() { message_.reset(); }
  Task<> shutdown();

  // Whole-object copy of a settings value (objects and lists copied member by member).
  static Json _deepCopy(const Json& settings) { return settings; }
  // The cool-down key of an e-mail address: trimmed, lower case.
  static std::string _key(const std::string& email);

 signals:
  void changed();

 private:
  using Action = std::function<Task<>()>;

  void debug(const std::string& line) const;
  QString messageText() const { return QString::fromStdString(message_.value_or("")); }
  int countdownValue() const { return countdown_.value_or(0); }

  Task<bool> _run(Action action);
  bool refreshImpl();  // refreshSnapshot; true when a new snapshot was taken (and notified)
  Task<> _setUi(Json patch);
  Task<bool> runOne(std::string method, Json args = Json::object());
  void _startCountdown();
  void _stopCountdown();
  void tickCountdown();
  void _watchAttempt();
  void _endAttempt(const std::string& outcome, const std::string& category = "");
  void _record(Json record);
  Task<> _install();
  Task<> _reinstallChangedHelper();
  Task<bool> _disconnect();
  Task<Json> call(const char* method, Json args = Json::object());

  FfiEngine engine_;
  std::optional<DeviceIdProvider> deviceIdProvider_;
  std::string helperSource_;
  std::string platform_;
  Snapshot snapshot_;
  bool busy_ = false;
  std::optional<std::string> message_;
  std::optional<std::string> lastErrorCode_;
  std::optional<int> countdown_;
  QTimer countdownTimer_;
  std::optional<int64_t> attemptStartedAt_;
  std::map<std::string, int64_t> codeSentAt_;
  bool updateBannerDismissed_ = false;
  bool installPending_ = false;
  bool launchConnectDone_ = false;
  bool signedInStamped_ = false;
  QTimer pollTimer_;
  QTimer updateTimer_;

  Timing timing_;
  Clock clock_;
  std::function<void(const std::string&)> log_;
  std::function<void(int)> exit_;
  int inFlight_ = 0;  // engine requests not yet answered
};

}  // namespace velkin::app
