// The helper daemon's client: the same operations as the tunnel engine, each
// forwarded over the daemon's socket. It keeps one connection, opened on first
// use and replaced when an exchange finds it broken; caches the daemon's last
// status and "running" flag, so that a daemon that went away while a tunnel ran
// shows "no_route" with "helper_unavailable"; and copies the daemon's log lines
// into the local log.
//
// A request that was written is never sent again: after a reply that did not
// come, a "start" is confirmed by asking for the status instead.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "engine/core/tunnel.h"
#include "engine/logbuf/buffer.h"
#include "engine/remote/host_error.h"
#include "engine/remote/line_conn.h"
#include "engine/remote/wire.h"

namespace velkin::remote {

// The time limit of each kind of exchange.
struct ClientLimits {
  Clock::duration connect = std::chrono::seconds(3);
  Clock::duration hello = std::chrono::seconds(3);
  Clock::duration start = std::chrono::seconds(60);  // also "reload", and confirming a start
  Clock::duration stop = std::chrono::seconds(30);
  Clock::duration status = std::chrono::seconds(5);  // also "select" and "testNow"
};

class Client : public core::Tunnel {
 public:
  // Opens a connection to the daemon within the context's deadline.
  using ConnectFunc = std::function<base::Result<std::unique_ptr<LineConn>>(const net::Ctx& ctx)>;

  // `log` (may be null) receives the daemon's log lines.
  Client(ConnectFunc connect, std::shared_ptr<logbuf::Buffer> log, ClientLimits limits = {});
  // A client of the daemon at the socket `path`.
  static std::shared_ptr<Client> ForSocket(std::string path, std::shared_ptr<logbuf::Buffer> log);

  // The daemon's protocol version ("hello").
  base::Result<int> Hello();

  net::Task<base::Result<net::StreamPtr>> Dial(net::Ctx ctx, std::string network, std::string address) override;
  base::Err Reload(sub::ProfilePtr profile) override;
  bool Running() override;
  void Select(const std::string& serverId, const std::string& location) override;
  base::Err Start(sub::ProfilePtr profile, core::Config cfg) override;
  core::Status Status() override;
  base::Err Stop() override;
  void TestNow() override;

 private:
  // One exchange under mu_. `unanswered` is set when the request was written
  // but no reply came (the daemon may have acted on it).
  base::Result<response> exchange(Clock::duration limit, const request& req, bool* unanswered = nullptr);
  // "status" with the cursor; on success the lines go to the log and the cache
  // is updated.
  base::Result<response> refresh(Clock::duration limit);
  // After a "start" whose reply never came: whether the daemon now runs that profile.
  base::Err confirmStart(const sub::ProfilePtr& profile);

  const ConnectFunc connect_;
  const std::shared_ptr<logbuf::Buffer> log_;
  const ClientLimits limits_;

  std::mutex mu_;  // held for a whole exchange
  std::unique_ptr<LineConn> conn_;
  uint64_t seq_ = 0;
  core::Status last_{.State = core::kStateDisconnected};
  bool running_ = false;
};

}  // namespace velkin::remote
