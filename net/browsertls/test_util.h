// Small helpers shared by the browsertls tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velkin::net::browsertls::testutil {

std::vector<uint8_t> FromHex(std::string_view hex);
std::string ToHex(const uint8_t* p, size_t n);
template <class C>
std::string ToHex(const C& c) { return ToHex(c.data(), c.size()); }

// Whole file as text; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// Runs a shell command and returns its standard output and exit status.
struct CommandResult {
  int status = -1;
  std::string out;
};
CommandResult RunCommand(const std::string& command);

}  // namespace velkin::net::browsertls::testutil

#include <optional>

namespace velkin::net::browsertls::testutil {

// Test certificates made with libcrypto, as PEM text.
enum class KeyKind { Rsa, EcdsaP256, EcdsaP384, Ed25519 };
struct Pem {
  std::string cert, key;
};
// A self-signed CA.
Pem MakeCa(KeyKind kind, const std::string& commonName);
// An intermediate CA signed by `ca`.
Pem MakeIntermediate(const Pem& ca, KeyKind kind, const std::string& commonName);
// A server certificate signed by `ca` for the DNS names and IP addresses in
// `names` ("a.example", "127.0.0.1"), valid from now+notBeforeDays to now+notAfterDays.
Pem MakeLeaf(const Pem& ca, KeyKind kind, const std::vector<std::string>& names, int notBeforeDays = -1,
             int notAfterDays = 30);

// Writes text to a new file in a fresh temporary folder and returns its path; the
// folder goes away when the program exits.
std::string WriteTemp(const std::string& name, const std::string& text);

// A child process that is killed (by its pid) and reaped when this goes away.
class Process {
 public:
  explicit Process(const std::vector<std::string>& argv, bool quiet = true);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
};

// A free TCP port on 127.0.0.1 (bound and released).
int FreePort();
// Connects to 127.0.0.1:port, retrying until `timeoutMs`; -1 on failure.
int ConnectLoopback(int port, int timeoutMs);

}  // namespace velkin::net::browsertls::testutil
