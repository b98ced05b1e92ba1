// Runs one Hysteria2 bridge (local SOCKS5 in front of our client) until SIGTERM,
// SIGINT or the end of standard input, so that a benchmark can measure the
// client in a process of its own:
//   hy2_bridge_run SERVER_IP:PORT AUTH PIN [OBFS_PASSWORD]
// PIN "-" skips certificate verification.
// Prints "socks PORT USER PASS" once the SOCKS5 listener is up.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/error.h"
#include "engine/hy2bridge/bridge.h"

using namespace velkin;

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: hy2_bridge_run SERVER_IP:PORT AUTH PIN [OBFS_PASSWORD]\n");
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::string addr = argv[1];
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) {
    std::fprintf(stderr, "hy2_bridge_run: address without a port\n");
    return 2;
  }
  sub::Server s;
  s.ID = "hy2-bench";
  s.Protocol = "hysteria2";
  s.Host = addr.substr(0, colon);
  s.Port = std::stoi(addr.substr(colon + 1));
  s.Auth = argv[2];
  if (std::string(argv[3]) == "-")
    s.Insecure = true;
  else
    s.PinSHA256 = argv[3];
  if (argc == 5) {
    s.Obfs = "salamander";
    s.ObfsPassword = argv[4];
  }
  hy2bridge::Options o;
  o.Logf = [](const std::string& line) { std::fprintf(stderr, "hy2_bridge_run: %s\n", line.c_str()); };
  auto b = hy2bridge::Bridge::Start(o, s);
  if (!b.ok()) {
    std::fprintf(stderr, "hy2_bridge_run: %s\n", base::Text(b.error()).c_str());
    return 1;
  }
  std::printf("socks %d %s %s\n", (*b)->SocksAddr().port(), (*b)->SocksUser().c_str(), (*b)->SocksPass().c_str());
  std::fflush(stdout);
  // Either a stop signal or standard input reaching its end.
  for (;;) {
    timespec tick{0, 100 * 1000 * 1000};
    if (sigtimedwait(&stop, nullptr, &tick) > 0) break;
    pollfd p{0, POLLIN, 0};
    if (poll(&p, 1, 0) > 0) {
      char c;
      if (read(0, &c, 1) <= 0) break;
    }
  }
  base::Err e = (*b)->Close();
  if (e) std::fprintf(stderr, "hy2_bridge_run: close: %s\n", base::Text(e).c_str());
  return 0;
}
