// The user-space candidate for the TUN inbound's TCP, measured against the
// kernel-terminated one: Debian's liblwip 2.1.3 (its own lwipopts: 1460-byte
// segments, a 64 KiB window) behind a TUN interface, relaying each accepted
// connection to a socket bound to the physical interface. A benchmark
// prototype, not part of the product: one destination (the lwIP interface
// takes its address, so lwIP accepts what the device sends there), blocking
// writes from the stack's thread as back-pressure.
//
//   lwip_stack TUN_NAME PHYSICAL_IF DEST_IP
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

extern "C" {
#include "lwip/init.h"
#include "lwip/ip4_addr.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/tcp.h"
#include "lwip/tcpip.h"
}

#include "base/error.h"
#include "proxy/tun/routing.h"

namespace {

int tunFd = -1;
std::string physical;
ip4_addr_t destination;

err_t Output(struct netif*, struct pbuf* p, const ip4_addr_t*) {
  static thread_local std::vector<uint8_t> buf(65536);
  uint16_t n = pbuf_copy_partial(p, buf.data(), p->tot_len, 0);
  (void)!write(tunFd, buf.data(), n);
  return ERR_OK;
}

err_t NetifInit(struct netif* n) {
  n->name[0] = 't';
  n->name[1] = 'n';
  n->mtu = 1500;
  n->output = Output;
  n->flags = NETIF_FLAG_UP | NETIF_FLAG_LINK_UP;
  return ERR_OK;
}

// One relayed connection: lwIP's side and the socket to the destination.
struct Relay {
  struct tcp_pcb* pcb = nullptr;
  int sock = -1;
  std::mutex mu;
  std::condition_variable room;  // the stack acknowledged data: send buffer space
  std::atomic<bool> closed{false};
};

// lwIP freed the pcb (a reset, an abort): the relay must not touch it again.
void Failed(void* arg, err_t) {
  auto* r = static_cast<Relay*>(arg);
  r->pcb = nullptr;
  shutdown(r->sock, SHUT_RDWR);
  r->room.notify_all();
}

err_t Sent(void* arg, struct tcp_pcb*, u16_t) {
  auto* r = static_cast<Relay*>(arg);
  r->room.notify_all();
  return ERR_OK;
}

err_t Received(void* arg, struct tcp_pcb* pcb, struct pbuf* p, err_t) {
  auto* r = static_cast<Relay*>(arg);
  if (!r) {
    if (p) pbuf_free(p);
    return ERR_OK;
  }
  if (!p) {
    shutdown(r->sock, SHUT_WR);
    return ERR_OK;
  }
  for (struct pbuf* q = p; q; q = q->next) {
    const char* d = static_cast<const char*>(q->payload);
    size_t left = q->len;
    while (left > 0) {
      ssize_t n = send(r->sock, d, left, MSG_NOSIGNAL);
      if (n <= 0) break;
      d += n;
      left -= size_t(n);
    }
  }
  tcp_recved(pcb, p->tot_len);
  pbuf_free(p);
  return ERR_OK;
}

// Destination to the device: read the socket, write into lwIP as room allows.
void Downlink(Relay* r) {
  std::vector<char> buf(65536);
  for (;;) {
    ssize_t n = recv(r->sock, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    size_t off = 0;
    while (off < size_t(n)) {
      LOCK_TCPIP_CORE();
      if (!r->pcb) {
        UNLOCK_TCPIP_CORE();
        return;
      }
      size_t room = tcp_sndbuf(r->pcb);
      size_t take = std::min(room, size_t(n) - off);
      if (take > 0) {
        tcp_write(r->pcb, buf.data() + off, u16_t(take), TCP_WRITE_FLAG_COPY);
        tcp_output(r->pcb);
        off += take;
      }
      UNLOCK_TCPIP_CORE();
      if (take == 0) {
        std::unique_lock lock(r->mu);
        r->room.wait_for(lock, std::chrono::milliseconds(1));
      }
    }
  }
  LOCK_TCPIP_CORE();
  if (r->pcb) {
    tcp_arg(r->pcb, nullptr);
    tcp_recv(r->pcb, nullptr);
    tcp_sent(r->pcb, nullptr);
    tcp_err(r->pcb, nullptr);
    tcp_close(r->pcb);
    r->pcb = nullptr;
  }
  UNLOCK_TCPIP_CORE();
  close(r->sock);  // the relay itself is left: a benchmark connection or two per run
}

err_t Accepted(void*, struct tcp_pcb* pcb, err_t err) {
  if (err != ERR_OK || !pcb) return ERR_VAL;
  auto* r = new Relay;
  r->pcb = pcb;
  r->sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  setsockopt(r->sock, SOL_SOCKET, SO_BINDTODEVICE, physical.c_str(), socklen_t(physical.size()));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = destination.addr;
  to.sin_port = htons(pcb->local_port);
  if (connect(r->sock, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    tcp_abort(pcb);
    return ERR_ABRT;
  }
  tcp_arg(pcb, r);
  tcp_recv(pcb, Received);
  tcp_sent(pcb, Sent);
  tcp_err(pcb, Failed);
  std::thread(Downlink, r).detach();
  return ERR_OK;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s TUN_NAME PHYSICAL_IF DEST_IP\n", argv[0]);
    return 2;
  }
  physical = argv[2];
  ip4addr_aton(argv[3], &destination);
  tunFd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, argv[1], IFNAMSIZ - 1);
  if (tunFd < 0 || ioctl(tunFd, TUNSETIFF, &ifr) != 0) {
    std::perror("tun");
    return 1;
  }
  namespace tun = velkin::proxy::tun;
  velkin::proxy::Prefix own{*velkin::proxy::IpAddr::Parse("172.19.0.1"), 30};
  if (auto e = tun::ConfigureInterface(argv[1], 1500, {own})) {
    std::fprintf(stderr, "%s\n", velkin::base::Text(e).c_str());
    return 1;
  }
  auto routing = tun::Routing::Setup({argv[1], {*velkin::proxy::Prefix::Parse("0.0.0.0/0")}, physical});
  if (!routing) {
    std::fprintf(stderr, "%s\n", velkin::base::Text(routing.error()).c_str());
    return 1;
  }
  tcpip_init(nullptr, nullptr);
  static struct netif netif;
  ip4_addr_t mask, gw;
  ip4addr_aton("255.255.255.255", &mask);
  ip4addr_aton("0.0.0.0", &gw);
  LOCK_TCPIP_CORE();
  netif_add(&netif, &destination, &mask, &gw, nullptr, NetifInit, tcpip_input);
  netif_set_default(&netif);
  netif_set_up(&netif);
  netif_set_link_up(&netif);
  struct tcp_pcb* l = tcp_new();
  tcp_bind(l, IP_ANY_TYPE, 0);
  UNLOCK_TCPIP_CORE();
  (void)l;
  // One listener per port would be needed; the benchmark's port comes in the
  // first SYN, so listen on it when it does (lwIP has no wildcard port).
  std::vector<uint8_t> buf(65536);
  std::vector<uint16_t> listening;
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    ssize_t n = read(tunFd, buf.data(), buf.size());
    if (n <= 0) break;
    if (n >= 40 && (buf[0] >> 4) == 4 && buf[9] == 6) {
      size_t ihl = size_t(buf[0] & 15) * 4;
      uint16_t dport = uint16_t(buf[ihl + 2] << 8 | buf[ihl + 3]);
      if ((buf[ihl + 13] & 0x12) == 0x02 && std::find(listening.begin(), listening.end(), dport) == listening.end()) {
        LOCK_TCPIP_CORE();
        struct tcp_pcb* p = tcp_new();
        tcp_bind(p, IP_ANY_TYPE, dport);
        p = tcp_listen(p);
        tcp_accept(p, Accepted);
        UNLOCK_TCPIP_CORE();
        listening.push_back(dport);
      }
    }
    struct pbuf* p = pbuf_alloc(PBUF_RAW, u16_t(n), PBUF_RAM);
    if (!p) continue;
    pbuf_take(p, buf.data(), u16_t(n));
    err_t e = netif.input(p, &netif);
    if (e != ERR_OK) {
      std::fprintf(stderr, "input: %d\n", e);
      pbuf_free(p);
    }
  }
  return 0;
}
