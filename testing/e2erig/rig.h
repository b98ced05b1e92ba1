// A provider on this machine for end-to-end runs of the whole client: Hysteria2
// test servers in network namespaces of their own (one per location, so their
// addresses are not on loopback and the subscription is not a placeholder), the
// test kit's web site where they reach it (its 204 endpoint is the probe URL,
// "/from" names the address a request came from), and a plain-HTTP subscription
// server on loopback that lists the servers.
//
//   e2e::RigOptions o;
//   o.servers = {{"DE 1 · Germany", "Germany"}, {"NL 1 · Netherlands", "Netherlands", "obfs-pw"}};
//   auto rig = e2e::Rig::Start(o, &why);          // null (and why) when not possible here
//   // "init" with "probeUrl" = rig->probeURL(); "setLink" with rig->subscriptionURL()
//   rig->stopServer(0);                          // the server in use goes away
//   rig->serveServers({1});                      // the subscription changes
//
// The client must not bind its sockets to the physical interface ("bindInterface"
// "") and must not send private addresses direct ("bypassLan" false) to reach
// the site through the tunnel: `ClientSettings` gives those settings.
//
// Everything the rig started (servers, namespaces, veth pairs, listeners) ends
// with it. Without root, servers and site listen on a non-loopback address of
// this machine instead, when `allowHostAddress` is set (the demo does that).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "testing/subserver/subserver.h"
#include "testing/testkit/netns.h"
#include "testing/testkit/process.h"
#include "testing/testkit/web_site.h"

namespace velkin::e2e {

struct Hy2Spec {
  std::string name;      // the name in the subscription, e.g. "DE 1 · Germany"
  std::string location;  // servers of one location share a namespace
  std::string obfs;      // Salamander password; empty: none
  int hopPorts = 0;      // > 1: the server listens on that many ports and the link names them as a port set
  // The account the server accepts and the one the subscription gives; when they
  // differ the server refuses the account.
  std::string password = "e2e-account";
  std::string linkPassword;  // empty: the same as password
};

// Three servers in two locations, each of another kind: "DE 1 · Germany" (plain),
// "DE 2 · Germany" (port hopping over three ports), "NL 1 · Netherlands" (Salamander).
std::vector<Hy2Spec> ThreeServers();

// A VLESS + REALITY + Vision server of our test server (testing/vlessserver);
// strangers at it are passed to the rig's web site.
struct VlessSpec {
  std::string name;
  std::string location;  // shares the namespace of Hysteria2 servers of that location
  std::string serverName = "www.velkin-demo.test";  // the REALITY server name (SNI)
  std::string id = "6f0c2a4e-93d1-4b7a-8c55-1e2f3a4b5c6d";
};

struct RigOptions {
  std::vector<Hy2Spec> servers;
  std::string workDir;          // logs and the servers' certificate; required
  bool allowHostAddress = false;  // without root: an address of this machine instead of namespaces
  std::vector<VlessSpec> vless;   // listed after the Hysteria2 servers
  // A device for full-device mode: a namespace whose one physical link leads to
  // a "network" namespace that routes to the locations and holds the site (so
  // neither is on the device's own subnet). Needs root; no host address then.
  bool device = false;
};

// What a Hysteria2 test server has counted (its "counters" line).
struct ServerCounters {
  uint64_t tcpRequests = 0;
  uint64_t bytesFromClients = 0;
  uint64_t bytesToClients = 0;
};

class Rig {
 public:
  static std::unique_ptr<Rig> Start(RigOptions options, std::string* why);
  ~Rig();
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  // "http://127.0.0.1:PORT/sub".
  std::string subscriptionURL() const;
  // The site's 204 endpoint, for "probeUrl".
  std::string probeURL() const { return site_->url("/generate_204"); }
  testkit::WebSite& site() { return *site_; }
  testing::SubServer& subscriptions() { return *subs_; }

  // Whether the servers live in namespaces (false: on an address of this machine).
  bool namespaced() const { return !locations_.empty(); }
  size_t serverCount() const { return servers_.size(); }
  // The share link of server i, and the address it listens on.
  std::string link(size_t i) const;
  const std::string& address(size_t i) const { return servers_[i].ip; }
  const Hy2Spec& spec(size_t i) const { return servers_[i].spec; }

  // The VLESS servers: their count, share links and addresses.
  size_t vlessCount() const { return vless_.size(); }
  std::string vlessLink(size_t i) const;
  const std::string& vlessAddress(size_t i) const { return vless_[i].ip; }
  const VlessSpec& vlessSpec(size_t i) const { return vless_[i].spec; }

  // The subscription lists the given Hysteria2 servers and every VLESS server
  // from now on (all at the start).
  void serveServers(const std::vector<size_t>& which);
  // Ends server i: with `crash` at once (SIGKILL: its clients are not told and
  // notice at their idle time-out), else as an operator stops it (SIGTERM: it
  // closes its connections). startServer starts it again on the same ports.
  void stopServer(size_t i, bool crash = true);
  bool startServer(size_t i, std::string* why);
  // What server i has counted so far; nullopt when it does not run or does not say.
  std::optional<ServerCounters> counters(size_t i);

  // With `device`: the device's namespace and its physical link (`bIf` is the
  // device's interface, `a` its gateway in the network namespace).
  const testkit::NetNs* device() const { return device_.get(); }
  const testkit::Link& deviceLink() const { return deviceLink_; }

 private:
  struct Location {
    std::string name;
    std::unique_ptr<testkit::NetNs> ns;
    testkit::Link link;
  };
  struct Server {
    Hy2Spec spec;
    std::string ip;
    std::vector<int> ports;
    Location* where = nullptr;  // null: on this machine
    std::unique_ptr<testkit::Child> process;
  };

  struct Vless {
    VlessSpec spec;
    std::string ip;
    int port = 0;
    std::string publicKey;
    Location* where = nullptr;
    std::unique_ptr<testkit::Child> process;
  };

  Rig() = default;
  Location* locationFor(const std::string& name, std::string* why);
  bool startVless(size_t i, std::string* why);
  bool startDevice(std::string* why);
  bool startLocations(std::string* why);
  bool useHostAddress(std::string* why);

  RigOptions opts_;
  std::string certFile_, keyFile_, pin_;
  std::vector<std::unique_ptr<Location>> locations_;
  std::vector<Server> servers_;
  std::vector<Vless> vless_;
  std::unique_ptr<testkit::WebSite> site_;
  std::unique_ptr<testing::SubServer> subs_;
  std::unique_ptr<testkit::NetNs> network_, device_;  // with `device`
  testkit::Link deviceLink_;
};

// The settings a client of the rig needs over its defaults (as the members of
// the app's settings record): no binding to the physical interface, private
// addresses through the tunnel, no system proxy, links of other providers.
base::Json ClientSettings();

}  // namespace velkin::e2e
