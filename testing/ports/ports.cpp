#include "testing/ports/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>

namespace velkin::testing {
namespace {

bool canBind(int type, int port) {
  int fd = socket(AF_INET, type, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

int pickFree(int span) {
  int ephemeralLow = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeralLow;
  int low = 10000, high = ephemeralLow > 12000 ? ephemeralLow : 32768;
  if (ephemeralLow <= 12000) low = 61000, high = 65535;  // the range starts low: use the ports above it
  std::random_device rd;
  std::mt19937 rng(rd());
  std::uniform_int_distribution<int> pick(low, high - span);
  for (int attempt = 0; attempt < 500; ++attempt) {
    int port = pick(rng);
    bool free = true;
    for (int p = port; p < port + span && free; p++) free = canBind(SOCK_STREAM, p) && canBind(SOCK_DGRAM, p);
    if (free) return port;
  }
  return 0;
}

}  // namespace

int PeerPort() { return pickFree(1); }
int PeerPortPair() { return pickFree(2); }

}  // namespace velkin::testing
