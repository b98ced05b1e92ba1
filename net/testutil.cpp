/*
 * Supplies tests with temporary directories, child processes, port probes and certificates made by
 * the openssl command. Process control rests on `pid_`, which is positive while a child is
 * unreaped and -1 afterwards. Exit codes flow upward: wait() yields one, RunCommand passes it on,
 * and MakePki and HaveProgram turn it into a yes or no.
 */
#include "net/testutil.h"
#include "testing/ports/ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace velkin::net::testutil {

using namespace std::chrono_literals;

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "velkin-net-XXXXXX").string();
  // mkdtemp replaces the X's in place. On failure `path_` stays empty, and the destructor then
  // removes nothing.
  if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

namespace {

pid_t Start(const std::vector<std::string>& argv, const std::string& log_file) {
  // Built before the fork, so the child need not allocate memory. The pointers borrow from `argv`,
  // which outlives the call.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // Append mode lets several commands share one log, as MakePki's do.
    int out = open(log_file.empty() ? "/dev/null" : log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    int in = open("/dev/null", O_RDONLY);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    if (in >= 0) dup2(in, 0);
    // In a group of its own, the child is not hit by signals sent to the test's group, such as
    // Ctrl-C in a terminal.
    setpgid(0, 0);
    execvp(args[0], args.data());
    // Reached only when execvp fails. 127 is the shell's code for a missing command, and _exit
    // skips the exit handlers and buffers copied from the parent.
    _exit(127);
  }
  // A failed fork gives -1, which the methods below treat as no child.
  return pid;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const std::string& log_file) : pid_(Start(argv, log_file)) {}

Child::~Child() { stop(); }

bool Child::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    // Forgotten once reaped, because the system may give the number to another process. The exit
    // status is dropped here, so a later wait() returns -1.
    pid_ = -1;
    return false;
  }
  return true;
}

int Child::wait(std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (pid_ > 0) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      // Exit code 3 gives 3; death by SIGTERM (15) gives 128 + 15 = 143. That leaves -1 for a
      // timeout or no child.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() > end) return -1;
    std::this_thread::sleep_for(5ms);
  }
  return -1;
}

void Child::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // Still unreaped after the 3s grace period, so it is killed; SIGKILL cannot be caught, and the
  // blocking waitpid then collects it.
  if (wait(3s) == -1 && pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
}

int RunCommand(const std::vector<std::string>& argv, const std::string& log_file) {
  Child c(argv, log_file);
  // On a timeout this returns -1 and the destructor of `c` stops the process.
  return c.wait(60s);
}

int FreePort() { return velkin::testing::PeerPort(); }

bool WaitForPort(int port, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    // Each attempt uses a fresh socket, since one whose connect failed is not portably reusable. A
    // successful probe reaches the server as a connection that closes at once.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    close(fd);
    if (rc == 0) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Fills `*out` only when every step worked; otherwise `*why` names the openssl subcommand that
// failed and its log.
bool MakePki(const std::string& dir, Pki* out, std::string* why) {
  Pki p;
  p.dir = dir;
  p.ca = dir + "/ca.pem";
  p.key = dir + "/leaf.key";
  p.good_cert = dir + "/good.pem";
  p.good_key = p.key;
  p.wrong_host_cert = dir + "/wronghost.pem";
  p.expired_cert = dir + "/expired.pem";
  p.unknown_cert = dir + "/unknown.pem";
  std::string log = dir + "/openssl.log";
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  auto run = [&](std::vector<std::string> argv) {
    if (RunCommand(argv, log) == 0) return true;
    *why = "openssl failed: " + argv[1] + " (see " + log + ")";
    return false;
  };
  // With `x509` set it makes a self-signed root valid for 2 days, without it a signing request.
  auto req = [&](const std::string& key, const std::string& out_file, const std::string& subj, bool x509) {
    std::vector<std::string> argv = {"openssl", "req"};
    if (x509) argv.insert(argv.end(), {"-x509", "-days", "2"});
    argv.insert(argv.end(), ec.begin(), ec.end());
    argv.insert(argv.end(), {"-keyout", key, "-out", out_file, "-subj", subj});
    return run(argv);
  };
  auto sign = [&](const std::string& csr, const std::string& ca, const std::string& ca_key, const std::string& cert,
                  const std::string& days, const std::string& san, int serial) {
    std::string ext = cert + ".ext";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // openssl reads it.
    std::ofstream(ext) << "subjectAltName=" << san << "\n";
    return run({"openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-set_serial",
                std::to_string(serial), "-days", days, "-extfile", ext, "-out", cert});
  };
  std::string csr = dir + "/leaf.csr";
  // The order matters: both CAs and the request must exist before anything is signed, and && stops
  // at the first failure. The certificates share one leaf key and differ from the good one in a
  // single respect besides the serial: the host name, an end date already past (-1 days), or the
  // CA.
  bool ok = req(dir + "/ca.key", p.ca, "/CN=Velkin Net Test CA", true) &&
            req(dir + "/other-ca.key", dir + "/other-ca.pem", "/CN=Untrusted Test CA", true) &&
            req(p.key, csr, "/CN=localhost", false) &&
            sign(csr, p.ca, dir + "/ca.key", p.good_cert, "2", "DNS:localhost,IP:127.0.0.1", 1) &&
            sign(csr, p.ca, dir + "/ca.key", p.wrong_host_cert, "2", "DNS:other.test", 2) &&
            sign(csr, p.ca, dir + "/ca.key", p.expired_cert, "-1", "DNS:localhost,IP:127.0.0.1", 3) &&
            sign(csr, dir + "/other-ca.pem", dir + "/other-ca.key", p.unknown_cert, "2", "DNS:localhost,IP:127.0.0.1", 4);
  if (ok) *out = p;
  return ok;
}

bool IsRoot() { return geteuid() == 0; }

bool HaveProgram(const std::string& name) {
  // `command -v` is a shell builtin, hence the sh.
  return RunCommand({"sh", "-c", "command -v " + name + " >/dev/null"}) == 0;
}

}  // namespace velkin::net::testutil
