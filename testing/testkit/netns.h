// Network namespaces of a test's own: hosts that are not on loopback, for tests
// that need real addresses (servers a subscription may name, a device behind a
// TUN interface, a link whose UDP a firewall drops).
//
//   auto net = testkit::NetNs::Create(&why);     // null (and why) when not root
//   testkit::Link l = testkit::Connect(nullptr, net.get());  // this namespace <-> net
//   testkit::Child server(net->Exec({"hy2server", "-listen", l.b + ":8443"}));
//   // connect to l.b:8443 from the test
//
// Names are unique to the process (namespaces "vkt<pid>-<n>", interfaces
// "vk<n>" with a per-process counter), so tests of several processes can run at
// once. Each link gets its own /24 from 10.201.0.0/16 upwards, drawn from a
// machine-wide counter under a lock. Namespaces (and the veth ends in them) are
// removed by the destructor; namespaces of processes that no longer exist are
// removed by the next Create.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testing/testkit/process.h"

namespace velkin::testkit {

class NetNs {
 public:
  // A new namespace with its loopback up. Null when that is impossible here
  // (not root, no `ip`); `why` then says so (for GTEST_SKIP).
  static std::unique_ptr<NetNs> Create(std::string* why);
  ~NetNs();
  NetNs(const NetNs&) = delete;
  NetNs& operator=(const NetNs&) = delete;

  const std::string& name() const { return name_; }
  // The argument vector that runs `argv` inside the namespace.
  std::vector<std::string> Exec(const std::vector<std::string>& argv) const;
  // Runs a program inside to its end; its exit status (RunCommand).
  int Run(const std::vector<std::string>& argv, const std::string& logFile = {}) const;
  // Runs a bash line inside; its status and standard output.
  ShellResult Shell(const std::string& command) const;
  // Runs `fn` on a thread that has joined the namespace (sockets made there stay
  // in it); false when joining failed.
  bool RunInside(const std::function<void()>& fn) const;

 private:
  explicit NetNs(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

// A veth pair between `a` and `b` (null: the test's own namespace), both ends up.
struct Link {
  std::string a, b;          // the addresses of the two ends (a = .1, b = .2 of the /24)
  std::string aIf, bIf;      // the interface names
  std::string subnet;        // "10.201.7.0/24"
  bool ok = false;
  std::string error;         // why it failed, when !ok
};
// `ifA`/`ifB` name the ends (unique names when empty; at most 15 characters).
// With `defaultRoute` (and b not null), b's namespace routes everything through a's end.
Link Connect(const NetNs* a, const NetNs* b, std::string ifA = {}, std::string ifB = {},
             bool defaultRoute = true);

// Runs `ip ARGS` in `ns` (null: this namespace); true on success.
bool Ip(const NetNs* ns, const std::vector<std::string>& args);

}  // namespace velkin::testkit
