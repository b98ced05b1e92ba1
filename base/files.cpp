/*
 * Reads whole files, replaces files through a temporary one, and creates directory trees using
 * POSIX calls. Both readers open and check in their own way, then hand the descriptor to one loop
 * that enforces the size limit and closes it. System call failures become error values naming the
 * operation, the path and the system's reason.
 */
#include "base/files.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/format.h"

namespace velkin::base {
namespace {

Err sysError(std::string_view op, const std::string& path, int err) {
  return Errorf("%s %s: %s", op, path, std::strerror(err));
}

}  // namespace

namespace {

// Reads `fd` to its end, or to one byte past `limit` (which tells a file that
// is larger, or grew meanwhile), and closes it.
Result<std::string> readAndClose(int fd, const std::string& path, size_t limit, size_t expect) {
  std::string out;
  out.reserve(std::min(expect, limit));
  char buf[16384];
  while (out.size() <= limit) {
    // Asks for one byte more than the limit leaves. With a limit of 10 and 10 bytes read it
    // requests 1: getting it shows the file is too large, getting 0 is the end.
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size() + 1));
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close() may overwrite errno.
      int e = errno;
      ::close(fd);
      return sysError("read", path, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (out.size() > limit) return Errorf("read %s: larger than %d bytes", path, limit);
  return out;
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysError("open", path, errno);
  // Not SIZE_MAX: the reader's limit + 1 would wrap to 0, and a read of 0 bytes looks like the end
  // of the file.
  return readAndClose(fd, path, SIZE_MAX - 1, 0);
}

const Err& ErrNoFile() {
  static const Err e = New("no such file");
  return e;
}

Result<std::string> ReadRegularFile(const std::string& path, size_t limit) {
  // Non-blocking, so that opening a FIFO does not wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return Wrap(ErrNoFile(), Sprintf("open %s: %s", path, std::strerror(ENOENT)));
    return sysError("open", path, errno);
  }
  // Examines the open descriptor, not the path, so the file checked is the file read even if the
  // path is replaced in between.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return sysError("stat", path, e);
  }
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > limit) {
    ::close(fd);
    if (!S_ISREG(st.st_mode)) return Errorf("read %s: not a regular file", path);
    return Errorf("read %s: larger than %d bytes", path, limit);
  }
  return readAndClose(fd, path, limit, static_cast<size_t>(st.st_size));
}

Err WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  const std::string tmp = path + ".tmp";
  // The umask can take bits away from the mode given here; the fchmod below sets it exactly.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return sysError("open", tmp, errno);
  auto fail = [&](std::string_view op, int e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return sysError(op, tmp, e);
  };
  // A temporary file left by an earlier crash keeps its old permissions: set them.
  if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    // write() may take only part of the data, so the loop goes on from where it stopped.
    p += n;
    left -= static_cast<size_t>(n);
  }
  // Flushes the content before the rename, so that the final name is not given to data still
  // waiting to be written.
  if (::fsync(fd) != 0) return fail("sync", errno);
  // Does not use fail(), which would close the same descriptor a second time.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return sysError("close", tmp, e);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return sysError("rename", tmp, e);
  }
  return nullptr;
}

Err MakeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return New("mkdir: empty path");
  std::string cur;
  size_t pos = 0;
  while (pos <= dir.size()) {
    size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    // Each pass takes a longer prefix: "a/b/c" gives "a", "a/b" and "a/b/c", so parents exist
    // before their children.
    cur = dir.substr(0, next);
    pos = next + 1;
    if (cur.empty()) continue;  // leading '/'
    if (::mkdir(cur.c_str(), mode) != 0) {
      int e = errno;
      if (e != EEXIST) return sysError("mkdir", cur, e);
      struct stat st {};
      // EEXIST also arises for a plain file of that name. stat() follows links, so a link to a
      // directory is accepted. An existing directory keeps its permissions.
      if (::stat(cur.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return sysError("mkdir", cur, ENOTDIR);
    }
  }
  return nullptr;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  // An empty dir gets no '/', which would turn a relative name into an absolute path.
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

Err writeJSON(const std::string& path, const Json& value) {
  return WriteFileAtomic(path, DumpIndented(value, 2), 0600);
}

}  // namespace velkin::base
