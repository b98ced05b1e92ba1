#include "proxy/dns/client.h"

#include "base/format.h"
#include "base/random.h"

namespace velkin::proxy::dns {

using base::Errorf;

struct Client::Flight {
  std::mutex mu;
  std::optional<Result<CachedAnswer>> result;
  std::vector<std::pair<Executor, std::shared_ptr<asio::steady_timer>>> waiters;
};

namespace {

// Query IDs are what an off-path sender must guess to slip in an answer, so
// they come from the secure source (OpenSSL's, which does not fail once
// initialised; should it, the ID is 0 and the answer's question still has to
// match).
uint16_t RandomId() {
  uint16_t id = 0;
  (void)base::RandomFill(&id, sizeof id);
  return id;
}

std::string FlightKey(const Question& q) { return q.name + '\0' + std::to_string(q.type); }

}  // namespace

Result<std::shared_ptr<Client>> Client::Create(const Settings& settings, const GeoData* geo,
                                               std::shared_ptr<FakePool> fake, UpstreamFactory upstreams) {
  auto c = std::shared_ptr<Client>(new Client());
  c->settings_ = settings;
  c->fake_ = std::move(fake);
  for (size_t i = 0; i < settings.servers.size(); ++i) {
    const ServerSettings& cfg = settings.servers[i];
    std::string path = base::Sprintf("dns.servers[%d]", i);
    Server s;
    s.cfg = cfg;
    for (const std::string& d : cfg.domains) {
      if (d.rfind("geosite:", 0) == 0) {
        if (!geo) continue;  // no geo data: the list matches nothing
        auto list = geo->sites(d.substr(8));
        if (list.ok())
          for (const auto& e : *list) s.domains.add(e);
      } else if (!s.domains.add(d)) {
        return Errorf("%s.domains: unsupported entry %q", path, d);
      }
      s.hasDomains = true;
    }
    for (const std::string& e : cfg.expectedIPs) {
      if (e.rfind("geoip:", 0) == 0) {
        std::string name = e.substr(6);
        auto list = geo ? geo->ips(name) : Result<std::vector<std::string>>(base::New("no geo data"));
        if (list.ok()) {
          for (const auto& r : *list) s.expected.add(r);
        } else if (name == "private") {
          for (const auto& r : PrivateRanges()) s.expected.add(r);
        }
      } else if (!s.expected.add(e)) {
        return Errorf("%s.expectedIPs: not an address or range: %q", path, e);
      }
      s.hasExpected = true;
    }
    s.expected.finish();
    if (cfg.kind == ServerSettings::Fake) {
      if (!c->fake_) return Errorf("%s: \"fakedns\" without a \"fakedns\" pool", path);
    } else {
      auto up = upstreams(cfg);
      if (!up.ok()) return Errorf("%s: %w", path, up.error());
      s.upstream = *up;
    }
    c->servers_.push_back(std::move(s));
  }
  return c;
}

Task<Result<CachedAnswer>> Client::ask(const Server& s, const Question& q) {
  if (s.cfg.kind == ServerSettings::Fake) {
    CachedAnswer a;
    IpAddr ip = fake_->addressOf(q.name);
    bool wantV6 = q.type == AAAA;
    if (wantV6 == ip.v6 && (q.type == A || q.type == AAAA))
      a.records.push_back(AddressRecord(q.name, std::string(reinterpret_cast<const char*>(ip.bytes.data()), ip.v6 ? 16 : 4), 1));
    co_return a;
  }
  // Named locals, not temporaries, in co_await: GCC 12 destroys some temporaries twice.
  Message query = Query(RandomId(), q.name, q.type);
  auto reply = co_await s.upstream->exchange(std::move(query));
  if (!reply.ok()) co_return reply.error();
  if (reply->rcode != NoError && reply->rcode != NxDomain)
    co_return Errorf("%s answered rcode %d", s.cfg.address, reply->rcode);
  CachedAnswer a;
  a.rcode = reply->rcode;
  for (Record& r : reply->answers) {
    if (r.type == OPT) continue;
    if (s.hasExpected && (r.type == A || r.type == AAAA)) {
      IpAddr ip;
      ip.v6 = r.type == AAAA;
      std::copy(r.data.begin(), r.data.end(), ip.bytes.begin());
      if (!s.expected.contains(ip)) continue;
    }
    a.records.push_back(std::move(r));
  }
  if (s.hasExpected) {
    bool any = std::any_of(a.records.begin(), a.records.end(), [](const Record& r) { return r.type == A || r.type == AAAA; });
    if (!any) co_return Errorf("%s: no answer among expectedIPs", s.cfg.address);
  }
  co_return a;
}

Task<Result<CachedAnswer>> Client::fromServers(Question q, bool allowFake) {
  // Servers for this domain first; then, in order, every server that does not
  // serve only its own domains.
  std::vector<const Server*> order;
  for (const Server& s : servers_)
    if (s.hasDomains && s.domains.contains(q.name)) order.push_back(&s);
  for (const Server& s : servers_)
    if (!s.cfg.skipFallback && std::find(order.begin(), order.end(), &s) == order.end()) order.push_back(&s);
  if (!allowFake) std::erase_if(order, [](const Server* s) { return s->cfg.kind == ServerSettings::Fake; });
  if (order.empty()) co_return Errorf("dns: no server for %s", q.name);
  Err last;
  for (const Server* s : order) {
    auto a = co_await ask(*s, q);
    if (a.ok()) co_return a;
    last = a.error();
  }
  co_return Errorf("dns: %s: %w", q.name, last);
}

Task<Result<CachedAnswer>> Client::lookup(Question q, bool allowFake) {
  // A name the fake server answers never comes from the cache for apps: a
  // real answer cached for the core's own use must not replace its stand-in.
  bool fakeName = false;
  if (allowFake) {
    bool domainServer = false, fakeServer = false;
    for (const Server& s : servers_) {
      domainServer |= s.hasDomains && s.domains.contains(q.name);
      fakeServer |= s.cfg.kind == ServerSettings::Fake;
    }
    fakeName = fakeServer && !domainServer;
  }
  if (!fakeName)
    if (auto hit = cache_.get(q)) co_return *hit;
  std::string key = FlightKey(q) + (allowFake ? "f" : "r");
  std::shared_ptr<Flight> flight;
  bool leader = false;
  {
    std::lock_guard lock(mu_);
    auto& f = flights_[key];
    if (!f) {
      f = std::make_shared<Flight>();
      leader = true;
    }
    flight = f;
  }
  if (!leader) {
    // Wait for the lookup under way: the leader cancels this timer when done.
    auto ex = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
    {
      std::lock_guard lock(flight->mu);
      if (flight->result) co_return *flight->result;
      flight->waiters.emplace_back(ex, timer);
    }
    asio::error_code ignored;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    std::lock_guard lock(flight->mu);
    if (flight->result) co_return *flight->result;
    co_return base::New("dns: lookup abandoned");
  }
  auto result = co_await fromServers(q, allowFake);
  bool fromFake = false;
  for (const Server& s : servers_) fromFake |= s.cfg.kind == ServerSettings::Fake;
  if (result.ok()) {
    // Fake answers are not cached: the pool is their memory, and it may hand
    // an address to another domain.
    bool fake = fromFake && fake_ && std::any_of(result->records.begin(), result->records.end(), [&](const Record& r) {
                  IpAddr ip;
                  ip.v6 = r.type == AAAA;
                  if (r.data.size() != (ip.v6 ? 16u : 4u)) return false;
                  std::copy(r.data.begin(), r.data.end(), ip.bytes.begin());
                  return fake_->contains(ip);
                });
    if (!fake) cache_.put(q, result->rcode, result->records);
  }
  {
    std::lock_guard lock(mu_);
    flights_.erase(key);
  }
  std::vector<std::pair<Executor, std::shared_ptr<asio::steady_timer>>> waiters;
  {
    std::lock_guard lock(flight->mu);
    flight->result = result;
    waiters.swap(flight->waiters);
  }
  for (auto& [ex, timer] : waiters) asio::post(ex, [t = timer] { t->cancel(); });
  co_return result;
}

Task<Result<std::vector<IpAddr>>> Client::resolve(std::string domain, int family) {
  std::string name;
  if (!NormalizeName(domain, name)) co_return Errorf("dns: bad name %q", domain);
  bool want4 = family != 6 && settings_.queryStrategy != "UseIPv6";
  bool want6 = family != 4 && settings_.queryStrategy != "UseIPv4";
  if (!want4 && !want6) co_return Errorf("dns: %s: no address family left to ask for", name);
  std::vector<IpAddr> out;
  Err err;
  for (uint16_t type : {uint16_t(A), uint16_t(AAAA)}) {
    if ((type == A && !want4) || (type == AAAA && !want6)) continue;
    Question question{name, type, 1};
    auto a = co_await lookup(std::move(question), false);
    if (!a.ok()) {
      err = a.error();
      continue;
    }
    if (a->rcode == NxDomain) co_return Errorf("dns: %s: no such domain", name);
    for (const Record& r : a->records) {
      if ((r.type != A && r.type != AAAA) || r.data.size() != (r.type == A ? 4u : 16u)) continue;
      IpAddr ip;
      ip.v6 = r.type == AAAA;
      std::copy(r.data.begin(), r.data.end(), ip.bytes.begin());
      out.push_back(ip);
    }
  }
  if (out.empty()) co_return err ? err : Errorf("dns: %s: no address", name);
  co_return out;
}

Task<Result<std::string>> Client::answer(std::string wire) {
  auto q = Parse({reinterpret_cast<const uint8_t*>(wire.data()), wire.size()});
  if (!q.ok()) co_return q.error();
  if (q->response || q->questions.size() != 1) co_return Encode(Answer(*q, {}, FormErr));
  Question question = q->questions[0];
  bool strategyBlocks = (question.type == AAAA && settings_.queryStrategy == "UseIPv4") ||
                        (question.type == A && settings_.queryStrategy == "UseIPv6");
  if (strategyBlocks) co_return Encode(Answer(*q, {}));
  auto a = co_await lookup(question);
  if (!a.ok()) co_return Encode(Answer(*q, {}, ServFail));
  co_return Encode(Answer(*q, a->records, a->rcode));
}

namespace {

class Udp : public Upstream {
 public:
  Udp(IpAddr ip, uint16_t port, std::function<base::Err(int, int)> prepare)
      : ip_(ip), port_(port), prepare_(std::move(prepare)) {}
  Task<Result<Message>> exchange(Message query) override {
    auto wire = Encode(query);
    if (!wire.ok()) co_return wire.error();
    auto ex = co_await asio::this_coro::executor;
    asio::ip::address addr;
    if (ip_.v6) {
      asio::ip::address_v6::bytes_type b;
      std::copy(ip_.bytes.begin(), ip_.bytes.end(), b.begin());
      addr = asio::ip::address_v6(b);
    } else {
      addr = asio::ip::address_v4(ip_.v4Value());
    }
    asio::ip::udp::endpoint ep(addr, port_);
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto sock = std::make_shared<asio::ip::udp::socket>(ex);
      asio::error_code ec;
      sock->open(ep.protocol(), ec);
      if (ec) co_return Errorf("dns: udp %s: %s", ip_.String(), ec.message());
      if (prepare_) {
        if (base::Err e = prepare_(sock->native_handle(), ip_.v6 ? 6 : 4)) co_return Errorf("dns: udp %s: %w", ip_.String(), e);
      }
      sock->connect(ep, ec);
      if (ec) co_return Errorf("dns: udp %s: %s", ip_.String(), ec.message());
      co_await sock->async_send(asio::buffer(*wire), asio::redirect_error(asio::use_awaitable, ec));
      asio::steady_timer timer(ex, std::chrono::seconds(4));
      timer.async_wait([sock](asio::error_code e) {
        if (!e) sock->cancel();
      });
      std::array<uint8_t, 4096> buf;
      // Datagrams that are not the answer (wrong id, garbage) are skipped until the time-out.
      for (int i = 0; i < 64; ++i) {
        asio::error_code rec;
        size_t n = co_await sock->async_receive(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, rec));
        if (rec == asio::error::operation_aborted) break;
        if (rec) continue;
        auto m = Parse(Bytes(buf.data(), n));
        if (!m.ok() || !m->response || m->id != query.id || m->questions != query.questions) continue;
        timer.cancel();
        co_return std::move(*m);
      }
      timer.cancel();
    }
    co_return Errorf("dns: udp %s:%d: no answer", ip_.String(), port_);
  }

 private:
  IpAddr ip_;
  uint16_t port_;
  std::function<base::Err(int, int)> prepare_;
};

}  // namespace

std::shared_ptr<Upstream> UdpUpstream(IpAddr ip, uint16_t port, std::function<base::Err(int fd, int family)> prepare) {
  return std::make_shared<Udp>(ip, port, std::move(prepare));
}

}  // namespace velkin::proxy::dns
