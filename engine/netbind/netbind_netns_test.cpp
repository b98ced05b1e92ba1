// Interface binding on real links: network namespaces with veth pairs, and the
// netbind_probe client run inside them with "ip netns exec".
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/process.h"

namespace velkin::netbind {
namespace {

using Args = std::vector<std::string>;

base::ProcessResult run(const Args& argv) {
  auto r = base::RunProcess({.argv = argv, .timeout = std::chrono::seconds(20), .mergeStderr = true});
  EXPECT_TRUE(r.ok()) << base::Text(r.error());
  return r.ok() ? *r : base::ProcessResult{};
}

bool have(const char* path) { return access(path, X_OK) == 0; }

// Namespaces named after this process, deleted (with their links) on every path.
class Namespaces {
 public:
  explicit Namespaces(std::vector<std::string> names) : names_(std::move(names)) {}
  ~Namespaces() {
    for (const auto& n : names_) (void)base::RunProcess({.argv = {"/usr/sbin/ip", "netns", "del", n}});
  }
  // Runs "ip -n NS ..." and reports a failure.
  bool ip(const std::string& ns, Args args) {
    Args argv = {"/usr/sbin/ip", "-n", ns};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run(argv);
    EXPECT_TRUE(r.success()) << base::Sprintf("%v: %s", argv.back(), r.out);
    return r.success();
  }

 private:
  std::vector<std::string> names_;
};

// A socket opened inside the namespace: a thread enters it just for the socket()
// call, and the socket stays in that namespace for its whole life.
int socketIn(const std::string& ns, int type) {
  int fd = -1;
  std::thread([&] {
    int nsfd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0) return;
    if (setns(nsfd, CLONE_NEWNET) == 0) fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    close(nsfd);
  }).join();
  return fd;
}

int bindLoopback(int fd, const char* ip) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &a.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

std::string ipOf(const sockaddr_in& a) {
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  return buf;
}

class NetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    if (!have("/usr/sbin/ip")) GTEST_SKIP() << "iproute2 is not installed";
  }
  std::string name(const char* role) { return base::Sprintf("vknb%d%s", getpid(), role); }
};

// Client namespace C has two links: en0 (10.77.1.2, the default route) and en1
// (10.77.2.2, a second default route with a worse metric). Both lead to server
// namespace S, which owns 10.77.9.9. The server reports the source address it sees.
TEST_F(NetnsTest, BoundSocketsLeaveThroughTheNamedInterface) {
  std::string c = name("c"), s = name("s");
  Namespaces ns({c, s});
  ASSERT_TRUE(run({"/usr/sbin/ip", "netns", "add", c}).success());
  ASSERT_TRUE(run({"/usr/sbin/ip", "netns", "add", s}).success());
  ASSERT_TRUE(ns.ip(c, {"link", "add", "en0", "type", "veth", "peer", "name", "pa", "netns", s}));
  ASSERT_TRUE(ns.ip(c, {"link", "add", "en1", "type", "veth", "peer", "name", "pb", "netns", s}));
  ASSERT_TRUE(ns.ip(c, {"addr", "add", "10.77.1.2/24", "dev", "en0"}));
  ASSERT_TRUE(ns.ip(c, {"addr", "add", "10.77.2.2/24", "dev", "en1"}));
  ASSERT_TRUE(ns.ip(s, {"addr", "add", "10.77.1.1/24", "dev", "pa"}));
  ASSERT_TRUE(ns.ip(s, {"addr", "add", "10.77.2.1/24", "dev", "pb"}));
  ASSERT_TRUE(ns.ip(s, {"addr", "add", "10.77.9.9/32", "dev", "lo"}));
  for (const char* l : {"lo", "en0", "en1"}) ASSERT_TRUE(ns.ip(c, {"link", "set", l, "up"}));
  for (const char* l : {"lo", "pa", "pb"}) ASSERT_TRUE(ns.ip(s, {"link", "set", l, "up"}));
  ASSERT_TRUE(ns.ip(c, {"route", "add", "default", "via", "10.77.1.1", "dev", "en0", "metric", "100"}));
  ASSERT_TRUE(ns.ip(c, {"route", "add", "default", "via", "10.77.2.1", "dev", "en1", "metric", "200"}));

  int tcp = socketIn(s, SOCK_STREAM);
  int udp = socketIn(s, SOCK_DGRAM);
  ASSERT_GE(tcp, 0);
  ASSERT_GE(udp, 0);
  int one = 1;
  setsockopt(tcp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int tcpPort = bindLoopback(tcp, "10.77.9.9");
  int udpPort = bindLoopback(udp, "10.77.9.9");
  ASSERT_GT(tcpPort, 0);
  ASSERT_GT(udpPort, 0);
  ASSERT_EQ(listen(tcp, 8), 0);

  // The server answers every TCP connection and datagram with the source address
  // it came from, until the test ends (bounded by a deadline of its own).
  std::atomic<bool> stop{false};
  std::thread server([&] {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!stop && std::chrono::steady_clock::now() < until) {
      pollfd p[2] = {{tcp, POLLIN, 0}, {udp, POLLIN, 0}};
      if (poll(p, 2, 100) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      if (p[0].revents) {
        int conn = accept(tcp, reinterpret_cast<sockaddr*>(&from), &len);
        if (conn >= 0) {
          std::string who = ipOf(from);
          (void)!write(conn, who.data(), who.size());
          close(conn);
        }
      }
      if (p[1].revents) {
        char buf[64];
        len = sizeof from;
        if (recvfrom(udp, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len) >= 0) {
          std::string who = ipOf(from);
          sendto(udp, who.data(), who.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
      }
    }
  });

  auto probe = [&](const char* mode, const char* iface, int port) {
    auto r = run({"/usr/sbin/ip", "netns", "exec", c, NETBIND_PROBE, mode, iface,
                  base::Sprintf("10.77.9.9:%d", port)});
    return r.out;
  };
  EXPECT_EQ(probe("tcp", "-", tcpPort), "10.77.1.2\n") << "unbound sockets follow the default route";
  EXPECT_EQ(probe("tcp", "en1", tcpPort), "10.77.2.2\n");
  EXPECT_EQ(probe("tcp", "en0", tcpPort), "10.77.1.2\n");
  EXPECT_EQ(probe("udp", "en1", udpPort), "10.77.2.2\n");
  EXPECT_EQ(probe("udp", "-", udpPort), "10.77.1.2\n");
  EXPECT_EQ(probe("tcp", "en9", tcpPort), "error: dial tcp 10.77.9.9:" + std::to_string(tcpPort) +
                                             ": socket hook: netbind: no such network interface \"en9\"\n")
      << "the exact text may change with net's dial messages; the cause must be the lookup";
  auto phys = run({"/usr/sbin/ip", "netns", "exec", c, NETBIND_PROBE, "physical"});
  EXPECT_EQ(phys.out, "en0\n");

  stop = true;
  server.join();
  close(tcp);
  close(udp);
}

// Namespace T routes by default into a tun device. The walk skips, in this order:
// lo, the tun itself, en2 (only link-local IPv4 and IPv6), en3 (down), docker0
// (virtual name), and picks en4.
TEST_F(NetnsTest, PhysicalInterfaceSkipsATunDefaultRoute) {
  std::string t = name("t");
  Namespaces ns({t});
  ASSERT_TRUE(run({"/usr/sbin/ip", "netns", "add", t}).success());
  ASSERT_TRUE(ns.ip(t, {"tuntap", "add", "dev", "tun7", "mode", "tun"}));
  ASSERT_TRUE(ns.ip(t, {"addr", "add", "10.66.0.1/24", "dev", "tun7"}));
  ASSERT_TRUE(ns.ip(t, {"link", "set", "tun7", "up"}));
  ASSERT_TRUE(ns.ip(t, {"route", "add", "default", "dev", "tun7"}));
  ASSERT_TRUE(ns.ip(t, {"link", "add", "en2", "type", "veth", "peer", "name", "x2"}));
  ASSERT_TRUE(ns.ip(t, {"link", "add", "en3", "type", "veth", "peer", "name", "x3"}));
  ASSERT_TRUE(ns.ip(t, {"link", "add", "docker0", "type", "veth", "peer", "name", "x4"}));
  ASSERT_TRUE(ns.ip(t, {"link", "add", "en4", "type", "veth", "peer", "name", "x5"}));
  ASSERT_TRUE(ns.ip(t, {"addr", "add", "169.254.3.3/16", "dev", "en2"}));
  ASSERT_TRUE(ns.ip(t, {"addr", "add", "2001:db8::3/64", "dev", "en2", "nodad"}));
  ASSERT_TRUE(ns.ip(t, {"addr", "add", "192.168.33.3/24", "dev", "en3"}));
  ASSERT_TRUE(ns.ip(t, {"addr", "add", "172.17.0.1/16", "dev", "docker0"}));
  ASSERT_TRUE(ns.ip(t, {"addr", "add", "192.168.44.4/24", "dev", "en4"}));
  for (const char* l : {"lo", "en2", "x2", "docker0", "x4", "en4", "x5"}) ASSERT_TRUE(ns.ip(t, {"link", "set", l, "up"}));

  auto r = run({"/usr/sbin/ip", "netns", "exec", t, NETBIND_PROBE, "physical"});
  EXPECT_EQ(r.out, "en4\n");
}

}  // namespace
}  // namespace velkin::netbind
