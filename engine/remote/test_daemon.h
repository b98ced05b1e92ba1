// Daemons for tests of both ends of the control protocol, on a Unix socket in a
// folder of the test's own, each serving on threads of its own.
//
//   core::FakeTunnel tunnel;
//   remote::TestDaemon daemon(dir.file("helper.sock"), tunnel, log);  // Serve + Handler
//   remote::ScriptedPeer peer(dir.file("peer.sock"), [](const std::string& line) { ... });
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/fake_tunnel.h"
#include "engine/remote/serve.h"

namespace velkin::remote {

// Serve with a Handler over `tunnel` until the object goes away.
class TestDaemon {
 public:
  TestDaemon(std::string path, core::Tunnel& tunnel, std::shared_ptr<logbuf::Buffer> log, Policy policy = {},
             ServeOptions opts = {});
  ~TestDaemon();
  // Whether it listens (else error() says why).
  bool ok() const { return listener_ != nullptr; }
  const std::string& error() const { return error_; }
  const std::string& path() const { return path_; }
  // The daemon's own log lines so far.
  std::vector<std::string> logged() const;

 private:
  const std::string path_;
  ServeOptions opts_;
  Handler handler_;
  std::unique_ptr<UnixListener> listener_;
  std::string error_;
  mutable std::mutex mu_;
  std::vector<std::string> logged_;
  std::thread thread_;
};

// A peer that answers each request line with what `reply` returns; nullopt
// closes the connection instead. `reply` may block (a slow daemon).
class ScriptedPeer {
 public:
  using Reply = std::function<std::optional<std::string>(const std::string& line)>;
  ScriptedPeer(std::string path, Reply reply);
  ~ScriptedPeer();
  bool ok() const { return listener_ != nullptr; }
  const std::string& path() const { return path_; }
  // The request lines received so far, and the connections accepted.
  std::vector<std::string> lines() const;
  int connections() const;

 private:
  void serve(LineConn& c);

  const std::string path_;
  const Reply reply_;
  std::unique_ptr<UnixListener> listener_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<std::unique_ptr<LineConn>> conns_;
  std::vector<std::thread> threads_;
  std::thread accept_;
};

// Sends one request line to the socket at `path` from a child process that runs
// as `uid` (needs root): the reply line, "" when the connection closed without
// one, or nullopt when the child could not connect.
std::optional<std::string> RequestAs(uid_t uid, const std::string& path, const std::string& line);

// A FakeTunnel whose Start can be held inside until released: a slow start.
class HeldTunnel : public core::FakeTunnel {
 public:
  void hold();
  void release();
  // Whether a Start is inside, waiting for release.
  bool holding() const;
  base::Err Start(sub::ProfilePtr profile, core::Config cfg) override;

 private:
  mutable std::mutex holdMu_;
  std::condition_variable cv_;
  bool held_ = false, inside_ = false;
};

}  // namespace velkin::remote
