// vless_test_server: the VLESS test server as a program, for manual runs and
// the demo. Prints the port it listens on (and the REALITY public key), then
// serves until SIGINT or SIGTERM.
//
//   vless_test_server --security reality --id UUID --server-name www.example.test \
//       --target 127.0.0.1:8443 [--private-key KEY] [--short-id HEX]... [--listen IP] [--port N]
//   vless_test_server --security tls --id UUID --cert chain.pem --key key.pem
//   vless_test_server --security none --id UUID
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "testing/vlessserver/server.h"

using velkin::testing::vless::Security;
using velkin::testing::vless::Server;
using velkin::testing::vless::ServerConfig;

namespace {

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

int usage() {
  std::fprintf(stderr,
               "usage: vless_test_server --security reality|tls|none --id UUID [--listen IP] [--port N]\n"
               "  reality: --server-name NAME... --target HOST:PORT [--private-key KEY] [--short-id HEX]...\n"
               "  tls:     --cert CHAIN.pem --key KEY.pem\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  ServerConfig cfg;
  bool shortIdGiven = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    std::string v = argv[++i];
    if (a == "--security") {
      if (v == "reality") cfg.security = Security::Reality;
      else if (v == "tls") cfg.security = Security::Tls;
      else if (v == "none") cfg.security = Security::None;
      else return usage();
    } else if (a == "--id") {
      cfg.id = v;
    } else if (a == "--listen") {
      cfg.listen = v;
    } else if (a == "--port") {
      cfg.port = static_cast<uint16_t>(std::stoi(v));
    } else if (a == "--server-name") {
      cfg.serverNames.push_back(v);
    } else if (a == "--target") {
      cfg.target = v;
    } else if (a == "--private-key") {
      cfg.privateKey = v;
    } else if (a == "--short-id") {
      if (!shortIdGiven) cfg.shortIds.clear();
      shortIdGiven = true;
      cfg.shortIds.push_back(v);
    } else if (a == "--cert") {
      cfg.certPem = readFile(v);
    } else if (a == "--key") {
      cfg.keyPem = readFile(v);
    } else {
      return usage();
    }
  }
  std::string publicKey;
  if (cfg.security == Security::Reality && cfg.privateKey.empty()) {
    auto [priv, pub] = Server::NewRealityKeys();
    cfg.privateKey = priv;
    publicKey = pub;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto server = Server::Start(cfg);
  if (!server.ok()) {
    std::fprintf(stderr, "vless_test_server: %s\n", velkin::base::Text(server.error()).c_str());
    return 1;
  }
  std::printf("listening on %s:%d\n", cfg.listen.c_str(), (*server)->port());
  if (!publicKey.empty()) std::printf("publicKey %s\n", publicKey.c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
