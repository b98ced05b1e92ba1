// What the screens compute from the controller's state beyond the shared texts:
// rule and route lists as edited in text rows, the proxy address line, update
// progress, signal bars, the log view, diagnostics and small input checks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/ui/state/models.h"

namespace velkin::app {

// Net "rules" as lines "type value action"; "" unless a non-empty list.
std::string rulesText(const Json& rules);
// Lines of exactly three words become rules; every other line is dropped.
Json parseRules(const std::string& text);
// net "excludedRoutes" shown in one line, and the text split back into its entries.
std::string routesText(const Json& routes);
Json parseRoutes(const std::string& text);

// The local proxy's addresses for the info dialog.
std::string portsLine(int64_t socksPort, int64_t httpPort, const Json& configuredPort);

// A whole text as a decimal integer, or `otherwise`.
int64_t decimalOr(const std::string& text, int64_t otherwise);
// Every decimal digit of a text as one number (0 when there is none): "45 s" -> 45.
int64_t digitsNumber(const std::string& text);
// The MTU a text asks for: a decimal integer clamped to 1280..9000, 1500 when not one.
int64_t mtuFrom(const std::string& text);

// "Downloading… 42%", "Installing… Velkin will reopen in a moment." or "".
std::string progressText(const UpdateView& update);

struct SignalBars {
  int lit;
  std::string label;
};
SignalBars signalBars(int64_t delayMs);
// The smallest positive delay among the servers of `location`; 0 when none.
int64_t bestDelay(const AccountInfo& account, const std::string& location);

// The log screen's text: lines that pass the level filter and the search, each
// "HH:MM:SS level src: msg" in local time, joined with line breaks.
std::string logsText(const std::vector<Json>& lines, const std::string& filter, const std::string& search);

// The diagnostics text sent to support.
std::string diagnostics(const Snapshot& snapshot, const std::string& platform, const std::string& osVersionText,
                        const std::vector<Json>& logs);

// The host name without ".local", or "This device" when there is none.
std::string deviceName(const std::string& hostName);

// The connect button's edge for an available width: 0.44 of it, within 150..210.
double connectButtonSize(double width);

// An e-mail address as the sign-in page accepts it (after trimming).
bool validEmail(const std::string& text);
// The decimal digits of a text, in order.
std::string digitsOf(const std::string& text);

std::string trimmed(const std::string& text);

}  // namespace velkin::app
