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

// An address as /proc/net/tcp{,6} prints it: the address words in host order, in hex.
std::string procAddr(const IpAddr& ip, uint16_t port, bool v6) {
  if (!v6) return base::Sprintf("%08X:%04X", __builtin_bswap32(ip.v4Value()), port);
  IpAddr a = ip;
  if (!a.v6) {
    // An IPv4 peer of an IPv6 socket appears IPv4-mapped.
    IpAddr mapped;
    mapped.v6 = true;
    mapped.bytes[10] = mapped.bytes[11] = 0xff;
    std::copy(ip.bytes.begin(), ip.bytes.begin() + 4, mapped.bytes.begin() + 12);
    a = mapped;
  }
  std::string hex;
  for (int w = 0; w < 4; w++) {
    uint32_t word = 0;
    for (int b = 0; b < 4; b++) word |= uint32_t(a.bytes[size_t(w * 4 + b)]) << (8 * b);
    hex += base::Sprintf("%08X", word);
  }
  return base::Sprintf("%s:%04X", hex, port);
}

// The inode of the live TCP socket with this local end (and, when known, this
// remote end: a local port can be shared by connections to different peers), or 0.
unsigned long socketInode(const IpAddr& localIp, uint16_t localPort, const std::optional<Destination>& remote, bool v6) {
  std::ifstream f(v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
  std::string line;
  std::getline(f, line);  // the column names
  std::string wantLocal = procAddr(localIp, localPort, v6);
  std::string wantRemote = remote ? procAddr(*remote->ip, remote->port, v6) : std::string();
  for (int i = 0; i < 200000 && std::getline(f, line); i++) {
    char local[80], rem[80];
    unsigned long inode = 0;
    // sl local rem st tx:rx tr:tm retr uid timeout inode
    if (std::sscanf(line.c_str(), " %*s %79s %79s %*s %*s %*s %*s %*s %*s %lu", local, rem, &inode) != 3) continue;
    // Closed sockets (TIME_WAIT) keep their addresses with inode 0: skip them.
    if (inode != 0 && wantLocal == local && (wantRemote.empty() || wantRemote == rem)) return inode;
  }
  return 0;
}

}  // namespace

std::optional<ProcessInfo> LookupProcess(const Connection& c) {
  if (!c.sourceIp) return std::nullopt;
  // The client's peer is the inbound's end of the connection.
  std::optional<Destination> ours;
  if (const Socket* s = c.clientStream()) {
    asio::error_code ec;
    auto ep = s->local_endpoint(ec);
    if (!ec) {
      Destination d = EndpointOf(ep);
      if (d.ip) ours = d;
    }
  }
  unsigned long inode = socketInode(*c.sourceIp, c.sourcePort, ours, c.sourceIp->v6);
  // A client on an IPv6 socket that reached an IPv4 address is listed in tcp6.
  if (inode == 0 && !c.sourceIp->v6) inode = socketInode(*c.sourceIp, c.sourcePort, ours, true);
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
