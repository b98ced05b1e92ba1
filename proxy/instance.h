// A running proxy core: created from its JSON configuration, started, driven
// by the embedding program (outbound handlers under tags, outbounds added and
// removed at run time, connections dialled through a tag, byte counters) and
// closed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "proxy/config.h"
#include "proxy/geo.h"
#include "proxy/connection.h"
#include "proxy/tun/device.h"

namespace velkin::proxy {

class Inbound;

class Instance {
 public:
  struct Options {
    std::shared_ptr<const GeoData> geo;  // "geosite:"/"geoip:" lists; none: only "geoip:private"
    std::shared_ptr<Resolver> resolver;  // default: the system resolver
    SocketHook socketHook;               // default: SO_BINDTODEVICE for "interface"
    // Finds the program behind a local connection for "process" rules; default: /proc.
    std::function<std::optional<ProcessInfo>(const Connection&)> processOf;
    int threads = 0;                     // run-loop threads; 0 picks up to 8
    // Roots that "tls" outbounds trust; null: the system store.
    std::shared_ptr<const net::browsertls::TrustStore> tlsRoots;
    // The domain a fake DNS address stands for (the core's DNS pool); none: no fake DNS.
    std::function<std::optional<std::string>(const IpAddr&)> fakeDomain;
    // An open TUN descriptor for the "tun" inbound, which then takes it over;
    // -1 reads VELKIN_TUN_FD from the environment (the engine sets it), and
    // without that the inbound creates its interface by name.
    int tunFd = -1;
    // For tests: the device the "tun" inbound uses instead (neither configured nor routed).
    std::function<Result<std::unique_ptr<tun::Device>>()> tunDevice;
  };

  // Reads and checks the configuration; opens nothing yet.
  static Result<std::unique_ptr<Instance>> Create(std::string_view json, Options opts);
  static Result<std::unique_ptr<Instance>> Create(std::string_view json) { return Create(json, Options{}); }
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Opens the inbounds and runs. A port that is taken fails with a text that
  // contains "address already in use"; nothing stays open then.
  Err start();
  // Stops accepting, ends every connection and joins the run-loop threads.
  // Idempotent; not to be called from a handler running inside the core.
  void close();
  bool running() const { return running_; }

  // The port an inbound listens on (useful with "port": 0); 0 when unknown.
  uint16_t inboundPort(std::string_view tag) const;

  // Puts the embedding program's outbound under its tag (replacing one there).
  Err registerHandler(std::shared_ptr<OutboundHandler> handler);
  // Adds an outbound from its JSON object; its tag must be new.
  Err addOutboundObject(const Json& outbound);
  Err addOutbound(std::string_view outboundJson);
  // Removes an outbound; connections already on it go on until they end.
  Err removeOutbound(std::string_view tag);
  // The hook every outbound socket passes before it connects.
  const SocketHook& socketHook() const { return rt_->socketHook; }
  // Outbounds by tag, for handlers that hand connections on.
  OutboundManager& outbounds() { return rt_->outbounds; }

  // A TCP connection to `address` ("host:port") through the outbound `tag`,
  // past routing. The result is a connected stream socket descriptor that the
  // caller owns (blocking); it fails when the outbound cannot reach the destination.
  Result<int> dial(std::string_view tag, std::string_view address,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The same without blocking: `done` runs once, on a thread of the core.
  void dialAsync(std::string_view tag, std::string_view address, std::function<void(Result<int>)> done);

  // Bytes through an outbound (uplink: toward destinations), when counted
  // ("stats" with "statsOutboundUplink"/"statsOutboundDownlink").
  std::optional<Traffic> traffic(std::string_view tag) const;

  // The kill switch's part in the core: while set, every "tun" inbound refuses
  // new connections (a reset) and drops new datagrams, so nothing that reaches
  // the TUN goes anywhere. Other inbounds are not affected.
  void setTunBlocked(bool blocked);

  // Connections and flows in flight.
  uint64_t liveConnections() const { return rt_->live.load(); }
  // The loop inbounds accept on.
  asio::io_context& context() { return *loops_.front(); }

 private:
  Instance() = default;
  Config cfg_;
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::shared_ptr<Runtime> rt_;
  std::vector<std::unique_ptr<Inbound>> inbounds_;
  std::vector<std::thread> threads_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  int threadCount_ = 1;
  int tunFd_ = -1;
  std::function<Result<std::unique_ptr<tun::Device>>()> tunDevice_;
  bool running_ = false;
  bool closed_ = false;
};

// The program on the client end of a connection from this machine (Linux: from /proc).
std::optional<ProcessInfo> LookupProcess(const Connection& c);

}  // namespace velkin::proxy
