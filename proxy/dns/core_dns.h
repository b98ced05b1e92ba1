// The core's DNS for one instance: the resolver it uses, the handler of its
// "dns" outbounds, and the path of its own queries. Its own queries carry the
// DNS "tag" as their inbound tag and are routed by the instance's rules, so a
// rule can send a server's queries "direct" and the rest through "proxy":
// DNS over HTTPS and UDP servers routed to anything but a "freedom" outbound
// go through the instance as TCP connections (UDP servers then get DNS over
// TCP framing); UDP servers routed to "freedom" are asked with a plain socket.
//
//   auto dns = dns::CoreDns::Build(json, geo);
//   opts.resolver = (*dns)->client();
//   auto inst = Instance::Create(json, opts);
//   (*dns)->attach(**inst);                      // before start()
//   (*inst)->registerHandler((*dns)->outbound("dns-out"));
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "proxy/dns/client.h"
#include "proxy/instance.h"

namespace velkin::proxy::dns {

class CoreDns : public std::enable_shared_from_this<CoreDns> {
 public:
  // Reads "dns", "fakedns", "routing" and "outbounds" of the configuration.
  static Result<std::shared_ptr<CoreDns>> Build(std::string_view configJson, std::shared_ptr<const GeoData> geo);

  std::shared_ptr<Client> client() const { return client_; }
  // The IPv4 fake pool, when "fakedns" has one.
  std::shared_ptr<FakePool> fakePool() const { return fake_; }
  // For `Instance::Options::fakeDomain`: the domain a pool address stands for.
  std::function<std::optional<std::string>(const IpAddr&)> fakeDomain() const;
  // The instance its queries leave through; until attached they leave directly.
  void attach(Instance& inst) { inst_.store(&inst); }
  // The handler for a "dns" outbound under `tag`: answers DNS messages of UDP
  // flows (one per datagram) and TCP connections (two-byte length framing).
  std::shared_ptr<OutboundHandler> outbound(std::string tag);

  // Which outbound a query to `server` takes (for logs and tests).
  std::string routeOf(const ServerSettings& server) const;

 private:
  class Routed;
  Config cfg_;
  std::shared_ptr<const GeoData> geo_;
  std::shared_ptr<const Router> router_;
  std::shared_ptr<FakePool> fake_;
  std::shared_ptr<Client> client_;
  std::atomic<Instance*> inst_{nullptr};
};

// DNS over TCP (RFC 1035 4.2.2) over streams that `dial` opens.
std::shared_ptr<Upstream> TcpUpstream(std::string address, net::DialFunc dial);

}  // namespace velkin::proxy::dns
