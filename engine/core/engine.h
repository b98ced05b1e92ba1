// The tunnel engine: runs one tunnel at a time and publishes its Status. A run
// starts one Hysteria2 bridge per Hysteria2 server, builds and starts the proxy
// core with every server as an outbound, sends proxied traffic through the
// selector outbound "proxy", optionally sets the system proxy, and keeps two
// tasks beside the core: the monitor, which probes the servers and chooses the
// one in use, and the statistics loop.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/core/clock.h"
#include "engine/core/status.h"
#include "engine/core/tunnel.h"
#include "engine/logbuf/buffer.h"
#include "engine/selector/policy.h"
#include "engine/sub/profile.h"
#include "engine/sysproxy/sysproxy.h"
#include "proxy/instance.h"

namespace velkin::proxy::dns {
class CoreDns;
}
namespace velkin::proxy::geo {
class DatGeoData;
}
namespace velkin::hy2bridge {
class Bridge;
}

namespace velkin::core {

class selectorHandler;

// The name of the system proxy's backup file in the state directory.
inline constexpr const char* kSysProxyBackup = "sysproxy-backup.json";

// One measurement through one outbound of the core: the delay, or why it failed.
using ProbeFunc = std::function<net::Task<base::Result<std::chrono::nanoseconds>>(
    net::Ctx ctx, proxy::Instance& inst, std::string tag, std::string url)>;
// The system proxy manager for a backup file and the macOS services.
using SysProxyFactory =
    std::function<std::unique_ptr<sysproxy::Manager>(std::string stateFile, std::vector<std::string> services)>;

// What a test may replace; every member left empty takes the production one.
struct EngineHooks {
  std::shared_ptr<Clock> clock;  // the monitor's waits and the statistics ticker
  ProbeFunc probe;               // probe() with its 5-second deadline
  SysProxyFactory sysProxy;      // sysproxy::NewManager
};

class Engine : public Tunnel {
 public:
  // A new engine in the state "disconnected", with its 1000-line log buffer, which
  // also receives the proxy core's log from now on.
  static std::shared_ptr<Engine> New();
  static std::shared_ptr<Engine> New(EngineHooks hooks);
  // Stops a tunnel that still runs.
  ~Engine() override;

  // A copy of the published status (with its own copy of the server rows). It
  // never waits for a start, reload or stop in progress.
  core::Status Status() override;
  // Whether a proxy core instance runs.
  bool Running() override;
  // The engine's log buffer, shared with whoever writes into the same log.
  const std::shared_ptr<logbuf::Buffer>& Log() const { return log_; }

  base::Err Start(sub::ProfilePtr profile, Config cfg) override;
  base::Err Stop() override;
  base::Err Reload(sub::ProfilePtr profile) override;
  void Select(const std::string& serverId, const std::string& location) override;
  void TestNow() override;
  net::Task<base::Result<net::StreamPtr>> Dial(net::Ctx ctx, std::string network, std::string address) override;

 private:
  // The two tasks of one run and what ends their waits.
  struct Run {
    net::Ctx ctx;
    Wakeup kick{"monitor"};  // the monitor's wake-up channel, capacity one
    Wakeup tick{"stats"};
    std::thread monitor, stats;
  };

  explicit Engine(EngineHooks hooks);

  template <class... Args>
  void logf(std::string_view level, std::string_view format, const Args&... args) {
    log_->Addf(level, logbuf::kSrcEngine, format, args...);
  }
  template <class F>
  void updateStatus(F&& f) {
    std::lock_guard lock(statusMu_);
    f(status_);
  }

  base::Err startLocked(sub::ProfilePtr profile, Config cfg);
  base::Err bringUpLocked();
  base::Result<std::shared_ptr<proxy::Instance>> createInstanceLocked(int socksPort, int httpPort);
  base::Err setSystemProxyLocked(int socksPort, int httpPort);
  base::Result<std::shared_ptr<hy2bridge::Bridge>> startBridgeLocked(const sub::Server& server);
  base::Err addServerLocked(const sub::Server& server);
  void useUnbuiltOutboundLocked(const std::string& id, const base::Err& why);
  base::Err teardownLocked();
  void clearRunStatusLocked();
  void setSecretsLocked();
  void setStateLocked(const std::string& state, const std::string& code, const std::string& detail);
  void applySelectionLocked(const std::string& id);
  void refreshServerListLocked();
  std::pair<std::string, std::string> failureReasonLocked();
  void kickLocked();
  std::shared_ptr<const proxy::GeoData> geoDataLocked();

  void monitor(std::shared_ptr<Run> run);
  selector::ResultMap probeRound(const std::shared_ptr<Run>& run, const std::shared_ptr<proxy::Instance>& inst,
                                 const std::vector<selector::Server>& targets, const std::string& url);
  void statsLoop(std::shared_ptr<Run> run);

  const EngineHooks hooks_;
  const std::shared_ptr<logbuf::Buffer> log_;

  std::mutex stopMu_;  // one Stop at a time; held across a whole Stop
  std::mutex mu_;      // the engine lock
  Config cfg_;
  sub::ProfilePtr profile_;
  std::vector<sub::Server> servers_;
  std::shared_ptr<proxy::Instance> inst_;
  std::shared_ptr<proxy::dns::CoreDns> dns_;
  std::map<std::string, std::shared_ptr<hy2bridge::Bridge>> bridges_;
  std::shared_ptr<selectorHandler> sel_;
  std::optional<selector::Policy> policy_;
  std::unique_ptr<sysproxy::Manager> sp_;
  std::shared_ptr<Run> run_;
  uint64_t lastUp_ = 0, lastDown_ = 0;
  std::optional<Clock::TimePoint> lastTick_;
  std::string geoDir_;  // the folder geo_ was read from
  std::shared_ptr<const proxy::GeoData> geo_;

  // Written under mu_ and statusMu_ together, read under either.
  std::mutex statusMu_;
  core::Status status_;

  // The instance as Dial and Running see it, so they never wait for the engine lock.
  std::mutex instMu_;
  std::shared_ptr<proxy::Instance> published_;
};

// The servers as the policy knows them: family "udp" for Hysteria2, "tcp" for the rest.
std::vector<selector::Server> policyServers(const std::vector<sub::Server>& servers);

// Restores a system proxy that a crashed run left set, from the backup file in
// `stateDir`; nothing to do when there is none. `sysProxy` makes the manager
// (empty: the platform's).
base::Err RecoverSystemProxy(const std::string& stateDir, const SysProxyFactory& sysProxy = {});

}  // namespace velkin::core
