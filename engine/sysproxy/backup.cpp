#include "engine/sysproxy/backup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/files.h"
#include "base/format.h"

namespace velkin::sysproxy {

using base::Errorf;

base::Result<std::string> readBackup(const std::string& path, bool& missing) {
  missing = false;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    if (errno == ENOENT) {
      missing = true;
      return std::string();
    }
    return Errorf("read %s: %s", path, std::strerror(errno));
  }
  std::string data;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  bool bad = std::ferror(f);
  std::fclose(f);
  if (bad) return Errorf("read %s: read error", path);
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
