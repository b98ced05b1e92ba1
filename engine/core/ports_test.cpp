// pickPorts with the exact ports of its rules, in a network namespace of the
// test's own, where nothing else on this machine holds a port.
#include "engine/core/ports.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "testing/testkit/netns.h"

namespace velkin::core {
namespace {

using base::Text;

// A listener on host:port until the object goes; false when it could not bind.
class Holder {
 public:
  Holder(const char* host, int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host, &sa.sin_addr);
    // Listening matters as well as binding, since pickPorts must meet a port that is really in
    // use.
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd_, 1) == 0;
  }
  // Closing frees the port, so destroying a Holder is how a test gives it back.
  ~Holder() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  // Owned by this object. The tests keep each Holder behind a unique_ptr, because a copy would
  // share the descriptor and close it when the first of the two is destroyed.
  int fd_ = -1;
  bool ok_ = false;
};

// One situation and its outcome: the ports in taken are held while pickPorts runs, and a nonzero
// socks means success is expected.
struct Case {
  const char* name;
  int localPort;
  bool shareLan;
  std::vector<std::pair<const char*, int>> taken;
  int socks, http;  // 0: the error below
  const char* error;
};

TEST(PickPorts, Rules) {
  std::string why;
  auto ns = testkit::NetNs::Create(&why);
  // Without a namespace the fixed port numbers could clash with other programs, so the test is
  // skipped rather than failed.
  if (!ns) GTEST_SKIP() << why;
  // The automatic cases show that one taken port rules out its whole pair: with 17890 and 17893
  // held, the first two pairs are both lost and 17894 is the answer.
  const Case cases[] = {
      {"a free pair at the local port", 8000, false, {}, 8000, 8001, ""},
      {"the next port taken", 8000, false, {{"127.0.0.1", 8001}}, 0, 0, "ports 8000/8001 are in use"},
      {"the port itself taken", 8000, false, {{"127.0.0.1", 8000}}, 0, 0, "ports 8000/8001 are in use"},
      {"taken on all addresses counts for loopback", 8000, false, {{"0.0.0.0", 8001}}, 0, 0,
       "ports 8000/8001 are in use"},
      {"LAN sharing tests all addresses", 8000, true, {{"127.0.0.1", 8000}}, 0, 0, "ports 8000/8001 are in use"},
      {"automatic: the first pair", 0, false, {}, 17890, 17891, ""},
      {"automatic: odd port taken, next pair", 0, false, {{"127.0.0.1", 17891}}, 17892, 17893, ""},
      {"automatic: even port taken, next pair", -1, false, {{"127.0.0.1", 17890}, {"127.0.0.1", 17893}}, 17894,
       17895, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ns->RunInside([&] {
      // Local to the lambda, so the listeners close before the next case, which may expect the
      // same ports to be free.
      std::vector<std::unique_ptr<Holder>> held;
      for (const auto& [host, port] : c.taken) {
        held.push_back(std::make_unique<Holder>(host, port));
        // Without this check, a listener that failed to open would make a wrong result look like
        // an error in pickPorts.
        ASSERT_TRUE(held.back()->ok()) << host << ":" << port;
      }
      auto r = pickPorts(c.localPort, c.shareLan);
      if (c.socks) {
        ASSERT_TRUE(r) << Text(r.error());
        EXPECT_EQ(r->first, c.socks);
        EXPECT_EQ(r->second, c.http);
        // The test listeners were closed at once.
        EXPECT_TRUE(portFree("127.0.0.1", c.socks));
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(Text(r.error()), c.error);
      }
    }));
  }
}

TEST(PickPorts, NoFreeAutomaticPair) {
  std::string why;
  auto ns = testkit::NetNs::Create(&why);
  if (!ns) GTEST_SKIP() << why;
  ASSERT_TRUE(ns->RunInside([&] {
    std::vector<std::unique_ptr<Holder>> held;
    // Holding only the odd ports, 17891 to 17989, is enough to spoil all 50 pairs and also shows
    // that the second port of each is tested.
    for (int p = kAutoPortFirst + 1; p < kAutoPortFirst + 2 * kAutoPortPairs; p += 2) {
      held.push_back(std::make_unique<Holder>("127.0.0.1", p));
    }
    auto r = pickPorts(0, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(Text(r.error()), "no free local port");
    held.pop_back();  // the last pair, (17988, 17989), comes free
    r = pickPorts(0, false);
    ASSERT_TRUE(r) << Text(r.error());
    // Reaching this pair proves that the search goes on to the very last one.
    EXPECT_EQ(r->first, 17988);
  }));
}

}  // namespace
}  // namespace velkin::core
