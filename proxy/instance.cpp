/*
 * Builds, runs and tears down one proxy core. Create() turns the JSON into a config, a router,
 * outbounds and one io_context per loop, and gathers what connections need in a Runtime shared
 * with the inbounds. start() opens the listeners and gives each loop its own thread; close() ends
 * all of it for good, so a closed instance can't be started again. dialAsync() makes a connection
 * from inside the program: one end of a socket pair goes to an outbound in place of a client's
 * socket, the other end to the caller, and dial() is the blocking form of it.
 */
#include "proxy/instance.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "base/format.h"
#include "net/hostport.h"
#include "net/splice.h"
#include "proxy/inbound.h"
#include "proxy/outbound.h"
#include "proxy/tun/inbound_tun.h"

namespace velkin::proxy {

using base::Errorf;

namespace {

// The CPUs this process may run on (its affinity mask, which taskset or a
// container narrows), not every CPU of the machine.
unsigned UsableCpus() {
#ifdef __linux__
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
#endif
  // hardware_concurrency() may return 0 when the count is unknown, so the result is held at 1 or
  // more; this also serves Linux when the affinity call fails.
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

Result<std::unique_ptr<Instance>> Instance::Create(std::string_view json, Options opts) {
  try {
    auto cfg = ParseConfig(json);
    if (!cfg) return cfg.error();
    std::vector<std::string> warnings;
    auto router = Router::Build(cfg->routing, opts.geo.get(), &warnings);
    if (!router) return router.error();
    // The constructor is private, which rules out make_unique here.
    std::unique_ptr<Instance> in(new Instance);
    // From here on the configuration is read through in->cfg_, as cfg has been moved from.
    in->cfg_ = std::move(*cfg);
    // One loop per CPU this process may run on, up to 8: with many clients
    // opening connections four loops were saturated (their CPU, mostly the
    // kernel's TCP work, is the limit) while eight still gained; more loops
    // than CPUs only add wake-ups.
    in->threadCount_ = opts.threads > 0 ? opts.threads : int(std::min(8u, UsableCpus()));
    auto rt = std::make_shared<Runtime>();
    for (int i = 0; i < in->threadCount_; i++) {
      // The hint 1 tells asio that a single thread runs each loop, which start() keeps to. The
      // Runtime gets plain pointers; the instance stays the owner, so they are valid only until
      // close() clears loops_.
      in->loops_.push_back(std::make_unique<asio::io_context>(1));
      rt->loops.push_back(in->loops_.back().get());
    }
    rt->policy = in->cfg_.policy;
    rt->log = Logger(in->cfg_.log);
    rt->countUplink = in->cfg_.stats && in->cfg_.policy.statsOutboundUplink;
    rt->countDownlink = in->cfg_.stats && in->cfg_.policy.statsOutboundDownlink;
    rt->resolver = opts.resolver ? opts.resolver : SystemResolver();
    rt->socketHook = opts.socketHook ? opts.socketHook : SocketHook(DefaultSocketHook);
    rt->tlsRoots = opts.tlsRoots;
    rt->processOf = opts.processOf ? opts.processOf : LookupProcess;
    rt->fakeDomain = opts.fakeDomain;
    for (const auto& ib : in->cfg_.inbounds)
      if (ib.sniffing.enabled) rt->sniffing[ib.tag] = ib.sniffing;
    rt->router = std::make_shared<Router>(std::move(*router));
    for (size_t i = 0; i < in->cfg_.outbounds.size(); i++) {
      const auto& oc = in->cfg_.outbounds[i];
      auto h = MakeOutbound(oc);
      if (!h) return Errorf("outbounds[%d]: %w", i, h.error());
      // The first outbound in the configuration is the default one.
      if (i == 0) rt->defaultOutbound = oc.tag;
      rt->outbounds.put(std::move(*h));
    }
    // Warnings from building the router are logged only now, once the rest of the setup has
    // succeeded; a failed Create() returns its error without them.
    for (const auto& w : warnings) rt->log.warning("%s", w);
    in->rt_ = std::move(rt);
    in->tunFd_ = opts.tunFd;
    // A descriptor in the options wins over the environment, and an empty variable counts as
    // unset.
    if (in->tunFd_ < 0) {
      if (const char* fd = std::getenv("VELKIN_TUN_FD"); fd && *fd) {
        char* end = nullptr;
        long v = std::strtol(fd, &end, 10);
        // The whole text must be a number that fits an int: "7" gives 7, while "7x" leaves end on
        // the x and fails, as does "-1".
        if (*end != 0 || v < 0 || v > INT32_MAX) return Errorf("VELKIN_TUN_FD: not a descriptor: %q", fd);
        in->tunFd_ = int(v);
      }
    }
    in->tunDevice_ = std::move(opts.tunDevice);
    return in;
  } catch (const std::exception& e) {
    return Errorf("proxy: %s", e.what());
  }
}

Instance::~Instance() { close(); }

// Works in two passes: every inbound listens before the first one serves, so a port that is taken
// fails the start before any client has been accepted.
Err Instance::start() {
  if (closed_) return Errorf("instance is closed");
  if (running_) return Errorf("already running");
  try {
    for (size_t i = 0; i < cfg_.inbounds.size(); i++) {
      const auto& ic = cfg_.inbounds[i];
      auto in = ic.protocol == "tun" ? tun::MakeTunInbound(ic, rt_, tun::DeviceSource{tunFd_, tunDevice_})
                                     : MakeInbound(ic, rt_);
      if (!in) return Errorf("inbounds[%d]: %w", i, in.error());
      // The failing inbound is not in inbounds_ yet, so it is shut down by itself, followed by
      // those opened before it.
      if (Err e = (*in)->listen()) {
        (*in)->shutdown();
        for (auto& open : inbounds_) open->shutdown();
        inbounds_.clear();
        return Errorf("inbound %q: %w", cfg_.inbounds[i].tag, e);
      }
      // Pushed in configuration order, one per entry, so inbounds_[i] belongs to cfg_.inbounds[i];
      // inboundPort() and setTunBlocked() rely on that.
      inbounds_.push_back(std::move(*in));
    }
    for (auto& in : inbounds_) in->serve();
    for (auto& loop : loops_) {
      // The work guard must exist before the thread runs: without it run() returns as soon as a
      // loop has nothing to do.
      work_.emplace_back(loop->get_executor());
      threads_.emplace_back([this, l = loop.get()] {
        net::BlockSigpipeOnThisThread();  // the relays splice
        // An exception that left the thread function would terminate the process, so it is caught
        // and logged here.
        try {
          l->run();
        } catch (const std::exception& e) {
          rt_->log.error("run loop: %s", e.what());
        }
      });
    }
    running_ = true;
    rt_->log.info("core started: %d inbounds, %d outbounds", inbounds_.size(), rt_->outbounds.tags().size());
    return nullptr;
  } catch (const std::exception& e) {
    return Errorf("proxy: %s", e.what());
  }
}

// The order matters. Inbounds are closed first, then the loops are stopped and their threads
// joined, so that shutdown() and the destructors below run with no loop thread beside them. On an
// instance that never started, the inbound and thread lists are empty and only the loops go.
void Instance::close() {
  if (closed_) return;
  closed_ = true;
  for (auto& in : inbounds_) in->close();
  work_.clear();
  for (auto& loop : loops_) loop->stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
  for (auto& in : inbounds_) in->shutdown();
  inbounds_.clear();
  // Destroying the loops ends every connection still in flight.
  loops_.clear();
  if (running_) rt_->log.info("core closed");
  running_ = false;
}

// Acts on the inbounds that are open at the time of the call; before start() there are none, so it
// has no effect then.
void Instance::setTunBlocked(bool blocked) {
  for (size_t i = 0; i < inbounds_.size(); i++)
    if (cfg_.inbounds[i].protocol == "tun") inbounds_[i]->setBlocked(blocked);
}

// Also gives 0 for a configured tag before start() and after close(), as inbounds_ is empty then.
uint16_t Instance::inboundPort(std::string_view tag) const {
  for (size_t i = 0; i < inbounds_.size(); i++)
    if (cfg_.inbounds[i].tag == tag) return inbounds_[i]->port();
  return 0;
}

Err Instance::registerHandler(std::shared_ptr<OutboundHandler> handler) {
  if (!handler) return Errorf("no handler");
  if (handler->tag().empty()) return Errorf("handler has an empty tag");
  rt_->outbounds.put(std::move(handler));
  return nullptr;
}

Err Instance::addOutboundObject(const Json& outbound) {
  auto oc = ParseOutbound(outbound, "outbound");
  if (!oc) return oc.error();
  if (oc->tag.empty()) return Errorf("outbound.tag: missing");
  // put() would replace an outbound with the same tag, so this check is what turns a duplicate
  // into an error.
  if (rt_->outbounds.find(oc->tag)) return Errorf("outbound.tag: outbound %q exists", oc->tag);
  auto h = MakeOutbound(*oc);
  if (!h) return h.error();
  rt_->outbounds.put(std::move(*h));
  rt_->log.info("added outbound %q", oc->tag);
  return nullptr;
}

Err Instance::addOutbound(std::string_view outboundJson) {
  auto j = base::ParseJson(outboundJson);
  if (!j) return Errorf("outbound: %w", j.error());
  return addOutboundObject(*j);
}

Err Instance::removeOutbound(std::string_view tag) {
  if (!rt_->outbounds.remove(tag)) return Errorf("no outbound %q", tag);
  rt_->log.info("removed outbound %q", tag);
  return nullptr;
}

// No value means that neither direction is counted. When only uplink is counted, downlink reads 0,
// and a tag without counters gives an empty Traffic.
std::optional<Traffic> Instance::traffic(std::string_view tag) const {
  if (!rt_->countUplink && !rt_->countDownlink) return std::nullopt;
  auto t = rt_->stats.get(std::string(tag));
  if (!t) return Traffic{};
  if (!rt_->countUplink) t->uplink = 0;
  if (!rt_->countDownlink) t->downlink = 0;
  return t;
}

// The failures checked up front call `done` right here, on the caller's thread, before dialAsync()
// returns. Later answers come through Once, from the connection's callbacks.
void Instance::dialAsync(std::string_view tag, std::string_view address, std::function<void(Result<int>)> done) {
  auto hp = net::SplitHostPort(address);
  if (!hp.ok()) {
    done(Errorf("dial %q: want host:port", address));
    return;
  }
  if (!running_ || loops_.empty()) {
    done(Errorf("dial %s: core not running", address));
    return;
  }
  auto handler = rt_->outbounds.find(tag);
  if (!handler) {
    done(Errorf("dial %s: no outbound %q", address, tag));
    return;
  }
  int fds[2];
  // fds[0] becomes the core's end and is made non-blocking for the loop; fds[1] stays blocking for
  // the caller.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0 ||
      fcntl(fds[0], F_SETFL, O_NONBLOCK) != 0) {
    done(Errorf("dial %s: socketpair: %s", address, std::strerror(errno)));
    return;
  }
  auto strand = rt_->pickLoop();
  Destination dest = Destination::Make(hp->host, hp->port);
  auto conn = std::make_shared<Connection>(rt_, strand, "", dest);
  conn->setStream(std::make_unique<Socket>(strand, asio::generic::stream_protocol(AF_UNIX, 0), fds[0]));
  // The outbounds take their target from the last record, so this stands in for the router's
  // choice.
  conn->records().push_back({std::string(tag), dest});
  // The caller hears once: connected (its end of the pair), failed, or dropped.
  struct Once {
    std::function<void(Result<int>)> done;
    int fd;
    std::atomic<bool> fired{false};
    void fire(Err err) {
      // Both callbacks below may run for one connection, for example when it is dropped after it
      // was established; only the first gets past the exchange. On an error the caller's end is
      // closed here, otherwise `done` receives it and with it the duty to close it.
      if (fired.exchange(true)) return;
      if (err) {
        ::close(fd);
        done(err);
      } else {
        done(fd);
      }
    }
  };
  auto once = std::make_shared<Once>();
  once->done = std::move(done);
  once->fd = fds[1];
  // The view may not outlive this call, so the callbacks keep a copy.
  std::string where(address);
  conn->onEstablished([once, where](Connection&, Err err) -> Task<void> {
    once->fire(err ? Errorf("dial %s: %w", where, err) : nullptr);
    co_return;
  });
  conn->onAbandoned([once, where] { once->fire(Errorf("dial %s: connection dropped", where)); });
  // Dispatched on the connection's own strand. The captured handler pointer keeps the outbound
  // alive even if removeOutbound() takes its tag away first.
  asio::post(strand, [handler, conn]() mutable { handler->dispatch(std::move(conn)); });
}

// Blocks the calling thread. On a loop thread it would stall that loop, which may be the one that
// carries this very dial.
Result<int> Instance::dial(std::string_view tag, std::string_view address, std::chrono::milliseconds timeout) {
  // Shared with the callback, which may set the value after this function has timed out and
  // returned.
  auto p = std::make_shared<std::promise<Result<int>>>();
  auto f = p->get_future();
  dialAsync(tag, address, [p](Result<int> r) { p->set_value(std::move(r)); });
  if (f.wait_for(timeout) != std::future_status::ready) {
    // The late answer closes its descriptor itself.
    std::thread([f = std::move(f)]() mutable {
      auto r = f.get();
      if (r.ok()) ::close(*r);
    }).detach();
    return Errorf("dial %s: timed out", address);
  }
  return f.get();
}

}  // namespace velkin::proxy
