// The program behind a local connection, from /proc: the client's socket is
// found by its address in /proc/net/tcp{,6}, its owner by the descriptor that
// points at that socket.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "base/format.h"
#include "proxy/instance.h"

namespace velkin::proxy {

namespace {

// The inode of the TCP socket whose local end is ip:port, or 0.
unsigned long socketInode(const IpAddr& ip, uint16_t port) {
  const char* file = ip.v6 ? "/proc/net/tcp6" : "/proc/net/tcp";
  std::ifstream f(file);
  std::string line;
  std::getline(f, line);  // the column names
  std::string want;
  if (!ip.v6) {
    // Four bytes in the host's order (little-endian here), printed as one hex word.
    uint32_t v = ip.v4Value();
    want = base::Sprintf("%08X:%04X", __builtin_bswap32(v), port);
  } else {
    std::string hex;
    for (int w = 0; w < 4; w++) {
      uint32_t word = 0;
      for (int b = 0; b < 4; b++) word |= uint32_t(ip.bytes[size_t(w * 4 + b)]) << (8 * b);
      hex += base::Sprintf("%08X", word);
    }
    want = base::Sprintf("%s:%04X", hex, port);
  }
  for (int i = 0; i < 200000 && std::getline(f, line); i++) {
    char local[80];
    unsigned long inode = 0;
    // sl local rem st tx:rx tr:tm retr uid timeout inode
    if (std::sscanf(line.c_str(), " %*s %79s %*s %*s %*s %*s %*s %*s %*s %lu", local, &inode) != 2) continue;
    if (want == local) return inode;
  }
  return 0;
}

}  // namespace

std::optional<ProcessInfo> LookupProcess(const Connection& c) {
  if (!c.sourceIp) return std::nullopt;
  unsigned long inode = socketInode(*c.sourceIp, c.sourcePort);
  if (inode == 0 && !c.sourceIp->v6) {
    // A client on an IPv4-mapped socket is listed in tcp6.
    IpAddr mapped;
    mapped.v6 = true;
    mapped.bytes[10] = mapped.bytes[11] = 0xff;
    std::copy(c.sourceIp->bytes.begin(), c.sourceIp->bytes.begin() + 4, mapped.bytes.begin() + 12);
    inode = socketInode(mapped, c.sourcePort);
  }
  if (inode == 0) return std::nullopt;
  std::string target = base::Sprintf("socket:[%d]", inode);
  DIR* proc = opendir("/proc");
  if (!proc) return std::nullopt;
  std::optional<ProcessInfo> found;
  for (dirent* e; !found && (e = readdir(proc));) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end != 0 || pid <= 0) continue;
    std::string fdDir = base::Sprintf("/proc/%d/fd", pid);
    DIR* fds = opendir(fdDir.c_str());
    if (!fds) continue;
    for (dirent* fe; (fe = readdir(fds));) {
      char buf[64];
      std::string link = fdDir + "/" + fe->d_name;
      ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
      if (n <= 0) continue;
      buf[n] = 0;
      if (target != buf) continue;
      char exe[4096];
      std::string exeLink = base::Sprintf("/proc/%d/exe", pid);
      ssize_t m = readlink(exeLink.c_str(), exe, sizeof exe - 1);
      if (m > 0) {
        exe[m] = 0;
        std::string path(exe);
        found = ProcessInfo{path.substr(path.rfind('/') + 1), path};
      }
      break;
    }
    closedir(fds);
  }
  closedir(proc);
  return found;
}

}  // namespace velkin::proxy
