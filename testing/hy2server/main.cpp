// hy2_test_server: the test server in a process of its own.
//
//   hy2_test_server --ip 127.0.0.1 --ports 4433,4434 --password X [--obfs PW]
//                   [--cert F --key F] [--no-udp] [--rx BYTES_PER_SECOND]
//
// Prints "listening IP:PORT[,PORT...]" (an IPv6 address in brackets) once ready, then serves until SIGTERM or
// SIGINT, or until its standard input closes when that is a pipe or socket (a
// parent that holds the other end and dies ends the server too; /dev/null or a
// terminal is no such lifeline). SIGUSR1 prints its counters:
// "counters tcp_requests=N bytes_from_clients=N bytes_to_clients=N".
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "base/error.h"
#include "testing/hy2server/server.h"
#include "testing/testkit/process.h"

namespace {

int usage(const std::string& why) {
  std::cerr << "hy2_test_server: " << why << "\n"
            << "usage: hy2_test_server --ip IP --ports P[,P...] --password X [--obfs PW] [--cert F --key F] [--no-udp] "
               "[--rx BYTES_PER_SECOND]\n";
  return 2;
}

bool parsePorts(const std::string& text, std::vector<uint16_t>& out) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    char* end = nullptr;
    long v = std::strtol(item.c_str(), &end, 10);
    if (item.empty() || *end != '\0' || v < 0 || v > 65535) return false;
    out.push_back(static_cast<uint16_t>(v));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return !out.empty();
}

}  // namespace

int main(int argc, char** argv) {
  velkin::testing::Hy2ServerOptions opts;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](std::string& into) {
      if (i + 1 >= argc) return false;
      into = argv[++i];
      return true;
    };
    std::string v;
    if (arg == "--ip") {
      if (!value(opts.ip)) return usage("--ip needs a value");
    } else if (arg == "--ports") {
      if (!value(v) || !parsePorts(v, opts.ports)) return usage("--ports needs a comma-separated list of ports");
    } else if (arg == "--password") {
      if (!value(opts.password)) return usage("--password needs a value");
    } else if (arg == "--obfs") {
      if (!value(opts.salamander_password)) return usage("--obfs needs a value");
    } else if (arg == "--cert") {
      if (!value(opts.cert_pem_file)) return usage("--cert needs a file");
    } else if (arg == "--key") {
      if (!value(opts.key_pem_file)) return usage("--key needs a file");
    } else if (arg == "--rx") {
      if (!value(opts.rx_rate)) return usage("--rx needs a value");
    } else if (arg == "--no-udp") {
      opts.udp = false;
    } else {
      return usage("unknown argument " + arg);
    }
  }

  // The server's threads inherit the mask, so the signals wait for WaitForStop
  // (and SIGUSR1 for the counters' thread).
  velkin::testkit::BlockStopSignals();
  sigset_t report;
  sigemptyset(&report);
  sigaddset(&report, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &report, nullptr);

  auto server = velkin::testing::Hy2Server::Start(opts);
  if (!server.ok()) {
    std::cerr << "hy2_test_server: " << velkin::base::Text(server.error()) << "\n";
    return 1;
  }
  // An IPv6 address in brackets, so the ports stay apart from it.
  std::string host = opts.ip.find(':') != std::string::npos ? "[" + opts.ip + "]" : opts.ip;
  std::string line = "listening " + host + ":";
  const auto& ports = (*server)->Ports();
  for (size_t i = 0; i < ports.size(); ++i) line += (i ? "," : "") + std::to_string(ports[i]);
  std::cout << line << std::endl;

  velkin::testing::Hy2Server* running = server->get();
  std::thread([running, report] {
    for (int sig = 0; sigwait(&report, &sig) == 0;) {
      const auto c = running->Counters();
      std::cout << "counters tcp_requests=" << c.tcp_requests << " bytes_from_clients=" << c.bytes_from_clients
                << " bytes_to_clients=" << c.bytes_to_clients << std::endl;
    }
  }).detach();
  velkin::testkit::WaitForStop();
  (*server)->Stop();
  return 0;
}
