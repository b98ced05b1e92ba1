// Full TLS 1.3 handshakes per second against openssl s_server on loopback: this
// client, side by side in the same run with `openssl s_client` (one process per
// handshake, as the tool is used) and with libssl's own client in this process
// (the tight comparison: no process start-up). All verify the certificate chain
// and the host name; the server, certificate and group (X25519) are the same.
#include <benchmark/benchmark.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

#include "net/browsertls/client.h"
#include "testing/testkit/process.h"
#include "testing/testkit/sockets.h"
#include "testing/testkit/tempdir.h"
#include "testing/testkit/testca.h"

using namespace velkin::net::browsertls;
namespace testkit = velkin::testkit;

namespace {

struct Server {
  testkit::Pem ca = testkit::MakeCa(testkit::KeyKind::EcdsaP256, "Bench Root");
  testkit::Pem leaf = testkit::MakeLeaf(ca, testkit::KeyKind::EcdsaP256, {"a.example"});
  std::string caFile = testkit::WriteTemp("ca.pem", ca.cert);
  int port = testkit::PeerPort();
  std::unique_ptr<testkit::Child> proc;
  std::shared_ptr<const TrustStore> roots = *TrustStore::Make(false, {ca.cert});

  Server() {
    std::string cert = testkit::WriteTemp("cert.pem", leaf.cert);
    std::string key = testkit::WriteTemp("key.pem", leaf.key);
    proc = std::make_unique<testkit::Child>(std::vector<std::string>{
        "openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", cert, "-key", key,
        "-tls1_3", "-quiet", "-naccept", "100000000"});
    int fd = testkit::ConnectLoopback(port, std::chrono::milliseconds(5000));
    if (fd >= 0) close(fd);
  }
};

Server& TheServer() {
  static Server s;
  return s;
}

bool OurHandshake(Server& s) {
  int fd = testkit::ConnectLoopback(s.port, std::chrono::milliseconds(2000));
  if (fd < 0) return false;
  Config cfg;
  cfg.serverName = "a.example";
  cfg.roots = s.roots;
  Client c(cfg);
  bool ok = c.start() == nullptr;
  uint8_t buf[16384];
  for (int rounds = 0; ok && !c.handshakeComplete() && rounds < 64; ++rounds) {
    Bytes out = c.takeOutput();
    if (!out.empty() && write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) ok = false;
    pollfd p{fd, POLLIN, 0};
    if (!ok || poll(&p, 1, 2000) <= 0) break;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0 || c.feed(ByteView(buf, static_cast<size_t>(n)))) ok = false;
  }
  ok = ok && c.handshakeComplete();
  Bytes out = c.takeOutput();  // the client Finished
  if (!out.empty() && write(fd, out.data(), out.size()) < 0) ok = false;
  close(fd);
  return ok;
}

void BM_BrowserTlsClient(benchmark::State& state) {
  Server& s = TheServer();
  int failed = 0;
  for (auto _ : state) {
    if (!OurHandshake(s)) ++failed;
  }
  state.counters["handshakes/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  if (failed) state.SkipWithError("handshakes failed");
}

void BM_LibSslClient(benchmark::State& state) {
  Server& s = TheServer();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_load_verify_locations(ctx, s.caFile.c_str(), nullptr);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  int failed = 0;
  for (auto _ : state) {
    int fd = testkit::ConnectLoopback(s.port, std::chrono::milliseconds(2000));
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, "a.example");
    SSL_set1_host(ssl, "a.example");
    if (SSL_connect(ssl) != 1) ++failed;
    SSL_free(ssl);
    close(fd);
  }
  SSL_CTX_free(ctx);
  state.counters["handshakes/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  if (failed) state.SkipWithError("handshakes failed");
}

void BM_OpenSslSClientProcess(benchmark::State& state) {
  Server& s = TheServer();
  int failed = 0;
  for (auto _ : state) {
    pid_t pid = fork();
    if (pid == 0) {
      freopen("/dev/null", "r", stdin);
      freopen("/dev/null", "w", stdout);
      freopen("/dev/null", "w", stderr);
      std::string addr = "127.0.0.1:" + std::to_string(s.port);
      execlp("openssl", "openssl", "s_client", "-connect", addr.c_str(), "-servername", "a.example", "-CAfile",
             s.caFile.c_str(), "-verify_return_error", "-verify_hostname", "a.example", "-tls1_3", nullptr);
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
  }
  state.counters["handshakes/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  if (failed) state.SkipWithError("handshakes failed");
}

}  // namespace

BENCHMARK(BM_BrowserTlsClient)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_LibSslClient)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_OpenSslSClientProcess)->UseRealTime()->MinTime(2.0);
BENCHMARK_MAIN();
