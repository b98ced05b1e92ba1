#include "engine/cmd/velkin-helper/daemon.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/format.h"
#include "engine/cmd/velkin-helper/kill_switch.h"
#include "engine/cmd/velkin-helper/policy.h"
#include "engine/core/engine.h"
#include "engine/remote/serve.h"
#include "proxy/tun/routing.h"

namespace velkin::helper {

namespace {

std::mutex logMu;

int fatal(const std::string& line) {
  Logf(line);
  return 1;
}

}  // namespace

void Logf(const std::string& line) {
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::lock_guard lock(logMu);
  std::fprintf(stderr, "%s %s\n", stamp, line.c_str());
  std::fflush(stderr);
}

int Run(const Flags& flags) {
  // Routes, rules and a kill switch that a crashed run left behind.
  if (base::Err e = proxy::tun::CleanupStale()) Logf(base::Sprintf("cleaning up after an earlier run: %v", e));

  // The socket is created without access for anyone but root, then given its
  // mode and owner.
  ::umask(077);
  (void)::unlink(flags.socket.c_str());
  auto listener = remote::UnixListener::Listen(flags.socket);
  if (!listener.ok()) return fatal(base::Text(listener.error()));
  if (::chmod(flags.socket.c_str(), 0600) != 0)
    return fatal(base::Sprintf("chmod %s: %s", flags.socket, std::strerror(errno)));
  if (flags.owner >= 0) {
    int rc;
    do {
      rc = ::chown(flags.socket.c_str(), static_cast<uid_t>(flags.owner), static_cast<gid_t>(-1));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return fatal(base::Sprintf("chown %s: %s", flags.socket, std::strerror(errno)));
  }
  if (!flags.state.empty()) (void)base::MakeDirs(flags.state, 0700);

  auto engine = core::Engine::New();
  KillSwitchTunnel tunnel(engine);
  remote::Handler handler(tunnel, engine->Log(), [&flags](core::Config& cfg) {
    return ApplyPolicy(cfg, flags, PolicyInputs{interfaceNames(), resolverRoutes()});
  });

  // The first SIGTERM or SIGINT stops the engine directly (not through the
  // request lock) and ends Serve.
  std::atomic<bool> stopping{false}, served{false};
  std::thread signals([&] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGUSR2);  // Run's own wake-up when Serve ended by itself
    int sig = 0;
    do {
      if (::sigwait(&set, &sig) != 0) return;
    } while (sig == SIGUSR2 && !served);
    if (served) return;
    stopping = true;
    Logf(base::Sprintf("signal %d: stopping", sig));
    (void)tunnel.Stop();
    (*listener)->Close();
  });

  Logf(base::Sprintf("velkin-helper listening on %s (protocol %d)", flags.socket, remote::kProtocolVersion));
  remote::ServeOptions opts;
  opts.ownerUID = flags.owner;
  opts.log = Logf;
  base::Err err = remote::Serve(**listener, handler, opts);

  if (!stopping) {
    served = true;
    ::pthread_kill(signals.native_handle(), SIGUSR2);
    signals.join();
    if (!stopping) return fatal(base::Sprintf("serve: %v", err));
  }
  signals.join();
  // A request that came in meanwhile may have started the engine again.
  (void)tunnel.Stop();
  (void)::unlink(flags.socket.c_str());
  Logf("stopped");
  return 0;
}

}  // namespace velkin::helper
