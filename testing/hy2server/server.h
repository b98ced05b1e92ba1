// A Hysteria 2 server for tests, on the same libraries as our client (ngtcp2 server
// side with GnuTLS, nghttp3): authentication, TCP and UDP relay, Salamander,
// several listening ports (for hopping), a refuse switch, faults for bad-input
// tests, and counters. It runs on its own thread(s), not on the process-wide run
// loop, so a test can stop and restart it while the client keeps running.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace velkin::testing {

struct Hy2ServerOptions {
  std::string password = "secret";  // the accepted Hysteria-Auth value
  // PEM files of the certificate chain and key. Empty: the server uses a
  // self-signed ECDSA certificate for "localhost" and 127.0.0.1, made once per
  // process, so a restarted server keeps the pin a client has.
  std::string cert_pem_file, key_pem_file;
  std::string ip = "127.0.0.1";
  // One UDP socket per port, all serving the same connections (a connection may
  // move between them, as a hopping client does). Empty: one port from the kernel.
  std::vector<uint16_t> ports;
  std::string salamander_password;  // non-empty: every port speaks Salamander
  bool udp = true;                  // Hysteria-UDP in the answer; false: UDP messages dropped
  std::string rx_rate = "auto";     // Hysteria-CC-RX in the answer (bytes per second, or "auto")
};

// Misbehaviour for bad-input tests; None is a correct server.
enum class Hy2Fault {
  None,
  NeverAnswerAuth,         // the authentication request gets no answer
  MalformedTCPResponse,    // garbage instead of the proxy answer
  EndlessTCPResponse,      // a proxy answer whose message/padding never ends
  OversizedUDPFragments,   // UDP replies as fragments whose total exceeds any sane size
  UnexpectedStreamType,    // opens a unidirectional stream of an unknown type and a
                           // bidirectional stream towards the client after auth
  DropAllPackets,          // reads and ignores every packet (no handshake completes)
};

struct Hy2Counters {
  uint64_t handshakes = 0;      // QUIC handshakes completed
  uint64_t auth_ok = 0;         // answered 233
  uint64_t auth_rejected = 0;   // answered 404
  uint64_t tcp_requests = 0;    // proxy requests read
  uint64_t tcp_refused = 0;     // answered with an error (refuse switch or failed dial)
  uint64_t udp_messages_in = 0; // whole UDP messages from clients (after reassembly)
  uint64_t udp_messages_out = 0;
  uint64_t bytes_from_clients = 0;  // relayed payload bytes, TCP and UDP
  uint64_t bytes_to_clients = 0;
  std::map<uint16_t, uint64_t> packets_per_port;  // UDP packets received on each listening port
};

class Hy2Server {
 public:
  static base::Result<std::unique_ptr<Hy2Server>> Start(Hy2ServerOptions options);
  ~Hy2Server();  // Stop()

  const std::vector<uint16_t>& Ports() const;  // the bound ports, in the order given
  std::string CertificatePem() const;          // the leaf certificate
  std::string PinSHA256() const;               // SHA-256 of the leaf's DER, 64 lower-case hex digits

  // true: every proxy request is answered with an error and every UDP message is
  // dropped; authentication still succeeds.
  void SetRefuse(bool refuse);
  // Every proxy request waits this long before the server dials its target (a
  // slow server); zero is none.
  void SetDelay(std::chrono::milliseconds delay);
  void SetFault(Hy2Fault fault);
  Hy2Counters Counters() const;

  // Closes every connection (CONNECTION_CLOSE) and socket and joins its threads;
  // idempotent. Start again with the same ports to play a server restart.
  void Stop();
  // Like Stop, but the clients are not told: a server that crashed. A server
  // started again in this process answers their next packets with a stateless
  // reset, so they learn at once instead of at their idle timeout.
  void Crash();

  struct Impl;

 private:
  explicit Hy2Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velkin::testing

// Also: an executable `hy2_test_server` (testing/hy2server/main.cpp):
//   hy2_test_server --ip 127.0.0.1 --ports 4433,4434 --password X [--obfs PW] [--cert F --key F] [--no-udp]
// prints one line "listening IP:PORT[,PORT...]" on stdout once ready, then serves until SIGTERM or SIGINT
// (or stdin closes), so that benchmarks can run the server in a process of its own.
