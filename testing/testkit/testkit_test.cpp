// The kit's own behaviour where a fault would make other tests pass or fail for
// the wrong reason: the SOCKS5 address bytes, ending peers, the test PKI's
// certificates, waiting for a value, and the echo peers.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "testing/testkit/bytes.h"
#include "testing/testkit/eventually.h"
#include "testing/testkit/netns.h"
#include "testing/testkit/process.h"
#include "testing/testkit/socks5.h"
#include "testing/testkit/sockets.h"
#include "testing/testkit/tempdir.h"
#include "testing/testkit/testca.h"

namespace velkin::testkit {
namespace {

using namespace std::chrono_literals;

// The wire form is a type byte (1 for IPv4, 3 for a name, 4 for IPv6), the address, and a
// big-endian port. For "example.com:8080" that is 03, the length 0b (11), the eleven letters, and
// 1f90 (8080).
TEST(Socks5Address, EncodesEachKindAndParsesItBack) {
  struct Case {
    std::string target, hex, host;
    uint16_t port;
  } cases[] = {
      {"127.0.0.1:80", "017f0000010050", "127.0.0.1", 80},
      {"[::1]:443", "0400000000000000000000000000000001" "01bb", "::1", 443},
      {"example.com:8080", "030b6578616d706c652e636f6d1f90", "example.com", 8080},
      {"0.0.0.0:0", "01000000000000", "0.0.0.0", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    std::string wire = Socks5Address(c.target);
    EXPECT_EQ(ToHex(wire), c.hex);
    // Bytes after the address must be left alone: `size` has to stop where the payload starts.
    auto back = ParseSocks5Address(wire + "payload");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->host, c.host);
    EXPECT_EQ(back->port, c.port);
    EXPECT_EQ(back->size, wire.size());
    // Every cut-short prefix is refused, never read past.
    for (size_t n = 0; n < wire.size(); ++n) EXPECT_FALSE(ParseSocks5Address(wire.substr(0, n))) << n;
  }
  // Type 2 is not an address type. The explicit length 7 keeps the zero bytes, which would
  // otherwise end the string early.
  EXPECT_FALSE(ParseSocks5Address(std::string("\x02\x7f\x00\x00\x01\x00\x50", 7)));
}

TEST(Child, EndsAPeerThatIgnoresTermAndItsGroup) {
  TempDir dir;
  std::string pidFile = dir.file("grandchild.pid");
  auto start = std::chrono::steady_clock::now();
  {
    // The shell ignores SIGTERM and leaves a grandchild in its group.
    Child c({"sh", "-c", "trap '' TERM; sleep 30 & echo $! > " + pidFile + "; wait"});
    // The shell runs its commands in order, so once the pid file has content the trap is in place
    // and the grandchild has been started. Stopping earlier could end a shell that does not yet
    // ignore SIGTERM.
    ASSERT_TRUE(Eventually([&] { return !ReadFile(pidFile).empty(); }));
    EXPECT_TRUE(c.running());
    // SIGTERM has no effect here, so this returns with the child ended only if stop() goes on to
    // something stronger after the 200 ms.
    c.stop(200ms);
    EXPECT_FALSE(c.running());
  }
  // Well below the grandchild's 30 seconds of sleep, so the test cannot pass just because the
  // sleep ran out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  pid_t grandchild = std::stoi(ReadFile(pidFile));
  // Reaped by init once killed; gone (or a zombie for a moment).
  EXPECT_TRUE(Eventually([&] {
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string pid, comm, state;
    // The stat line begins "pid (comm) state". Failing to read three fields means the process is
    // gone; splitting at blanks works because the name "sleep" has none.
    return !(stat >> pid >> comm >> state) || state == "Z";
  })) << "the grandchild outlived the peer";
}

TEST(Child, ReportsExitStatusesAndLogsOutput) {
  TempDir dir;
  Child exits({"sh", "-c", "echo hello; exit 3"}, dir.file("log"));
  EXPECT_EQ(exits.wait(10s), 3);
  EXPECT_EQ(ReadFile(dir.file("log")), "hello\n");
  // 127 is the status shells use for a command that is not found.
  EXPECT_EQ(RunCommand({"no-such-program-here"}), 127);
  EXPECT_TRUE(HaveProgram("sh"));
  EXPECT_FALSE(HaveProgram("no-such-program-here"));
  EXPECT_FALSE(HaveProgram("sh; true"));  // a name, not a command line
  auto r = RunShell("printf 'a b'; exit 2");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "a b");
}

TEST(TempDir, IsRemovedWithWhatItHolds) {
  std::string path;
  {
    TempDir dir("velkin-kit");
    path = dir.path();
    std::filesystem::create_directories(dir.file("sub/deeper"));
    // The zero byte in the middle shows that write and ReadFile go by length and do not stop at a
    // terminator.
    EXPECT_EQ(ReadFile(dir.write("sub/deeper/f.txt", std::string("a\0b", 3))), std::string("a\0b", 3));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

// The caller frees the result. Null when the file cannot be opened or holds no PEM certificate.
X509* Cert(const std::string& pemFile) {
  FILE* f = fopen(pemFile.c_str(), "r");
  if (!f) return nullptr;
  X509* c = PEM_read_X509(f, nullptr, nullptr, nullptr);
  fclose(f);
  return c;
}

// The verification result of `leaf` against the CA file alone.
int Verify(const std::string& caFile, const std::string& leafFile) {
  // A new store holds no system roots, so the result depends on `caFile` alone, even in a process
  // whose environment names other roots.
  X509_STORE* store = X509_STORE_new();
  X509_STORE_load_file(store, caFile.c_str());
  X509* leaf = Cert(leafFile);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  // No untrusted certificates are supplied, so a leaf signed by an intermediate fails here
  // although its root is in the store.
  X509_STORE_CTX_init(ctx, store, leaf, nullptr);
  int rc = X509_verify_cert(ctx) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  X509_free(leaf);
  X509_STORE_free(store);
  return rc;
}

bool MatchesHost(const std::string& leafFile, const std::string& host) {
  X509* c = Cert(leafFile);
  // Only 1 is a match; 0 (no match) and negative values (errors) both count as false.
  bool ok = X509_check_host(c, host.c_str(), host.size(), 0, nullptr) == 1;
  X509_free(c);
  return ok;
}

// Checks trust, name and date separately for the leaves. A TLS test that expects a refusal proves
// something only if its certificate has a single defect.
TEST(MakePki, EachLeafFailsOnlyInItsOwnWay) {
  TempDir dir;
  Pki pki;
  std::string why;
  ASSERT_TRUE(MakePki(dir.path(), &pki, &why)) << why;
  EXPECT_EQ(Verify(pki.ca, pki.good_cert), X509_V_OK);
  EXPECT_TRUE(MatchesHost(pki.good_cert, "localhost"));
  X509* good = Cert(pki.good_cert);
  // Addresses are looked up among the IP entries, which the host name check above does not touch.
  EXPECT_EQ(X509_check_ip_asc(good, "127.0.0.1", 0), 1);
  X509_free(good);

  // The chain itself must verify, so that a client refusing this leaf can be doing so only over
  // the name.
  EXPECT_EQ(Verify(pki.ca, pki.wrong_host_cert), X509_V_OK);
  EXPECT_FALSE(MatchesHost(pki.wrong_host_cert, "localhost"));
  EXPECT_TRUE(MatchesHost(pki.wrong_host_cert, "other.test"));

  EXPECT_EQ(Verify(pki.ca, pki.expired_cert), X509_V_ERR_CERT_HAS_EXPIRED);
  EXPECT_EQ(Verify(pki.ca, pki.unknown_cert), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);

  // All leaves are for the one key.
  FILE* f = fopen(pki.key.c_str(), "r");
  ASSERT_NE(f, nullptr);
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  fclose(f);
  for (const auto& leaf : {pki.good_cert, pki.wrong_host_cert, pki.expired_cert, pki.unknown_cert}) {
    X509* c = Cert(leaf);
    // Compares the certificate's public key with the private key file, which is what lets a server
    // swap certificates and keep its key.
    EXPECT_EQ(X509_check_private_key(c, key), 1) << leaf;
    X509_free(c);
  }
  EVP_PKEY_free(key);
}

// Each key kind both signs and is signed here, which covers the digest choice in signing,
// including Ed25519 with none.
TEST(MakeLeaf, ChainsThroughAnIntermediateForEveryKeyKind) {
  for (KeyKind kind : {KeyKind::Rsa, KeyKind::EcdsaP256, KeyKind::EcdsaP384, KeyKind::Ed25519}) {
    SCOPED_TRACE(static_cast<int>(kind));
    TempDir dir;
    Pem ca = MakeCa(kind, "Root");
    Pem inter = MakeIntermediate(ca, kind, "Intermediate");
    Pem leaf = MakeLeaf(inter, kind, {"a.example", "::1"});
    std::string caFile = dir.write("ca.pem", ca.cert);
    std::string both = dir.write("leaf.pem", leaf.cert);
    std::string interFile = dir.write("inter.pem", inter.cert);
    // The leaf alone does not chain; with the intermediate it does.
    EXPECT_EQ(Verify(caFile, both), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
    X509_STORE* store = X509_STORE_new();
    X509_STORE_load_file(store, caFile.c_str());
    X509* l = Cert(both);
    // These certificates may be used to build a path but are not trusted themselves; trust still
    // has to end at the root in the store.
    STACK_OF(X509)* chain = sk_X509_new_null();
    sk_X509_push(chain, Cert(interFile));
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, l, chain);
    EXPECT_EQ(X509_verify_cert(ctx), 1) << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
    EXPECT_EQ(X509_check_ip_asc(l, "::1", 0), 1);
    // The context only borrows the store, leaf and chain, so it goes first. sk_X509_pop_free then
    // frees the intermediate along with the stack.
    X509_STORE_CTX_free(ctx);
    sk_X509_pop_free(chain, X509_free);
    X509_free(l);
    X509_STORE_free(store);
  }
}

TEST(EventuallyEq, WaitsForTheValueAndOtherwiseReturnsTheLastOne) {
  std::atomic<int> v{0};
  std::thread later([&] {
    std::this_thread::sleep_for(50ms);
    v = 7;
  });
  EXPECT_EQ(EventuallyEq([&] { return v.load(); }, 7, 5s), 7);
  // From here on the value stays 7, so the next wait for 8 cannot succeed: it has to use its whole
  // 100 ms and give back the last value seen.
  later.join();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(EventuallyEq([&] { return v.load(); }, 8, 100ms), 7);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_FALSE(Eventually([] { return false; }, 20ms));
}

TEST(EchoServer, EchoesUntilTheClientHalfClosesAndCounts) {
  EchoServer echo;
  int fd = ConnectTcp(echo.port());
  ASSERT_GE(fd, 0);
  std::string big(300000, 'e');
  // Writing needs its own thread. The server echoes while it reads, so a client that sent 300000
  // bytes before reading any could fill the buffers both ways and block for good.
  std::thread w([&] {
    WriteAll(fd, big);
    // Closes only the sending side: the server sees the end of the stream while its echo can still
    // arrive.
    shutdown(fd, SHUT_WR);
  });
  EXPECT_TRUE(ReadAll(fd) == big);  // whole, and then the end of the stream
  w.join();
  close(fd);
  EXPECT_EQ(echo.accepted(), 1);
  // Polled, because the server may record the end slightly after the client has seen it.
  EXPECT_EQ(EventuallyEq([&] { return echo.ended(); }, 1), 1);

  UdpEcho udp;
  int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Bounds the recv below, since a lost datagram would otherwise leave it waiting.
  SetTimeout(u, 3s);
  auto to = Loopback(static_cast<uint16_t>(udp.port()));
  sendto(u, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  char buf[16];
  EXPECT_EQ(recv(u, buf, sizeof buf, 0), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  close(u);
}

TEST(Hex, RoundTripsAndRefusesBadDigits) {
  // Upper-case digits are accepted and come back in lower case. The refusals below are for an odd
  // number of digits and for characters outside the hex range.
  EXPECT_EQ(ToHex(FromHex("00ff7A")), "00ff7a");
  EXPECT_THROW(FromHex("abc"), std::invalid_argument);
  EXPECT_THROW(FromHex("zz"), std::invalid_argument);
}

// A host in a namespace is reachable at its own address from this namespace
// and, through a second link, from another namespace; deleting the namespaces
// takes their interfaces along.
TEST(NetNs, LinksReachEachOtherAndLeaveNothingBehind) {
  std::string why;
  auto server = NetNs::Create(&why);
  // Where namespaces cannot be made the test is skipped. Once the first one works, failing to make
  // the second is a real error.
  if (!server) GTEST_SKIP() << why;
  auto client = NetNs::Create(&why);
  ASSERT_NE(client, nullptr) << why;

  // Null stands for this process's own namespace, so `up.b` is the server's end; on the next link
  // the server comes first and its address is `side.a`.
  Link up = Connect(nullptr, server.get());
  ASSERT_TRUE(up.ok) << up.error;
  Link side = Connect(server.get(), client.get());
  ASSERT_TRUE(side.ok) << side.error;
  EXPECT_NE(up.subnet, side.subnet);

  // An echo server inside `server`, on a socket made there.
  int listener = -1;
  // A socket stays in the namespace it was created in, so bind, listen and accept can run out here
  // and still act inside `server`.
  ASSERT_TRUE(server->RunInside([&] { listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }));
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  // The address stays zero, meaning any, so one listener answers on both of the server's links.
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  SetTimeout(listener, 10s);  // bounds each accept
  uint16_t port = PortOf(listener);
  // Serves exactly the two connections made below. If one never comes, the accept times out and
  // the thread returns, so join() cannot hang.
  std::thread echo([listener] {
    for (int i = 0; i < 2; i++) {
      int c = accept(listener, nullptr, nullptr);
      if (c < 0) return;
      char buf[16];
      ssize_t n = read(c, buf, sizeof buf);
      if (n > 0) (void)!write(c, buf, n);
      close(c);
    }
  });

  int direct = ConnectTcp(up.b, port, 5s);
  ASSERT_GE(direct, 0) << "from this namespace to " << up.b;
  ASSERT_TRUE(WriteAll(direct, "ping"));
  EXPECT_EQ(ReadUpTo(direct, 4), "ping");
  close(direct);

  // The client namespace reaches the server's other address through its own link.
  ShellResult r = client->Shell("exec 3<>/dev/tcp/" + side.a + "/" + std::to_string(port) +
                                " && printf pong >&3 && head -c 4 <&3");
  EXPECT_EQ(r.out, "pong");
  echo.join();
  close(listener);

  std::string hostIf = up.aIf;
  server.reset();
  client.reset();
  EXPECT_NE(RunCommand({"ip", "link", "show", hostIf}), 0) << "the host end went with the namespace";
}

}  // namespace
}  // namespace velkin::testkit
