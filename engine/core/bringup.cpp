// Bringing a tunnel up: bridges, local ports, the core's configuration and
// instance with its DNS and geo lists, the selector, the policy and the system
// proxy. Every step fails with the StartError code the status shows.
#include <sys/stat.h>

#include <set>

#include "base/format.h"
#include "engine/core/engine.h"
#include "engine/core/ports.h"
#include "engine/core/selector.h"
#include "engine/core/start_error.h"
#include "engine/hy2bridge/bridge.h"
#include "engine/xcfg/config.h"
#include "proxy/dns/core_dns.h"
#include "proxy/geo/geo_file.h"
#include "proxy/outbound.h"

namespace velkin::core {

using base::Err;
using base::Errorf;

namespace {

// The outbound of a server the core cannot build (a protocol or setting it does
// not support): its connections fail with the reason instead of the whole start.
class unbuiltOutbound : public proxy::OutboundHandler {
 public:
  unbuiltOutbound(std::string tag, Err why) : tag_(std::move(tag)), why_(std::move(why)) {}
  std::string tag() const override { return tag_; }
  // The executor is taken before c is moved into the coroutine: in a single call the order of the
  // arguments is not fixed, and c could already be empty.
  void dispatch(proxy::ConnectionPtr c) override {
    auto ex = c->executor();
    asio::co_spawn(ex, refuse(std::move(c), Errorf("server %s cannot be used: %v", tag_, why_)), asio::detached);
  }

 private:
  // Static and with its parameters by value, so the coroutine owns all it needs and does not
  // depend on the handler still being alive.
  static proxy::Task<void> refuse(proxy::ConnectionPtr c, Err why) {
    co_await c->established(std::move(why));
    c->drop();
  }
  std::string tag_;
  Err why_;
};

// Whether the core can build this outbound object, as addOutbound would.
Err checkOutbound(const base::Json& obj) {
  auto oc = proxy::ParseOutbound(obj, "outbound");
  if (!oc) return oc.error();
  auto h = proxy::MakeOutbound(*oc);
  return h ? nullptr : h.error();
}

// The two sides use different JSON types, so the object goes through its text form.
base::Json toBaseJson(const xcfg::Object& o) { return base::Json::parse(o.dump()); }

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// The steps depend on each other: bridges give the addresses for the configuration, the
// configuration gives the DNS and the instance, and the system proxy comes last. An error returns
// at once; bridges already started stay recorded in bridges_.
Err Engine::bringUpLocked() {
  // Servers with the same ID are the same server: one bridge and one outbound.
  std::vector<sub::Server> unique;
  // Besides removing duplicates, the set later tells which outbound tags belong to servers.
  std::set<std::string> seen;
  for (const auto& s : profile_->Servers) {
    if (seen.insert(s.ID).second) unique.push_back(s);
  }

  xcfg::Bridges noted;
  for (const auto& s : unique) {
    if (s.Protocol != sub::kProtocolHysteria2) continue;
    auto bridge = startBridgeLocked(s);
    // A bridge that fails ends the whole start, unlike an outbound the core cannot build, which is
    // replaced further down.
    if (!bridge) return NewStartError(kCodeConfig, Errorf("hysteria %s: %w", s.ID, bridge.error()));
    noted[s.ID] = xcfg::Bridge{base::Sprintf("127.0.0.1:%d", (*bridge)->SocksAddr().port()), (*bridge)->SocksUser(),
                               (*bridge)->SocksPass()};
  }

  // The full list is kept here, duplicates included; only bridges and outbounds are made from the
  // reduced one.
  servers_ = profile_->Servers;
  int socksPort = 0, httpPort = 0;
  // Full-device mode needs no local ports, so both stay 0 unless the user asked for one: LocalPort
  // 1080 opens them in that mode as well.
  if (cfg_.Net.Mode != xcfg::kModeTun || cfg_.Net.LocalPort >= 1) {
    auto ports = pickPorts(cfg_.Net.LocalPort, cfg_.Net.ShareLAN);
    if (!ports) return NewStartError(kCodePortInUse, ports.error());
    std::tie(socksPort, httpPort) = *ports;
  }

  auto built = xcfg::Build(unique, noted, socksPort, httpPort, cfg_.Net);
  if (!built) return NewStartError(kCodeConfig, built.error());
  auto root = base::ParseJson(*built);
  if (!root) return NewStartError(kCodeConfig, root.error());

  // A server whose outbound the core cannot build leaves the configuration and
  // gets an outbound that fails its connections; the others carry the traffic.
  std::map<std::string, Err> unbuilt;
  auto& outbounds = (*root)["outbounds"];
  for (auto it = outbounds.begin(); it != outbounds.end();) {
    std::string tag = it->value("tag", "");
    // Only servers may be taken out. The configuration's other outbounds are left for Create to
    // judge, where an error fails the start.
    if (seen.count(tag)) {
      if (Err e = checkOutbound(*it)) {
        unbuilt[tag] = e;
        // erase returns the next element, so the increment below must be skipped, or that one
        // would go unchecked.
        it = outbounds.erase(it);
        continue;
      }
    }
    ++it;
  }
  // Written out after the removal, so that the DNS and the instance are both built from the
  // reduced configuration.
  std::string text = root->dump();

  auto geo = geoDataLocked();
  // The DNS is built before the instance, whose options need its resolver, and attached to the
  // instance afterwards.
  auto dns = proxy::dns::CoreDns::Build(text, geo);
  if (!dns) return NewStartError(kCodeConfig, dns.error());
  proxy::Instance::Options opts;
  opts.geo = geo;
  opts.resolver = (*dns)->client();
  opts.fakeDomain = (*dns)->fakeDomain();
  // An already-open TUN interface (the daemon's) is handed to the core here, not
  // through the process environment; without one the core makes its own.
  if (cfg_.Net.Mode == xcfg::kModeTun && cfg_.TunFD >= 1) opts.tunFd = cfg_.TunFD;
  auto created = proxy::Instance::Create(text, std::move(opts));
  if (!created) return NewStartError(kCodeConfig, created.error());
  std::shared_ptr<proxy::Instance> inst = std::move(*created);
  dns_ = *dns;
  dns_->attach(*inst);
  if (Err e = inst->registerHandler(dns_->outbound(xcfg::kTagDNSOut))) return NewStartError(kCodeConfig, e);

  // The selector and the stand-ins are in place before the inbounds open, so no
  // connection finds the outbound "proxy" missing.
  sel_ = std::make_shared<selectorHandler>(&inst->outbounds());
  sel_->setBlockQUICMode(cfg_.Net.BlockQUIC);
  if (Err e = inst->registerHandler(sel_)) return NewStartError(kCodeStart, e);
  // Set before the loop, because useUnbuiltOutboundLocked registers its handlers through inst_.
  inst_ = inst;
  for (const auto& [id, why] : unbuilt) {
    logf(logbuf::kError, "server %s cannot be used: %v", id, why);
    useUnbuiltOutboundLocked(id, why);
  }

  if (Err e = inst->start()) {
    inst->close();
    // A port can turn out to be in use only when the inbounds open. The error text is what tells
    // this case from others, so the status can show the port code.
    bool taken = base::Text(e).find("address already in use") != std::string::npos;
    return NewStartError(taken ? kCodePortInUse : kCodeStart, e);
  }
  {
    // Published only after start() has succeeded, so that readers of published_ do not get an
    // instance that failed to open.
    std::lock_guard lock(instMu_);
    published_ = inst;
  }

  policy_.emplace();
  policy_->Pref = cfg_.Pref.empty() ? selector::kPrefAuto : cfg_.Pref;
  policy_->Strategy = cfg_.Strategy.empty() ? selector::kStrategyFastest : cfg_.Strategy;
  policy_->Pinned = cfg_.PinnedServer;
  policy_->PinnedLocation = cfg_.PinnedLocation;
  // The servers must be set before Initial() makes the first choice from them.
  policy_->SetServers(policyServers(servers_));
  applySelectionLocked(policy_->Initial());

  updateStatus([&](core::Status& s) {
    s.SocksPort = socksPort;
    s.HTTPPort = httpPort;
  });
  refreshServerListLocked();

  // Done after the inbounds are open; earlier, the system's programs would be sent to a port where
  // nothing listens.
  if (Err e = setSystemProxyLocked(socksPort, httpPort)) return e;

  logf(logbuf::kInfo, "engine started: %d servers, mode %s, socks %d http %d, bind %q", servers_.size(),
       cfg_.Net.Mode.empty() ? xcfg::kModeProxy : cfg_.Net.Mode, socksPort, httpPort, cfg_.Net.BindInterface);
  return nullptr;
}

Err Engine::setSystemProxyLocked(int socksPort, int httpPort) {
  // There is nothing to set in full-device mode or without an HTTP port, and that counts as
  // success.
  if (!cfg_.SystemProxy || cfg_.Net.Mode == xcfg::kModeTun || httpPort <= 0) return nullptr;
  if (cfg_.StateDir.empty()) return NewStartError(kCodeSystemProxy, base::New("stateDir required for system proxy"));
  auto manager = hooks_.sysProxy(cfg_.StateDir + "/" + kSysProxyBackup, cfg_.ProxyServices);
  if (Err e = manager->Set({.Host = "127.0.0.1", .HTTPPort = httpPort, .SocksPort = socksPort})) {
    // A failed Set may have changed some of the settings already, so they are put back. sp_ is
    // assigned only on success and stays as it was here.
    manager->Restore();
    return NewStartError(kCodeSystemProxy, e);
  }
  sp_ = std::move(manager);
  logf(logbuf::kInfo, "system proxy set to 127.0.0.1:%d", httpPort);
  return nullptr;
}

base::Result<std::shared_ptr<hy2bridge::Bridge>> Engine::startBridgeLocked(const sub::Server& server) {
  hy2bridge::Options opts;
  // Port hopping is on unless the configuration turns it off explicitly.
  opts.PortHopping = cfg_.PortHopping.value_or(true);
  opts.HopInterval = std::chrono::seconds(cfg_.HopIntervalSec);
  opts.UserUpMbps = cfg_.UpMbps;
  opts.UserDownMbps = cfg_.DownMbps;
  opts.Bind.Interface = cfg_.Net.BindInterface;
  // The bridge's log function holds only a weak pointer, so it does not keep the buffer alive;
  // lines that come after the buffer is gone are dropped.
  std::weak_ptr<logbuf::Buffer> log = log_;
  opts.Logf = [log](const std::string& line) {
    if (auto l = log.lock()) l->Add(logbuf::kInfo, logbuf::kSrcHysteria, line);
  };
  auto bridge = hy2bridge::Bridge::Start(std::move(opts), server);
  if (bridge) bridges_[server.ID] = *bridge;
  return bridge;
}

// Adds a server to the instance that already exists. If the bridge fails, no outbound is
// registered. If the outbound cannot be built, a refusing one takes its ID, and the error is still
// returned to the caller.
Err Engine::addServerLocked(const sub::Server& server) {
  std::optional<xcfg::Bridge> noted;
  if (server.Protocol == sub::kProtocolHysteria2) {
    auto bridge = startBridgeLocked(server);
    if (!bridge) return bridge.error();
    noted = xcfg::Bridge{base::Sprintf("127.0.0.1:%d", (*bridge)->SocksAddr().port()), (*bridge)->SocksUser(),
                         (*bridge)->SocksPass()};
  }
  // The bridge is passed as a null pointer for protocols that do not use one.
  auto obj = xcfg::Outbound(noted ? &*noted : nullptr, server, cfg_.Net);
  Err err = obj ? inst_->addOutboundObject(toBaseJson(*obj)) : obj.error();
  if (err) useUnbuiltOutboundLocked(server.ID, err);
  return err;
}

// Hysteria2 runs over QUIC and so counts as UDP; every other protocol counts as TCP. Order and
// duplicates are kept.
std::vector<selector::Server> policyServers(const std::vector<sub::Server>& servers) {
  std::vector<selector::Server> list;
  list.reserve(servers.size());
  for (const auto& s : servers) {
    list.push_back({s.ID, s.Protocol == sub::kProtocolHysteria2 ? selector::kFamilyUDP : selector::kFamilyTCP, s.Location});
  }
  return list;
}

void Engine::useUnbuiltOutboundLocked(const std::string& id, const Err& why) {
  inst_->registerHandler(std::make_shared<unbuiltOutbound>(id, why));
}

// Null means no geo data, and the start goes on without it. Loaded data is reused while the folder
// stays the same, without looking at the files again. A failed load is not remembered, so the next
// call tries again.
std::shared_ptr<const proxy::GeoData> Engine::geoDataLocked() {
  if (cfg_.GeoDir.empty()) return nullptr;
  if (geo_ && geoDir_ == cfg_.GeoDir) return geo_;
  for (const char* name : {"geosite.dat", "geoip.dat"}) {
    std::string path = cfg_.GeoDir + "/" + name;
    // A missing file is only a warning here; whether the folder can be used is decided by Load.
    if (!fileExists(path)) logf(logbuf::kWarning, "geo file %s is missing: its lists match nothing", path);
  }
  auto loaded = proxy::geo::DatGeoData::Load(cfg_.GeoDir);
  if (!loaded) {
    logf(logbuf::kWarning, "geo files in %s: %v", cfg_.GeoDir, loaded.error());
    return nullptr;
  }
  geoDir_ = cfg_.GeoDir;
  geo_ = *loaded;
  return geo_;
}

}  // namespace velkin::core
