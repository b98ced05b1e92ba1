// A small client for netbind_netns_test, run inside a network namespace:
//   netbind_probe physical                 prints PhysicalInterface()
//   netbind_probe tcp IFACE HOST:PORT      dials through Options{IFACE}.Dialer() and
//                                          prints what the server sends
//   netbind_probe udp IFACE HOST:PORT      sends one datagram from ListenUDP() and
//                                          prints the answer
// IFACE "-" means no binding. Failures print "error: ..." and exit 1.
#include <cstdio>
#include <string>

#include "base/format.h"
#include "engine/netbind/netbind.h"
#include "net/hostport.h"
#include "net/resolve.h"
#include "net/run.h"

using namespace velkin;

namespace {

net::Task<base::Result<std::string>> tcp(netbind::Options opts, std::string target) {
  auto s = co_await opts.Dialer().DialTCP(net::Background(), "tcp", target);
  if (!s) co_return s.error();
  std::string got;
  char buf[256];
  for (int i = 0; i < 64; ++i) {
    auto n = co_await (*s)->ReadSome(asio::buffer(buf));
    if (!n) co_return n.error();
    if (*n == 0) break;
    got.append(buf, *n);
  }
  co_return got;
}

net::Task<base::Result<std::string>> udp(netbind::Options opts, std::string target) {
  auto hp = net::SplitHostPort(target);
  if (!hp) co_return hp.error();
  auto sock = opts.ListenUDP();
  if (!sock) co_return sock.error();
  auto to = asio::ip::udp::endpoint(asio::ip::make_address(hp->host), hp->port);
  // ListenUDP gives a dual-stack socket: an IPv4 peer is reached by its mapped address.
  if (to.address().is_v4()) {
    to = asio::ip::udp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, to.address().to_v4()), to.port());
  }
  if (auto n = co_await (*sock)->SendTo(asio::buffer(std::string_view("ping")), to); !n) co_return n.error();
  char buf[256];
  auto d = co_await (*sock)->ReceiveFrom(asio::buffer(buf));
  if (!d) co_return d.error();
  co_return std::string(buf, d->size);
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "physical") {
    std::printf("%s\n", netbind::PhysicalInterface().c_str());
    return 0;
  }
  if ((mode != "tcp" && mode != "udp") || argc != 4) {
    std::fprintf(stderr, "usage: netbind_probe physical | tcp|udp IFACE HOST:PORT\n");
    return 2;
  }
  netbind::Options opts{.Interface = std::string(argv[2]) == "-" ? "" : argv[2]};
  auto ctx = net::WithTimeout(net::Background(), std::chrono::seconds(10));
  auto r = mode == "tcp" ? net::RunSync(ctx, tcp(opts, argv[3])) : net::RunSync(ctx, udp(opts, argv[3]));
  if (!r) {
    std::printf("error: %s\n", base::Text(r.error()).c_str());
    return 1;
  }
  std::printf("%s\n", r->c_str());
  return 0;
}
