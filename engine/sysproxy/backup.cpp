#include "engine/sysproxy/backup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "base/format.h"

namespace velkin::sysproxy {

using base::Errorf;

base::Result<std::string> readBackup(const std::string& path, bool& missing) {
  // A backup is a few lines per network service; anything that is not a
  // regular file of that order fails at once instead of blocking a start.
  constexpr size_t kLimit = 1 << 20;
  auto data = base::ReadRegularFile(path, kLimit);
  missing = !data.ok() && base::Is(data.error(), base::ErrNoFile());
  if (missing) return std::string();
  return data;
}

base::Err writeBackup(const std::string& path, std::string_view data) {
  return base::WriteFileAtomic(path, data, 0600);
}

base::Err removeBackup(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Errorf("remove %s: %s", path, std::strerror(errno));
  return nullptr;
}

bool backupExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace velkin::sysproxy
