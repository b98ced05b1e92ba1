// Runs a SOCKS5 server with the direct backend until SIGTERM or SIGINT:
//   socks5_serve LISTEN_ADDRESS [USER PASS]
// Prints "listening HOST:PORT" once ready. Used by the benchmark.
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>

#include "base/error.h"
#include "engine/socks5/direct.h"
#include "engine/socks5/server.h"

using namespace velkin;

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) {
    std::fprintf(stderr, "usage: socks5_serve LISTEN_ADDRESS [USER PASS]\n");
    return 2;
  }
  // Block the stop signals before the run loop's threads start, so sigwait gets them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  socks5::Server s;
  if (argc == 4) {
    s.User = argv[2];
    s.Pass = argv[3];
  }
  s.Backend = std::make_shared<socks5::DirectBackend>();
  if (auto e = s.Listen(argv[1])) {
    std::fprintf(stderr, "socks5_serve: %s\n", base::Text(e).c_str());
    return 1;
  }
  std::printf("listening %s:%d\n", s.Addr().address().to_string().c_str(), s.Addr().port());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  s.Close();
  return 0;
}
