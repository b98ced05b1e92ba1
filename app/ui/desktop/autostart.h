// Start at login. Linux: an XDG autostart entry ($XDG_CONFIG_HOME/autostart,
// else ~/.config/autostart). macOS: a LaunchAgent in ~/Library/LaunchAgents.
#pragma once

#include <string>

namespace velkin::app::autostart {

// The file that makes the app start at login, for this user.
std::string entryPath();

// Whether the entry at `path` is present and not switched off.
bool enabled(const std::string& path);

// Writes (on) or removes (off) the entry at `path` starting `program`; true when done.
bool setEnabled(const std::string& path, bool on, const std::string& program);

// The entry's text for `program`.
std::string entryText(const std::string& program);

// A program path as one argument of a desktop entry's Exec key (quoted when needed).
std::string execArgument(const std::string& program);

}  // namespace velkin::app::autostart
