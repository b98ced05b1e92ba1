/*
 * Starts openssl s_server and learns its port by polling the log it writes. The constructor
 * empties the log, starts the child and rereads the file until the ACCEPT line appears, the child
 * exits or 10 s pass; in the last two cases the port stays 0. The child lives as long as the
 * object.
 */
#include "testing/testkit/sserver.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "testing/testkit/tempdir.h"

namespace velkin::testkit {

SServer::SServer(const std::string& cert, const std::string& key, const std::vector<std::string>& extra,
                 const std::string& logFile, const std::string& workDir)
    : log_(logFile) {
  std::vector<std::string> argv;
  // The folder and the command reach the shell as arguments, never as script text.
  if (!workDir.empty()) argv = {"sh", "-c", "cd \"$0\" && exec \"$@\"", workDir};
  argv.insert(argv.end(), {"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert, "-key", key});
  argv.insert(argv.end(), extra.begin(), extra.end());
  std::ofstream(log_, std::ios::trunc);  // the ACCEPT line read below must be this server's
  proc_ = std::make_unique<Child>(argv, log_);
  const std::string mark = "ACCEPT 127.0.0.1:";
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (port_ == 0 && std::chrono::steady_clock::now() < end && proc_->running()) {
    std::string text = ReadFile(log_);
    size_t at = text.find(mark);
    // Waits for the line's end, because a half-written line could yield 41 where the port is
    // 41523.
    if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
      port_ = std::atoi(text.c_str() + at + mark.size());
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

std::string SServer::log() const { return ReadFile(log_); }

}  // namespace velkin::testkit
