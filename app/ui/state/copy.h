// The app's user-facing texts about the connection and about failures, as pure
// functions of a snapshot or an engine error code, so every screen, the menu and
// the controller's messages say the same thing in the same situation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/ui/state/models.h"

namespace velkin::app {

enum class ButtonKind { idle, busy, on, warn, disabled };
enum class HomeAction { retry, help, manage, signInAgain };
enum class CheckKind { ok, switched, blocked, idle };

struct HomeView {
  std::string status;  // main status line; empty shows only `sub`
  std::string sub;
  ButtonKind button = ButtonKind::idle;
  std::vector<HomeAction> actions;
  std::string badge;  // protocol badge; empty means none
  bool operator==(const HomeView&) const = default;
};

struct CheckView {
  CheckKind kind = CheckKind::idle;
  std::string title;
  std::string body;
  bool operator==(const CheckView&) const = default;
};

HomeView homeView(const Snapshot& s);
std::string locationLabel(const Snapshot& s);
std::string spokenState(const Snapshot& s);
std::string buttonStateLabel(const Snapshot& s);
CheckView connectionCheck(const Snapshot& s);

// The user text for an engine error code.
std::string errorMessage(const std::string& code);
// The "fail" category of a failed connect; none when such an attempt is not recorded.
std::optional<std::string> telemetryFailCategory(const std::string& code);

// The service's web domain (the build's web site without its scheme).
std::string webDomain();

std::string formatBytes(int64_t bytes);           // powers of 1000: "1.5 KB", "123 KB"
std::string formatSpeed(int64_t bytesPerSecond);  // formatBytes + "/s"
std::string formatElapsed(int64_t ms);            // "25:03:09"
std::string updatedAgo(int64_t thenMs, int64_t nowMs);
std::string usageLine(const AccountInfo& account);
std::string formatDate(int64_t ms);  // local time: "3 Feb 2026"
// Whether the device's time-zone offset (seconds east of UTC) is not +8 hours.
bool looksAbroad(int64_t offsetSeconds);
// The flag of a location name, or "" when the name is not known.
std::string flagFor(const std::string& location);

}  // namespace velkin::app
