// The machine id of systemd (and of D-Bus before it): stable for the life of the
// installation, the platform's identifier of the machine.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <string>

#include "engine/api/device_id.h"
#include "engine/sub/text.h"

namespace velkin::api {

namespace {

// A machine id file holds 32 hex digits and a line end; anything longer is not one.
constexpr size_t kMaxIDFile = 64;

// The file's text when it is a regular file of at most kMaxIDFile bytes.
std::string readSmall(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    char buf[kMaxIDFile + 1];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0 && static_cast<size_t>(n) <= kMaxIDFile) out.assign(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool isMachineID(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

std::string machineIDFrom(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    std::string text = readSmall(p);
    std::string_view id = sub::trimSpace(text);
    // "uninitialized" (early boot) and empty files are no identifier.
    if (isMachineID(id)) return sub::asciiLower(id);
  }
  return {};
}

std::string platformDeviceID() { return machineIDFrom({"/etc/machine-id", "/var/lib/dbus/machine-id"}); }

}  // namespace velkin::api
