/*
 * Carries the traffic of a TUN interface into the proxy's routing. One thread reads the packets:
 * TCP segments are rewritten so that the kernel's own stack connects them to a local listener,
 * whose accept loop finds the real destination by the translated port, and UDP datagrams go into a
 * queue per flow that is drained through FlowSide. Both kinds end as a Connection given to the
 * runtime's route. listen has to succeed before serve, and shutdown joins the packet thread before
 * it frees the device. The flow table is shared under udpMu_, while a queue belongs to its flow's
 * executor.
 */
#include "proxy/tun/inbound_tun.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/eventfd.h>
#endif

#include <netinet/tcp.h>

#include <asio/experimental/channel.hpp>
#include <cstdio>
#include <cstring>
#include <list>
#include <thread>
#include <unordered_map>

#include "base/format.h"
#include "net/splice.h"
#include "net/tcp.h"
#include "proxy/tun/nat.h"
#include "proxy/tun/packet.h"
#include "proxy/tun/routing.h"

namespace velkin::proxy::tun {

using Clock = std::chrono::steady_clock;

// Whether this host speaks IPv6 at all. Without it there is no IPv6 traffic to
// carry or to keep from leaking, and the interface could not take an IPv6
// address, so IPv6 routes are left out rather than failing the start.
bool HostHasIPv6() {
  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ::close(fd);
#ifdef __linux__
  // The kernel can support IPv6 and still have it switched off, in which case the socket above
  // opens all the same. If the file cannot be opened, IPv6 counts as on.
  if (FILE* f = std::fopen("/proc/sys/net/ipv6/conf/all/disable_ipv6", "re")) {
    int c = std::fgetc(f);
    std::fclose(f);
    if (c == '1') return false;
  }
#endif
  return true;
}

Prefix DefaultGateway(bool v6) {
  return v6 ? Prefix{*IpAddr::Parse("fdfe:dcba:9876::1"), 126} : Prefix{*IpAddr::Parse("172.19.0.1"), 30};
}

namespace {

using Acceptor = asio::basic_socket_acceptor<asio::generic::stream_protocol>;
using Queue = asio::experimental::channel<void(asio::error_code, std::unique_ptr<Datagram>)>;

constexpr size_t kFlowQueue = 64;  // datagrams waiting per flow

// The address next to the gateway inside its range: the source that
// translated connections come from. None when the range has no room.
std::optional<IpAddr> TranslationAddress(const Prefix& gw) {
  int max = gw.addr.v6 ? 128 : 32;
  // With fewer than two host bits there are at most two addresses, as in an IPv4 /31, and no
  // usable pair.
  if (max - gw.bits < 2) return std::nullopt;
  // Relies on Prefix::Parse clearing the host bits: two addresses lie in the same range when their
  // results are equal.
  auto range = [&](const IpAddr& a) { return Prefix::Parse(a.String() + "/" + std::to_string(gw.bits))->addr; };
  const IpAddr net = range(gw.addr);
  auto usable = [&](const IpAddr& a) {
    if (!(range(a) == net)) return false;
    if (gw.addr.v6) return !(a == net);
    // In IPv4 the range's first and last addresses are the network and broadcast.
    uint32_t hostMask = gw.bits == 0 ? ~0u : ~(~0u << (32 - gw.bits));
    // For a /30 the mask is 3, so host parts 1 and 2 pass while 0 and 3 are refused.
    uint32_t host = a.v4Value() & hostMask;
    return host != 0 && host != hostMask;
  };
  for (int d : {1, -1}) {
    IpAddr a = gw.addr;
    for (int i = a.v6 ? 15 : 3; i >= 0; i--) {
      int v = a.bytes[size_t(i)] + d;
      a.bytes[size_t(i)] = uint8_t(v);
      if (v >= 0 && v <= 255) break;
    }
    if (usable(a)) return a;
  }
  return std::nullopt;
}

Err FreeBind(int fd, int family) {
#ifdef __linux__
  int one = 1;
  // The listener may come up before the kernel has the address (or, for a
  // device of the caller's, without it).
  if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_FREEBIND, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_IP, IP_FREEBIND, &one, sizeof one);
#else
  (void)fd;
  (void)family;
#endif
  // Options that could not be set are ignored, so this hook never fails the listen by itself.
  return nullptr;
}

asio::ip::address AsioAddress(const IpAddr& a) {
  if (a.v6) {
    asio::ip::address_v6::bytes_type b;
    std::copy(a.bytes.begin(), a.bytes.end(), b.begin());
    return asio::ip::address_v6(b);
  }
  return asio::ip::address_v4(a.v4Value());
}

class TunInbound;

// One UDP flow: an app's socket and one destination.
struct UdpFlow {
  UdpFlow(Executor ex, Tuple t) : executor(ex), queue(ex, kFlowQueue), tuple(std::move(t)) {}
  Executor executor;
  Queue queue;  // used on `executor` only
  Tuple tuple;
  // Set once, by whichever side ends the flow first; the exchange keeps the other from closing the
  // queue again.
  std::atomic<bool> closed{false};
  // Atomic because replies and the sweep run on different threads, and mutable because reply takes
  // the flow as const. It is 0 until the first reply.
  mutable std::atomic<int64_t> lastReply{0};  // steady clock, milliseconds
  Clock::time_point lastFromApp;      // under the table's lock
  // The flow's own entry in flowLru_. Moving the entry by splice keeps the iterator valid.
  std::list<Tuple>::iterator lru;     // under the table's lock
  // True while the flow stands in both flows_ and flowLru_; once it is false, lru must not be
  // used.
  bool listed = true;                 // under the table's lock
};

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// Held by shared_ptr because the packet thread, the accept loops and the posted work each keep it
// alive with a reference of their own. FlowSide has a weak one, so a flow that lives longer does
// not hold the inbound.
class TunInbound : public std::enable_shared_from_this<TunInbound> {
 public:
  TunInbound(InboundConfig cfg, std::shared_ptr<Runtime> rt, DeviceSource src, TunLimits limits)
      : cfg_(std::move(cfg)), rt_(std::move(rt)), source_(std::move(src)), limits_(limits) {
    TcpNat::Limits nl;
    nl.capacity = limits_.tcpConnections;
    // Index 0 is IPv4 and 1 is IPv6, as family() picks them. Both tables exist even when a family
    // is off, so sweep needs no check. Each gets the whole tcpConnections limit, not half of it.
    fam_[0].table = std::make_unique<TcpNat>(nl);
    fam_[1].table = std::make_unique<TcpNat>(nl);
  }

  Err listen();
  void serve();
  void close();
  void shutdown();
  void setBlocked(bool b) {
    blocked_.store(b);
    rt_->log.info("tun inbound %q: %s", cfg_.tag, b ? "blocking every new flow" : "passing flows again");
  }

  // For a flow's side.
  void reply(const UdpFlow& f, std::span<const uint8_t> payload);
  void forget(const std::shared_ptr<UdpFlow>& f);
  // Payload bytes given to the flows' queues and not yet received, over all flows. handleUdp drops
  // a datagram that would lift the sum above limits_.queuedBytes.
  std::atomic<size_t> queued{0};

 private:
  // What one IP version needs for the TCP translation. To the kernel, a translated connection
  // comes from natAddr, at a port from the table, and goes to gw at the listener's port.
  struct Family {
    bool on = false;
    IpAddr gw, natAddr;
    uint16_t port = 0;
    std::unique_ptr<TcpNat> table;
    std::vector<std::unique_ptr<Acceptor>> acceptors;
  };
  Family& family(bool v6) { return fam_[v6 ? 1 : 0]; }

  Err openListeners(Family& f);
  static Task<void> acceptLoop(std::shared_ptr<TunInbound> self, Family* f, Acceptor* a);
  void packetLoop();
  void handleFrame(std::span<uint8_t> frame);
  void handleTcp(std::span<uint8_t> frame, std::span<uint8_t> pkt, PacketView& v, bool partial, Clock::time_point now);
  void handleUdp(std::span<uint8_t> pkt, const PacketView& v, Clock::time_point now);
  void reset(const PacketView& v);
  void sweep(Clock::time_point now);
  void closeFlowLocked(const std::shared_ptr<UdpFlow>& f);

  InboundConfig cfg_;
  std::shared_ptr<Runtime> rt_;
  DeviceSource source_;
  TunLimits limits_;
  std::unique_ptr<Device> dev_;
  std::unique_ptr<Routing> routing_;
  Family fam_[2];
  std::thread thread_;
  int wake_[2] = {-1, -1};  // writing to [1] ends the packet thread's wait
  std::atomic<bool> stopping_{false};
  // Looked at for each packet from an app, not just when a flow begins: TCP is answered with a
  // reset, UDP is dropped.
  std::atomic<bool> blocked_{false};
  bool sniffUdp_ = false;

  std::mutex udpMu_;
  std::unordered_map<Tuple, std::shared_ptr<UdpFlow>, TupleHash> flows_;
  std::list<Tuple> flowLru_;  // least recently used first
};

// The outbound's end of a flow: receive takes what the app sent from the queue, and send turns an
// answer into a packet for the app. Once the inbound is gone, answers are dropped.
class FlowSide : public PacketSide {
 public:
  FlowSide(std::shared_ptr<UdpFlow> f, std::weak_ptr<TunInbound> owner) : f_(std::move(f)), owner_(std::move(owner)) {}
  // close has already marked the flow, so forget has only to take it out of the table. The next
  // datagram of the same tuple then starts a new flow.
  ~FlowSide() override {
    close();
    if (auto o = owner_.lock()) o->forget(f_);
  }
  Task<std::unique_ptr<Datagram>> receive() override {
    asio::error_code ec;
    auto d = co_await f_->queue.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    // A closed queue shows up as an error here, and the null datagram tells the reader that the
    // flow is over.
    if (ec || !d) co_return nullptr;
    if (auto o = owner_.lock()) o->queued.fetch_sub(d->payload.size());
    co_return std::move(d);
  }
  void send(const Destination&, std::span<const uint8_t> payload) override {
    // Answers come from where the app sent to, whatever name the outbound
    // used: the app's socket takes nothing else.
    if (f_->closed.load()) return;
    if (auto o = owner_.lock()) o->reply(*f_, payload);
  }
  void close() override {
    if (f_->closed.exchange(true)) return;
    f_->queue.close();
  }

 private:
  std::shared_ptr<UdpFlow> f_;
  std::weak_ptr<TunInbound> owner_;
};

// Builds up in order: the device, its addresses, the listeners on them and last the routes, so the
// system sends traffic in only when there is a listener to take it. A device from source_.open is
// used as it comes, with neither addresses nor routes set up.
Err TunInbound::listen() {
  if (source_.open) {
    auto d = source_.open();
    if (!d) return d.error();
    dev_ = std::move(*d);
  } else {
    auto d = source_.fd >= 0 ? Device::Adopt(source_.fd) : Device::Open(cfg_.tun.name);
    if (!d) return d.error();
    dev_ = std::move(*d);
  }
  const auto& t = cfg_.tun;
  const bool v6ok = HostHasIPv6();
  std::vector<Prefix> routes;
  for (const auto& r : t.routes)
    if (v6ok || !r.addr.v6) routes.push_back(r);
  std::vector<Prefix> addrs;
  for (const auto& g : t.gateway)
    if (v6ok || !g.addr.v6) addrs.push_back(g);
  bool anyV6 = false;
  for (const auto& r : routes) anyV6 |= r.addr.v6;
  bool haveV4 = false, haveV6 = false;
  for (const auto& g : addrs) (g.addr.v6 ? haveV6 : haveV4) = true;
  // IPv4 gets an address in any case, IPv6 only if a route needs one or the configuration names
  // one.
  if (!haveV4) addrs.push_back(DefaultGateway(false));
  if (!haveV6 && anyV6) addrs.push_back(DefaultGateway(true));
  for (const auto& g : addrs) {
    Family& f = family(g.addr.v6);
    if (f.on) continue;  // the first address of a family serves it
    auto nat = TranslationAddress(g);
    if (!nat) return base::Errorf("tun: gateway %s leaves no second address in its range", g.String());
    f.on = true;
    f.gw = g.addr;
    f.natAddr = *nat;
  }
  if (!source_.open) {
    if (Err e = ConfigureInterface(dev_->name(), t.mtu, addrs)) return base::Errorf("tun: %w", e);
  }
  for (auto& f : fam_)
    if (f.on)
      if (Err e = openListeners(f)) return e;
  sniffUdp_ = rt_->sniffing.count(cfg_.tag) > 0;
  if (!routes.empty() && !source_.open) {
    RoutePlan plan{dev_->name(), routes, t.outboundsInterface};
    // Each DNS server gets a host route, /32 or /128, so queries to it enter the tunnel even where
    // the configured routes leave it out. With no routes configured, this is skipped too.
    for (const auto& d : t.dns)
      if (v6ok || !d.v6) plan.routes.push_back({d, d.v6 ? 128 : 32});
    auto r = Routing::Setup(plan);
    if (!r) return r.error();
    routing_ = std::move(*r);
  }
#ifdef __linux__
  // One eventfd serves as both ends. Later code tells it from a pipe by the two entries being
  // equal, which decides how much to write (an eventfd takes 8 bytes, a pipe gets one) and keeps
  // it from being closed twice.
  wake_[0] = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  wake_[1] = wake_[0];
#else
  if (::pipe(wake_) != 0) return base::Errorf("tun: pipe: %s", std::strerror(errno));
#endif
  rt_->log.info("tun inbound %q on %s (mtu %d, %s)", cfg_.tag, dev_->name(), t.mtu,
                dev_->offloads() ? "segmentation offload" : "plain packets");
  return nullptr;
}

// Asks for one listening socket per loop, with port 0 leaving the choice to the system. Socket i
// goes to loop i, so there must not be more sockets than loops.
Err TunInbound::openListeners(Family& f) {
  asio::ip::tcp::endpoint ep(AsioAddress(f.gw), 0);
  net::ListenOptions opts;
  opts.backlog = 4096;
  opts.hook = FreeBind;
  auto fds = net::ListenSockets(ep, rt_->loops.size(), opts);
  if (!fds) return base::Errorf("tun: listen on %s: %w", f.gw.String(), fds.error());
  auto proto = asio::generic::stream_protocol(f.gw.v6 ? AF_INET6 : AF_INET, IPPROTO_TCP);
  for (size_t i = 0; i < fds->size(); i++) {
    auto a = std::make_unique<Acceptor>(*rt_->loops[i]);
    asio::error_code ec;
    a->assign(proto, (*fds)[i], ec);
    if (ec) {
      // The acceptors before i own their sockets by now; this one and those after it have no owner
      // yet and are closed by hand.
      for (size_t j = i; j < fds->size(); j++) ::close((*fds)[j]);
      return base::Errorf("tun: listen on %s: %s", f.gw.String(), ec.message());
    }
    f.acceptors.push_back(std::move(a));
  }
  // One number stands for all of the family's listeners, so they must share the port the system
  // chose.
  f.port = EndpointOf(f.acceptors.front()->local_endpoint()).port;
  return nullptr;
}

// Needs a successful listen, which opens the device and fills the acceptors.
void TunInbound::serve() {
  for (auto& f : fam_)
    for (auto& a : f.acceptors) asio::co_spawn(a->get_executor(), acceptLoop(shared_from_this(), &f, a.get()), asio::detached);
  thread_ = std::thread([self = shared_from_this()] { self->packetLoop(); });
}

Task<void> TunInbound::acceptLoop(std::shared_ptr<TunInbound> self, Family* f, Acceptor* acceptor) {
  auto loop = acceptor->get_executor();
  while (!self->stopping_) {
    asio::error_code ec;
    asio::generic::stream_protocol::endpoint peer;
    Socket s = co_await acceptor->async_accept(loop, peer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // These cases mean the acceptor is done. After other errors, such as running out of
      // descriptors, the loop pauses for 100 ms so that it does not spin on a failure that lasts.
      if (self->stopping_ || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
      self->rt_->log.warning("tun inbound %q: accept: %s", self->cfg_.tag, ec.message());
      asio::steady_timer t(loop, std::chrono::milliseconds(100));
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    Destination remote = EndpointOf(peer);
    std::optional<Tuple> app;
    // The peer is the translated source, so its port is the key the table gave out. The tuple
    // found holds the app's own address and the destination it asked for.
    if (remote.ip && *remote.ip == f->natAddr) app = f->table->lookup(remote.port);
    if (!app) continue;  // not one of ours, or forgotten meanwhile: closed
    s.non_blocking(true, ec);
    int one = 1;
    ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto conn = std::make_shared<Connection>(self->rt_, loop, self->cfg_.tag, Destination{"", app->dst, app->dport, Network::Tcp});
    // The app's real source, not natAddr, so that the rest of the proxy sees who opened the
    // connection.
    conn->sourceIp = app->src;
    conn->sourcePort = app->sport;
    conn->setStream(std::make_unique<Socket>(std::move(s)));
    // The app's connection is up already (the kernel answered its SYN); a
    // destination that cannot be reached resets it.
    conn->allowEarlyReply();
    conn->onEstablished([](Connection& c, Err err) -> Task<void> {
      if (err && c.stream() && c.stream()->is_open()) {
        // With a linger time of zero, close sends a reset instead of an orderly end, so the app
        // sees a failed connection and not an empty answer.
        linger l{1, 0};
        ::setsockopt(c.stream()->native_handle(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
        asio::error_code ignored;
        c.stream()->close(ignored);
      }
      co_return;
    });
    asio::co_spawn(loop, self->rt_->route(std::move(conn)), asio::detached);
  }
}

// The device's only reader. It takes packets until none is waiting and only then polls, so a busy
// interface costs no extra call per packet. A read error ends the loop for good.
void TunInbound::packetLoop() {
  net::BlockSigpipeOnThisThread();
  // Room for a 64 KiB packet with the framing header before it.
  std::vector<uint8_t> buf(65536 + 64);
  auto lastSweep = Clock::now();
  while (!stopping_) {
    long n = dev_->read(buf);
    if (n < 0) {
      if (!stopping_) rt_->log.error("tun inbound %q: read: %s", cfg_.tag, std::strerror(int(-n)));
      break;
    }
    auto now = Clock::now();
    if (n == 0) {
      // Ends with a packet, with the wake-up written by close or shutdown, or after a second. The
      // timeout lets the sweep run while the interface is idle.
      pollfd fds[2] = {{dev_->fd(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
      ::poll(fds, 2, 1000);
    } else {
      handleFrame({buf.data(), size_t(n)});
    }
    if (now - lastSweep >= std::chrono::seconds(1)) {
      sweep(now);
      lastSweep = now;
    }
  }
}

void TunInbound::handleFrame(std::span<uint8_t> frame) {
  size_t h = dev_->headerSize();
  if (frame.size() <= h) return;
  bool partial = false;
  // With this flag the checksum field holds just the pseudo-header sum for the receiver to
  // complete, so Rewrite is told which kind it is changing.
  if (dev_->framing() == Framing::Vnet) partial = (VnetHeader::Read(frame.data()).flags & VnetHeader::kNeedsCsum) != 0;
  // A view into the same buffer: rewriting the packet changes the frame, which then goes back out
  // with the header it came with.
  std::span<uint8_t> pkt = frame.subspan(h);
  PacketView v;
  ParseStatus st = ParsePacket(pkt, v);
  if (st != ParseStatus::Ok) {
    // Fragments, ICMP and malformed packets have no flow to go to.
    return;
  }
  auto now = Clock::now();
  if (v.proto == kProtoTcp) {
    handleTcp(frame, pkt, v, partial, now);
  } else {
    handleUdp(pkt, v, now);
  }
}

void TunInbound::handleTcp(std::span<uint8_t> frame, std::span<uint8_t> pkt, PacketView& v, bool partial,
                           Clock::time_point now) {
  Family& f = family(v.v6);
  if (!f.on) {
    // A reset lets the app fail at once instead of waiting for a timeout.
    reset(v);
    return;
  }
  // The listener's own segments have to be picked out first; further down they would be taken for
  // an app's connection. Standing before the blocked_ test also lets them through while blocking
  // is on.
  if (v.src == f.gw && v.sport == f.port && v.dst == f.natAddr) {
    auto app = f.table->fromListener(v.dport, v.flags, now);
    if (!app) return;
    Rewrite(pkt, v, app->dst, app->dport, app->src, app->sport, partial);
    if (Err e = dev_->writeFrame(frame)) rt_->log.warning("tun inbound %q: %v", cfg_.tag, e);
    return;
  }
  if (blocked_.load(std::memory_order_relaxed)) {
    reset(v);
    return;
  }
  auto port = f.table->fromApp(Tuple{v.src, v.dst, v.sport, v.dport}, v.flags, now);
  if (!port) {
    reset(v);  // an unknown connection, or no room for a new one
    return;
  }
  Rewrite(pkt, v, f.natAddr, *port, f.gw, f.port, partial);
  if (Err e = dev_->writeFrame(frame)) rt_->log.warning("tun inbound %q: %v", cfg_.tag, e);
}

void TunInbound::reset(const PacketView& v) {
  uint8_t out[80];
  // An IPv6 header of 40 bytes and a TCP header of 20 fit into out; 0 means that no reset was
  // built.
  size_t n = BuildTcpReset(out, v);
  if (n > 0) (void)dev_->writePacket({out, n});
}

// Runs on the packet thread, finds or makes the flow under the lock, and leaves the queue itself
// to work posted to the flow's executor.
void TunInbound::handleUdp(std::span<uint8_t> pkt, const PacketView& v, Clock::time_point now) {
  if (blocked_.load(std::memory_order_relaxed)) return;
  if (!family(v.v6).on) return;
  size_t len = v.payloadLength();
  // The test and the later add are two steps, but only the packet thread adds. Other threads can
  // just lower the sum in between, so the limit holds.
  if (queued.load(std::memory_order_relaxed) + len > limits_.queuedBytes) return;
  auto d = std::make_unique<Datagram>();
  d->peer = Destination{"", v.dst, v.dport, Network::Udp};
  // Copied, because the loop reads the next frame into the same buffer.
  d->payload.assign(pkt.begin() + long(v.payload), pkt.begin() + long(v.length));
  Tuple t{v.src, v.dst, v.sport, v.dport};
  std::shared_ptr<UdpFlow> flow;
  bool fresh = false;
  {
    std::lock_guard lock(udpMu_);
    auto it = flows_.find(t);
    // A flow closed by its outbound can stay listed until its FlowSide is destroyed; it is
    // replaced here, not fed.
    if (it != flows_.end() && !it->second->closed.load()) {
      flow = it->second;
      flowLru_.splice(flowLru_.end(), flowLru_, flow->lru);
    } else {
      if (it != flows_.end()) closeFlowLocked(it->second);
      // At the limit, the flow whose app has been silent longest makes way. Replies do not refresh
      // this order.
      if (flows_.size() >= limits_.udpFlows && !flowLru_.empty()) closeFlowLocked(flows_.at(flowLru_.front()));
      flow = std::make_shared<UdpFlow>(rt_->pickLoop(), t);
      flow->lru = flowLru_.insert(flowLru_.end(), t);
      flows_[t] = flow;
      fresh = true;
    }
    flow->lastFromApp = now;
  }
  // Added before the post; otherwise the executor could subtract first and wrap the unsigned sum.
  queued.fetch_add(len);
  if (fresh) {
    auto conn = std::make_shared<Connection>(rt_, flow->executor, cfg_.tag, d->peer);
    conn->sourceIp = v.src;
    conn->sourcePort = v.sport;
    // A copy, since the datagram itself moves into the queue for the outbound.
    if (sniffUdp_) conn->firstDatagram = d->payload;
    conn->setPackets(std::make_unique<FlowSide>(flow, weak_from_this()));
    // The first datagram is queued before route starts, so it is already waiting when the outbound
    // first receives.
    asio::post(flow->executor, [self = shared_from_this(), flow, conn, d = std::move(d)]() mutable {
      size_t n = d->payload.size();
      if (!flow->queue.try_send(asio::error_code{}, std::move(d))) self->queued.fetch_sub(n);
      asio::co_spawn(flow->executor, self->rt_->route(std::move(conn)), asio::detached);
    });
    return;
  }
  asio::post(flow->executor, [self = shared_from_this(), flow, d = std::move(d)]() mutable {
    // Read before the move, when the payload is still there to be measured. A queue with
    // kFlowQueue datagrams waiting refuses this one; it is dropped and its bytes leave the sum.
    size_t n = d->payload.size();
    if (flow->closed.load() || !flow->queue.try_send(asio::error_code{}, std::move(d))) self->queued.fetch_sub(n);
  });
}

void TunInbound::reply(const UdpFlow& f, std::span<const uint8_t> payload) {
  // Replies can come from several loops at once, and a buffer per thread spares them a lock.
  thread_local std::vector<uint8_t> buf(65536 + 64);
  // The tuple is turned round: the answer goes from the app's destination back to its source.
  size_t n = BuildUdp(buf, f.tuple.dst, f.tuple.dport, f.tuple.src, f.tuple.sport, payload);
  if (n == 0) return;
  f.lastReply.store(NowMs(), std::memory_order_relaxed);
  if (Err e = dev_->writePacket({buf.data(), n})) rt_->log.debug("tun inbound %q: %v", cfg_.tag, e);
}

void TunInbound::closeFlowLocked(const std::shared_ptr<UdpFlow>& f) {
  if (f->listed) {
    flowLru_.erase(f->lru);
    flows_.erase(f->tuple);
    f->listed = false;
  }
  // The close is posted because the queue is used on that executor only.
  if (!f->closed.exchange(true)) asio::post(f->executor, [f] { f->queue.close(); });
}

void TunInbound::forget(const std::shared_ptr<UdpFlow>& f) {
  std::lock_guard lock(udpMu_);
  auto it = flows_.find(f->tuple);
  // The tuple alone is not enough: a newer flow may have taken it over, and the old flow's side
  // must not close that one.
  if (it != flows_.end() && it->second == f) closeFlowLocked(f);
}

void TunInbound::sweep(Clock::time_point now) {
  for (auto& f : fam_) f.table->sweep(now);
  int64_t nowMs = NowMs();
  std::lock_guard lock(udpMu_);
  for (auto it = flowLru_.begin(); it != flowLru_.end();) {
    // The iterator moves on before the entry it pointed to can be erased.
    auto flow = flows_.at(*it++);
    auto idle = flow->tuple.dport == 53 ? limits_.dnsIdle : limits_.udpIdle;
    // The list is ordered by lastFromApp, so the first flow younger than the shorter limit ends
    // the walk. If dnsIdle were 10 s and udpIdle 60 s, a plain flow silent for 20 s would stay
    // without ending it, since a DNS flow that is due may stand behind it.
    if (now - flow->lastFromApp < std::min(limits_.dnsIdle, limits_.udpIdle)) break;
    // Both directions must be quiet, so a flow that only receives stays open.
    bool quiet = now - flow->lastFromApp >= idle &&
                 nowMs - flow->lastReply.load(std::memory_order_relaxed) >=
                     std::chrono::duration_cast<std::chrono::milliseconds>(idle).count();
    if (quiet) closeFlowLocked(flow);
  }
}

// Stops the intake: the packet thread ends first, then the routes go and the listeners close. The
// device and the flow table stay until shutdown. A second call returns at once.
void TunInbound::close() {
  if (stopping_.exchange(true)) return;
  if (wake_[1] >= 0) {
    uint64_t one = 1;
    (void)!::write(wake_[1], &one, wake_[1] == wake_[0] ? sizeof one : 1);
  }
  if (thread_.joinable()) thread_.join();
  if (routing_) {
    if (Err e = routing_->teardown()) rt_->log.warning("tun inbound %q: %v", cfg_.tag, e);
  }
  for (auto& f : fam_)
    for (auto& a : f.acceptors)
      asio::post(a->get_executor(), [self = shared_from_this(), acc = a.get()] {
        asio::error_code ec;
        acc->close(ec);
      });
}

// Works after close or without it: once close has joined the thread, it is no longer joinable and
// the wake-up is skipped. The join must come before dev_ is freed, because the thread reads
// through it.
void TunInbound::shutdown() {
  stopping_ = true;
  if (thread_.joinable()) {
    uint64_t one = 1;
    if (wake_[1] >= 0) (void)!::write(wake_[1], &one, wake_[1] == wake_[0] ? sizeof one : 1);
    thread_.join();
  }
  for (auto& f : fam_) f.acceptors.clear();
  routing_.reset();
  {
    std::lock_guard lock(udpMu_);
    // Flows can outlive the table, and none may go on claiming an lru iterator that the clear
    // below makes invalid.
    for (auto& [t, f] : flows_) f->listed = false;
    flows_.clear();
    flowLru_.clear();
  }
  dev_.reset();  // closing the descriptor removes the interface we created
  if (wake_[0] >= 0) ::close(wake_[0]);
  if (wake_[1] >= 0 && wake_[1] != wake_[0]) ::close(wake_[1]);
  wake_[0] = wake_[1] = -1;
}

}  // namespace

Result<std::unique_ptr<Inbound>> MakeTunInbound(const InboundConfig& cfg, std::shared_ptr<Runtime> rt,
                                                DeviceSource source, TunLimits limits) {
  // Gives the caller sole ownership of a handle, while the inbound behind it is shared with its
  // thread and coroutines.
  struct Handle : Inbound {
    std::shared_ptr<TunInbound> in;
    Err listen() override { return in->listen(); }
    void serve() override { in->serve(); }
    void shutdown() override { in->shutdown(); }
    // There is no port for clients to connect to; the listeners serve translated connections only.
    uint16_t port() const override { return 0; }
    void close() override { in->close(); }
    void setBlocked(bool b) override { in->setBlocked(b); }
  };
  auto h = std::make_unique<Handle>();
  h->in = std::make_shared<TunInbound>(cfg, std::move(rt), std::move(source), limits);
  return std::unique_ptr<Inbound>(std::move(h));
}

}  // namespace velkin::proxy::tun
