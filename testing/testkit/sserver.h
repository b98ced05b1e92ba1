// openssl s_server as a test peer.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "testing/testkit/process.h"

namespace velkin::testkit {

// openssl s_server on a loopback port it picks itself (port 0, read back from
// its "ACCEPT" line): a port chosen beforehand could be taken by another test's
// peer before the server binds it, and the client would then talk to that peer.
class SServer {
 public:
  // Runs `openssl s_server -accept 127.0.0.1:0 -cert CERT -key KEY` and `extra`
  // (for example "-www"), its output to `logFile` (emptied first), in `workDir`
  // when given (-WWW serves files from there); waits up to 10 s for it to listen.
  SServer(const std::string& cert, const std::string& key, const std::vector<std::string>& extra,
          const std::string& logFile, const std::string& workDir = {});
  // The port it listens on; 0 when it did not start (see log()).
  int port() const { return port_; }
  std::string log() const;

 private:
  std::string log_;
  int port_ = 0;
  std::unique_ptr<Child> proc_;
};

}  // namespace velkin::testkit
