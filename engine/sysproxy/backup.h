// The backup file every manager keeps: the user's settings from before the
// first Set, written atomically with permissions 0600.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace velkin::sysproxy {

// The file's bytes; `missing` is set (and the text empty) when it does not exist.
base::Result<std::string> readBackup(const std::string& path, bool& missing);
// Through path + ".tmp" renamed into place, so a crash never leaves half a backup.
base::Err writeBackup(const std::string& path, std::string_view data);
// Deletes the file; a file that is already gone is no error.
base::Err removeBackup(const std::string& path);
bool backupExists(const std::string& path);

}  // namespace velkin::sysproxy
