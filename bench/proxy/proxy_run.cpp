// Runs the proxy core from a configuration file until stdin closes or a
// signal arrives; prints the inbound ports. For benchmarks and manual checks.
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "proxy/instance.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s config.json\n", argv[0]);
    return 2;
  }
  std::ifstream f(argv[1]);
  std::stringstream ss;
  ss << f.rdbuf();
  velkin::proxy::SetLogSink([](velkin::proxy::LogLevel l, std::string_view m) {
    std::fprintf(stderr, "[%s] %.*s\n", std::string(velkin::proxy::LevelName(l)).c_str(), int(m.size()), m.data());
  });
  velkin::proxy::Instance::Options opts;
  if (const char* t = std::getenv("VELKIN_PROXY_THREADS")) opts.threads = std::atoi(t);
  // Roots for "tls" outbounds (a PEM file), for servers with a test certificate.
  if (const char* r = std::getenv("VELKIN_TLS_ROOTS")) {
    std::ifstream rf(r);
    std::stringstream pem;
    pem << rf.rdbuf();
    auto roots = velkin::net::browsertls::TrustStore::Make(false, {pem.str()});
    if (!roots) {
      std::fprintf(stderr, "VELKIN_TLS_ROOTS: %s\n", velkin::base::Text(roots.error()).c_str());
      return 1;
    }
    opts.tlsRoots = *roots;
  }
  auto in = velkin::proxy::Instance::Create(ss.str(), opts);
  if (!in) {
    std::fprintf(stderr, "%s\n", velkin::base::Text(in.error()).c_str());
    return 1;
  }
  if (auto e = (*in)->start()) {
    std::fprintf(stderr, "%s\n", velkin::base::Text(e).c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  (*in)->close();
  return 0;
}
