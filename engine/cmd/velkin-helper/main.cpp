// velkin-helper: the privileged daemon of full-device mode. It runs the tunnel
// engine as root and serves it to the engine library over a Unix-domain socket
// (docs/helper.md).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/cmd/velkin-helper/daemon.h"
#include "engine/cmd/velkin-helper/flags.h"

namespace {

std::string programDir() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : self.parent_path().string();
}

}  // namespace

int main(int argc, char** argv) {
  // Blocked before any thread starts, so that only the daemon's signal thread takes them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGUSR2);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  const std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = velkin::helper::ParseFlags(args, velkin::helper::DefaultFlags(programDir()));
  if (parsed.exitStatus) {
    std::fputs(parsed.message.c_str(), stderr);
    return *parsed.exitStatus;
  }
  return velkin::helper::Run(parsed.flags);
}
