#include "testing/testkit/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <sstream>
#include <thread>

namespace velkin::testkit {

namespace {

constexpr const char* kPrefix = "vkt";
constexpr const char* kCounterFile = "/tmp/velkin-netns.counter";

std::atomic<int> nextNs{0};
std::atomic<int> nextIf{0};

std::string Join(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) s += (s.empty() ? "" : " ") + a;
  return s;
}

// Removes namespaces that an earlier test process of ours left behind when it died.
void RemoveOrphans() {
  ShellResult list = RunShell("ip netns list 2>/dev/null");
  std::istringstream in(list.out);
  std::string line;
  while (std::getline(in, line)) {
    std::string name = line.substr(0, line.find(' '));
    if (name.rfind(kPrefix, 0) != 0) continue;
    size_t dash = name.find('-');
    if (dash == std::string::npos) continue;
    pid_t owner = static_cast<pid_t>(std::atol(name.substr(3, dash - 3).c_str()));
    if (owner <= 0 || owner == getpid()) continue;
    if (kill(owner, 0) == 0 || errno != ESRCH) continue;
    (void)RunCommand({"ip", "netns", "del", name});
  }
}

// The next /24 of 10.201.0.0 onwards that this machine's namespace does not use.
std::string NextSubnet() {
  int fd = open(kCounterFile, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return {};
  flock(fd, LOCK_EX);
  char buf[32] = {};
  ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
  long counter = n > 0 ? std::atol(buf) : 0;
  std::string used = RunShell("ip -4 -o addr show 2>/dev/null").out;
  std::string subnet;
  for (int tries = 0; tries < 12700 && subnet.empty(); tries++, counter++) {
    long k = counter % 12700;  // 50 second octets of 254 subnets each
    std::string base = "10." + std::to_string(201 + k / 254) + "." + std::to_string(k % 254 + 1) + ".";
    if (used.find(" " + base) == std::string::npos) subnet = base;
  }
  std::string next = std::to_string(counter);
  (void)ftruncate(fd, 0);
  (void)pwrite(fd, next.data(), next.size(), 0);
  flock(fd, LOCK_UN);
  close(fd);
  return subnet;
}

std::string UniqueIf() { return "vk" + std::to_string(getpid() % 100000) + "x" + std::to_string(nextIf++); }

}  // namespace

std::unique_ptr<NetNs> NetNs::Create(std::string* why) {
  auto fail = [&](const std::string& reason) -> std::unique_ptr<NetNs> {
    if (why) *why = reason;
    return nullptr;
  };
  if (!IsRoot()) return fail("network namespaces need root");
  if (!HaveProgram("ip")) return fail("the ip tool (iproute2) is missing");
  RemoveOrphans();
  std::string name = std::string(kPrefix) + std::to_string(getpid()) + "-" + std::to_string(nextNs++);
  if (RunCommand({"ip", "netns", "add", name}) != 0) return fail("ip netns add " + name + " failed");
  std::unique_ptr<NetNs> ns(new NetNs(name));
  if (!Ip(ns.get(), {"link", "set", "lo", "up"})) return fail("loopback of " + name + " did not come up");
  return ns;
}

NetNs::~NetNs() {
  // The kernel would remove the veth pairs with the namespace, but only later, on a
  // work queue; removing them first means that their other ends are gone on return.
  ShellResult links = RunShell("ip -n " + name_ + " -o link show type veth 2>/dev/null");
  std::istringstream in(links.out);
  std::string line;
  while (std::getline(in, line)) {
    size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    std::string dev = line.substr(colon + 2);
    dev = dev.substr(0, dev.find_first_of("@:"));
    (void)RunCommand({"ip", "-n", name_, "link", "del", dev});
  }
  (void)RunCommand({"ip", "netns", "del", name_});
}

std::vector<std::string> NetNs::Exec(const std::vector<std::string>& argv) const {
  std::vector<std::string> out = {"ip", "netns", "exec", name_};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

int NetNs::Run(const std::vector<std::string>& argv, const std::string& logFile) const {
  return RunCommand(Exec(argv), logFile);
}

ShellResult NetNs::Shell(const std::string& command) const {
  std::string quoted;
  for (char c : command) {
    if (c == '\'') quoted += "'\\''";
    else quoted += c;
  }
  return RunShell("ip netns exec " + name_ + " bash -c '" + quoted + "'");
}

bool NetNs::RunInside(const std::function<void()>& fn) const {
  bool joined = false;
  std::thread t([&] {
    int fd = open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    joined = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    if (joined) fn();
  });
  t.join();
  return joined;
}

bool Ip(const NetNs* ns, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ip"};
  if (ns) {
    argv.push_back("-n");
    argv.push_back(ns->name());
  }
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCommand(argv) == 0;
}

Link Connect(const NetNs* a, const NetNs* b, std::string ifA, std::string ifB, bool defaultRoute) {
  Link l;
  l.aIf = ifA.empty() ? UniqueIf() : std::move(ifA);
  l.bIf = ifB.empty() ? UniqueIf() : std::move(ifB);
  std::string base = NextSubnet();
  if (base.empty()) {
    l.error = "no free subnet";
    return l;
  }
  l.a = base + "1";
  l.b = base + "2";
  l.subnet = base + "0/24";
  // Both ends are made in a's namespace under temporary names, then b's end moves.
  std::string tmp = UniqueIf();
  std::vector<std::string> add = {"link", "add", l.aIf, "type", "veth", "peer", "name", tmp};
  if (!Ip(a, add)) {
    l.error = "ip " + Join(add) + " failed";
    return l;
  }
  // A pid names the namespace that process is in: this test's own, when b is null.
  std::vector<std::string> move = {"link", "set", tmp, "netns", b ? b->name() : std::to_string(getpid())};
  bool ok = Ip(a, move) && Ip(b, {"link", "set", tmp, "name", l.bIf}) &&
            Ip(a, {"addr", "add", l.a + "/24", "dev", l.aIf}) && Ip(b, {"addr", "add", l.b + "/24", "dev", l.bIf}) &&
            Ip(a, {"link", "set", l.aIf, "up"}) && Ip(b, {"link", "set", l.bIf, "up"});
  if (ok && defaultRoute && b) ok = Ip(b, {"route", "replace", "default", "via", l.a});
  if (!ok) {
    (void)Ip(a, {"link", "del", l.aIf});
    l.error = "setting up the veth pair " + l.aIf + "/" + l.bIf + " failed";
    return l;
  }
  l.ok = true;
  return l;
}

}  // namespace velkin::testkit
