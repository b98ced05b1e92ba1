/*
 * Tests a port by opening a real listener on it, so the system's own rules decide what is free.
 * pickPorts applies that test to both ports of a pair, either the one asked for or each automatic
 * pair in turn.
 */
#include "engine/core/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/format.h"

namespace velkin::core {

bool portFree(const char* host, int port) {
  // Also covers the second port of a pair: 65535 + 1 would be cast to 0, which bind takes as any
  // free port.
  if (port < 1 || port > 65535) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host, &sa.sin_addr) != 1) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // As a listener of the proxy core would open it: a port whose old connections
  // linger in TIME_WAIT counts as free.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

base::Result<std::pair<int, int>> pickPorts(int localPort, bool shareLan) {
  const char* host = shareLan ? "0.0.0.0" : "127.0.0.1";
  if (localPort >= 1) {
    if (portFree(host, localPort) && portFree(host, localPort + 1)) return std::pair{localPort, localPort + 1};
    return base::Errorf("ports %d/%d are in use", localPort, localPort + 1);
  }
  for (int i = 0; i < kAutoPortPairs; i++) {
    // Steps by two so pairs never overlap: i = 1 gives 17892, i = 49 gives 17988.
    int socks = kAutoPortFirst + 2 * i;
    if (portFree(host, socks) && portFree(host, socks + 1)) return std::pair{socks, socks + 1};
  }
  return base::New("no free local port");
}

}  // namespace velkin::core
