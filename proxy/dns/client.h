// The core's DNS: picks servers for a name, asks them, checks answers against
// "expectedIPs", caches by TTL and lets concurrent identical questions share
// one lookup. It is the core's `Resolver` and answers whole DNS messages for
// the "dns" outbound.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "net/http.h"
#include "proxy/domain_set.h"
#include "proxy/dns/cache.h"
#include "proxy/dns/fake_pool.h"
#include "proxy/dns/message.h"
#include "proxy/dns/settings.h"
#include "proxy/geo.h"
#include "proxy/connection.h"

namespace velkin::proxy::dns {

// One server's transport: sends a query, returns its answer.
class Upstream {
 public:
  virtual ~Upstream() = default;
  virtual Task<Result<Message>> exchange(Message query) = 0;
};
// Makes the transport of a UDP or HTTPS server.
using UpstreamFactory = std::function<Result<std::shared_ptr<Upstream>>(const ServerSettings&)>;

class Client : public Resolver {
 public:
  // Geo names in "domains"/"expectedIPs" are resolved with `geo` (may be null:
  // then only "geoip:private" is known). `fake` answers for "fakedns" servers.
  static Result<std::shared_ptr<Client>> Create(const Settings& settings, const GeoData* geo,
                                                std::shared_ptr<FakePool> fake, UpstreamFactory upstreams);

  Task<Result<std::vector<IpAddr>>> resolve(std::string domain, int family) override;
  // The answer to one question (rcode and records). Fake answers only with
  // `allowFake`: apps get stand-in addresses, the core's own connections
  // (`resolve`) need real ones.
  Task<Result<CachedAnswer>> lookup(Question q, bool allowFake = true);
  // A whole query message in, its answer out (for the "dns" outbound).
  Task<Result<std::string>> answer(std::string wire);

  const Settings& settings() const { return settings_; }
  Cache& cache() { return cache_; }

 private:
  struct Server {
    ServerSettings cfg;
    DomainSet domains;
    bool hasDomains = false;
    IpSet expected;
    bool hasExpected = false;
    std::shared_ptr<Upstream> upstream;
  };
  struct Flight;

  Task<Result<CachedAnswer>> ask(const Server& s, const Question& q);
  Task<Result<CachedAnswer>> fromServers(Question q, bool allowFake);

  Settings settings_;
  std::vector<Server> servers_;
  std::shared_ptr<FakePool> fake_;
  Cache cache_;
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights_;
};

// Plain UDP to an IP address (4 s per try, two tries), from a socket on the caller's executor.
// `prepare` runs on each socket before it connects (binding it to an interface).
std::shared_ptr<Upstream> UdpUpstream(IpAddr ip, uint16_t port, std::function<base::Err(int fd, int family)> prepare = {});
// DNS over HTTPS with net's HTTP client; `opts.dial` decides the path (through an outbound of the core).
std::shared_ptr<Upstream> HttpsUpstream(std::string url, net::ClientOptions opts = {});

}  // namespace velkin::proxy::dns
