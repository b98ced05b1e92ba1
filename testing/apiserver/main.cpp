// velkin-apiserver: the fake of the service's API in a process of its own, for
// the demo and for trying the client by hand.
//
//   velkin-apiserver [--http] [--port N] [--dir DIR] [--subscription URL]
//                    [--fault PATH=KIND[:CODE]]...
//
// Over HTTPS it makes a test CA and a certificate for 127.0.0.1 in DIR (a fresh
// temporary folder when not given); clients trust it with SSL_CERT_FILE. It
// prints, one per line and flushed:
//   origin https://127.0.0.1:PORT
//   ca DIR/ca.pem                      (HTTPS only)
//   mailed ADDRESS CODE                (for every code it "mails")
// and serves until SIGTERM or SIGINT, or until its standard input closes when
// that is a pipe or socket (a parent that dies ends it too).
// KIND is one of refuse (with CODE), refuse-without-code, ok-500, html-502,
// oversize, hang, empty-link.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "testing/apiserver/apiserver.h"
#include "testing/testkit/process.h"
#include "testing/testkit/tempdir.h"
#include "testing/testkit/testca.h"

namespace {

using velkin::testing::ApiServer;

int usage(const std::string& why) {
  std::cerr << "velkin-apiserver: " << why << "\n"
            << "usage: velkin-apiserver [--http] [--port N] [--dir DIR] [--subscription URL] "
               "[--fault PATH=KIND[:CODE]]...\n";
  return 2;
}

bool parseFault(const std::string& spec, std::string& path, ApiServer::Fault& fault, std::string& code) {
  static const std::map<std::string, ApiServer::Fault> kinds = {
      {"refuse", ApiServer::Fault::Refuse},
      {"refuse-without-code", ApiServer::Fault::RefuseWithoutCode},
      {"ok-500", ApiServer::Fault::OkWithStatus500},
      {"html-502", ApiServer::Fault::Html502},
      {"oversize", ApiServer::Fault::Oversize},
      {"hang", ApiServer::Fault::Hang},
      {"empty-link", ApiServer::Fault::EmptySubscriptionURL},
  };
  size_t eq = spec.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  path = spec.substr(0, eq);
  std::string kind = spec.substr(eq + 1);
  size_t colon = kind.find(':');
  code = colon == std::string::npos ? "" : kind.substr(colon + 1);
  auto it = kinds.find(kind.substr(0, colon));
  if (it == kinds.end()) return false;
  fault = it->second;
  return fault != ApiServer::Fault::Refuse || !code.empty();
}

std::mutex outMu;
void say(const std::string& line) {
  std::lock_guard lock(outMu);
  std::cout << line << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  bool http = false;
  // Options that take a value, and the values given.
  std::map<std::string, std::vector<std::string>> given = {
      {"--port", {}}, {"--dir", {}}, {"--subscription", {}}, {"--fault", {}}};
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--http") {
      http = true;
      continue;
    }
    auto slot = given.find(arg);
    if (slot == given.end()) return usage("unknown argument " + arg);
    if (i + 1 >= argc) return usage(arg + " needs a value");
    slot->second.push_back(argv[++i]);
  }
  auto last = [&](const char* name) { return given[name].empty() ? std::string() : given[name].back(); };
  std::string dir = last("--dir"), link = last("--subscription"), portText = last("--port");
  long port = 0;
  if (!portText.empty()) {
    char* end = nullptr;
    port = std::strtol(portText.c_str(), &end, 10);
    if (*end != '\0' || port < 0 || port > 65535) return usage("bad port " + portText);
  }
  std::vector<std::tuple<std::string, ApiServer::Fault, std::string>> faults;
  for (const auto& spec : given["--fault"]) {
    std::string path, code;
    ApiServer::Fault fault{};
    if (!parseFault(spec, path, fault, code)) return usage("bad --fault " + spec);
    faults.emplace_back(path, fault, code);
  }

  // The server's threads inherit the mask, so the signals wait for WaitForStop.
  velkin::testkit::BlockStopSignals();

  std::unique_ptr<velkin::testkit::TempDir> scratch;
  ApiServer::Options opts;
  opts.port = static_cast<uint16_t>(port);
  velkin::testkit::Pki pki;
  if (!http) {
    if (dir.empty()) {
      scratch = std::make_unique<velkin::testkit::TempDir>("velkin-apiserver");
      dir = scratch->path();
    }
    std::string why;
    if (!velkin::testkit::MakePki(dir, &pki, &why)) return usage("cannot make the test CA: " + why);
    opts.certFile = pki.good_cert;
    opts.keyFile = pki.good_key;
  }
  auto server = ApiServer::Start(opts);
  if (!server) {
    std::cerr << "velkin-apiserver: " << velkin::base::Text(server.error()) << "\n";
    return 1;
  }
  (*server)->setSubscriptionLink(link);
  for (const auto& [path, fault, code] : faults) (*server)->setFault(path, fault, code);
  (*server)->onMail([](const std::string& email, const std::string& code) { say("mailed " + email + " " + code); });

  say("origin " + (*server)->origin());
  if (!http) say("ca " + pki.ca);

  velkin::testkit::WaitForStop();
  return 0;
}
