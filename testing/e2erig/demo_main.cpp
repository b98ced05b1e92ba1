// velkin-demo: a provider on this machine and the real client against it.
//
// It starts Hysteria2 test servers in two locations (one with Salamander, one with
// port hopping), a small web site they reach, and a subscription that lists them;
// then `velkin-cli up` with that subscription and the system proxy off, in a state
// folder of its own. Once the client reports "connected" it prints a curl command
// that fetches the site through the tunnel. Ctrl-C (or SIGTERM) stops the client,
// which disconnects, and then everything the demo started.
//
// The servers live in network namespaces (root), or without root on an address of
// this machine that is not loopback.
//
// With --login the account comes from a sign-in instead of a link: a fake of the
// service's API runs too (HTTPS with a CA of the demo's own, which the clients
// trust through SSL_CERT_FILE), `velkin-cli login` asks it for a code for a demo
// address, the demo shows the code the service "mailed" and types it in, and
// `velkin-cli up` then connects with the account it stored.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/files.h"
#include "testing/apiserver/apiserver.h"
#include "testing/e2erig/rig.h"
#include "testing/ports/ports.h"
#include "testing/testkit/tempdir.h"
#include "testing/testkit/testca.h"

extern char** environ;

namespace {

using velkin::e2e::Hy2Spec;
using velkin::e2e::Rig;
using velkin::testing::ApiServer;

// The address the demo signs in with.
constexpr const char* kDemoEmail = "demo@velkin.test";

// ---- The provider: its servers ----------------------------------------------
std::vector<Hy2Spec> demoServers() {
  std::vector<Hy2Spec> servers = velkin::e2e::ThreeServers();
  for (Hy2Spec& s : servers) s.password = "velkin-demo-account";
  return servers;
}

// What sets a server apart, for the list the demo prints.
std::string kindOf(const Hy2Spec& s) {
  if (s.hopPorts > 1) return "Hysteria2, port hopping over " + std::to_string(s.hopPorts) + " ports";
  if (!s.obfs.empty()) return "Hysteria2 with Salamander";
  return "Hysteria2";
}

// `text` padded with blanks to `width` characters (not bytes: names hold "·").
std::string padded(const std::string& text, size_t width) {
  size_t chars = 0;
  for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
  return text + std::string(width > chars ? width - chars : 0, ' ');
}

void describe(Rig& rig) {
  std::printf("Demo provider (%s):\n", rig.namespaced() ? "servers in network namespaces of their own"
                                                       : "servers on this machine's address");
  std::printf("  subscription  %s\n", rig.subscriptionURL().c_str());
  for (size_t i = 0; i < rig.serverCount(); ++i)
    std::printf("  server        %s %-14s %s\n", padded(rig.spec(i).name, 20).c_str(), rig.address(i).c_str(),
                kindOf(rig.spec(i)).c_str());
  for (size_t i = 0; i < rig.vlessCount(); ++i)
    std::printf("  server        %s %-14s %s\n", padded(rig.vlessSpec(i).name, 20).c_str(), rig.vlessAddress(i).c_str(),
                "VLESS + REALITY + Vision (compatibility mode)");
  std::printf("  web site      %s\n\n", rig.site().url("/from").c_str());
}

// ---- The client ---------------------------------------------------------------

struct Client {
  pid_t pid = -1;
  int out = -1;  // its standard output and error
};

// Starts velkin-cli with `args` (the command first: "up", "login"), state in
// `stateHome`, standard input from `input` (or the demo's own when -1); its
// output on a pipe.
Client startClient(const std::vector<std::string>& args, const std::string& stateHome, int input = -1) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // the client disconnects when the demo dies
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(pipeFds[1], 1);
    ::dup2(pipeFds[1], 2);
    if (input >= 0) ::dup2(input, 0);
    ::setenv("XDG_DATA_HOME", stateHome.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(VELKIN_CLI_PATH)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execve(VELKIN_CLI_PATH, argv.data(), environ);
    std::perror("velkin-demo: " VELKIN_CLI_PATH);
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  if (pid < 0) {
    ::close(pipeFds[0]);
    return {};
  }
  return {pid, pipeFds[0]};
}

// Whether a status line of `velkin-cli up` says "connected" ("HH:MM:SS connected ...").
bool saysConnected(const std::string& line) {
  static const std::string word = " connected";
  return line.size() >= 8 + word.size() && line.compare(8, word.size(), word) == 0 &&
         (line.size() == 8 + word.size() || line[8 + word.size()] == ' ');
}

// Passes the client's lines on until it exits; after the first "connected" it
// shows how to use the tunnel. A stop signal is handed to the client, which then
// disconnects. The client's exit status.
int runClient(Client c, int stopFd, const std::string& hint) {
  std::string pending;
  bool hinted = false, stopping = false;
  auto stopAt = std::chrono::steady_clock::time_point::max();
  auto stopClient = [&] {
    if (stopping) return;
    ::kill(c.pid, SIGTERM);  // it disconnects, then exits
    stopping = true;
    stopAt = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  };
  for (;;) {
    pollfd fds[2] = {{c.out, POLLIN, 0}, {stopFd, POLLIN, 0}};
    int n = ::poll(fds, 2, 500);
    if (n > 0 && (fds[1].revents & POLLIN)) {
      signalfd_siginfo info{};
      (void)::read(stopFd, &info, sizeof info);
      if (!stopping) std::printf("\nvelkin-demo: stopping the client...\n");
      stopClient();
    }
    if (n > 0 && (fds[0].revents & (POLLIN | POLLHUP))) {
      char buf[4096];
      ssize_t got = ::read(c.out, buf, sizeof buf);
      if (got <= 0) break;  // the client closed its output: it has ended
      pending.append(buf, static_cast<size_t>(got));
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        std::printf("  %s\n", line.c_str());
        if (!hinted && saysConnected(line)) {
          std::printf("\n%s\n", hint.c_str());
          hinted = true;
        }
      }
      // Nobody reads our output any more (a closed pipe): stop as on Ctrl-C.
      if (std::fflush(stdout) != 0 || std::ferror(stdout)) stopClient();
    }
    if (std::chrono::steady_clock::now() > stopAt) {
      std::printf("velkin-demo: the client did not end in time; killing it\n");
      ::kill(c.pid, SIGKILL);
      stopAt = std::chrono::steady_clock::time_point::max();
    }
  }
  ::close(c.out);
  int status = 0;
  ::waitpid(c.pid, &status, 0);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// The fake service and `velkin-cli login` with the code it "mails"; the login's
// exit status.
int signIn(Rig& rig, const std::string& workDir, const std::string& stateHome, int stopFd) {
  velkin::testkit::Pki pki;
  std::string why;
  if (velkin::base::Err e = velkin::base::MakeDirs(workDir, 0700)) why = velkin::base::Text(e);
  if (!why.empty() || !velkin::testkit::MakePki(workDir, &pki, &why)) {
    std::fprintf(stderr, "velkin-demo: cannot make the service's certificate: %s\n", why.c_str());
    return 1;
  }
  auto service = ApiServer::Start({pki.good_cert, pki.good_key});
  if (!service) {
    std::fprintf(stderr, "velkin-demo: cannot start the sign-in service: %s\n",
                 velkin::base::Text(service.error()).c_str());
    return 1;
  }
  (*service)->setSubscriptionLink(rig.subscriptionURL());
  // The clients started from now on trust the service's certificate.
  ::setenv("SSL_CERT_FILE", pki.ca.c_str(), 1);
  int codePipe[2];
  if (::pipe2(codePipe, O_CLOEXEC) != 0) return 1;
  // What a user would read in the mail and type, shown and typed for them.
  (*service)->onMail([fd = codePipe[1]](const std::string& email, const std::string& code) {
    std::printf("velkin-demo: the service \"mailed\" the code %s to %s; typing it in\n", code.c_str(),
                email.c_str());
    std::fflush(stdout);
    const std::string line = code + "\n";
    (void)!::write(fd, line.data(), line.size());
  });
  const std::vector<std::string> args{"login", "--api", (*service)->origin(), "--device-name", "velkin demo",
                                      kDemoEmail};
  std::printf("Sign-in service: %s (a fake of the service's API on this machine)\nSigning in: velkin-cli",
              (*service)->origin().c_str());
  for (const auto& a : args) std::printf(" %s", a.c_str());
  std::printf("\n");
  std::fflush(stdout);
  Client login = startClient(args, stateHome, codePipe[0]);
  ::close(codePipe[0]);
  const int status = login.pid < 0 ? 1 : runClient(login, stopFd, "");
  ::close(codePipe[1]);
  std::printf("\n");
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const bool login = argc == 2 && std::strcmp(argv[1], "--login") == 0;
  if (argc > 1 && !login) {
    std::fprintf(stderr, "usage: velkin-demo [--login] (./dev run --link URL runs the client on a real "
                         "subscription)\n");
    return 2;
  }
  // Stop signals wait for the loop; every thread and child started later inherits the mask.
  sigset_t stop;
  sigemptyset(&stop);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stop, sig);
  ::sigprocmask(SIG_BLOCK, &stop, nullptr);
  int stopFd = ::signalfd(-1, &stop, SFD_CLOEXEC);
  // A closed standard output must not end the demo before it has cleaned up.
  ::signal(SIGPIPE, SIG_IGN);

  velkin::testkit::TempDir work{"velkin-demo"};

  // ---- Start the provider -------------------------------------------------------
  velkin::e2e::RigOptions opts;
  opts.servers = demoServers();
  // One server of the TCP kind, where the client falls back when UDP is blocked.
  opts.vless = {{"DE 3 · Germany", "Germany"}};
  opts.workDir = work.file("provider");
  opts.allowHostAddress = true;
  std::string why;
  auto rig = Rig::Start(opts, &why);
  if (!rig) {
    std::fprintf(stderr, "velkin-demo: cannot start the demo provider: %s\n", why.c_str());
    return 1;
  }
  describe(*rig);

  // ---- Start the client ---------------------------------------------------------
  // Its own state folder, with the settings a client of this provider needs.
  const std::string stateHome = work.file("state");
  if (velkin::base::Err e = velkin::base::MakeDirs(stateHome + "/velkin", 0700);
      e || velkin::base::writeJSON(stateHome + "/velkin/settings.json", velkin::e2e::ClientSettings())) {
    std::fprintf(stderr, "velkin-demo: cannot prepare the client's state folder in %s\n", stateHome.c_str());
    return 1;
  }
  const int port = velkin::testing::PeerPortPair();
  if (port == 0) {
    std::fprintf(stderr, "velkin-demo: no free pair of local ports\n");
    return 1;
  }
  // Signed in, the client connects with the stored account; else it adds the link.
  std::vector<std::string> args{"up", "--no-system-proxy", "--port", std::to_string(port), "--probe-url",
                                rig->probeURL()};
  if (login) {
    if (int status = signIn(*rig, work.file("service"), stateHome, stopFd); status != 0) {
      std::printf("velkin-demo: signing in failed (status %d); stopping the demo provider\n", status);
      rig.reset();
      return status;
    }
  } else {
    args.insert(args.begin() + 1, {"--link", rig->subscriptionURL()});
  }
  std::printf("Client: velkin-cli");
  for (const auto& a : args) std::printf(" %s", a.c_str());
  std::printf("\n");
  std::fflush(stdout);
  Client client = startClient(args, stateHome);
  if (client.pid < 0) {
    std::fprintf(stderr, "velkin-demo: cannot start velkin-cli\n");
    return 1;
  }
  const std::string hint = "The tunnel is up. Fetch the demo site through it:\n\n    curl -x socks5h://127.0.0.1:" +
                           std::to_string(port) + " " + rig->site().url("/from") +
                           "\n\n(or through the HTTP proxy: curl -x http://127.0.0.1:" + std::to_string(port + 1) +
                           " ...). Ctrl-C stops the demo.\n";
  const int status = runClient(client, stopFd, hint);

  // ---- Stop the provider (the rig ends what it started) -------------------------
  std::printf("velkin-demo: the client ended (status %d); stopping the demo provider\n", status);
  rig.reset();
  return status;
}
