// Standard TLS (OpenSSL 3, TLS 1.2 and 1.3) as a Stream over any Stream.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "net/context.h"
#include "net/stream.h"
#include "net/tcp.h"

namespace velkin::net {

enum class TlsVersion { Tls12, Tls13 };

struct TlsConfig {
  // Sent as SNI and verified against the certificate. An IP literal is checked
  // against the certificate's IP addresses and sent without SNI.
  std::string server_name;
  // Offered application protocols in order of preference, e.g. {"h2", "http/1.1"}.
  std::vector<std::string> alpn;
  // Accept any certificate (tests, explicit user choice). Never the default.
  bool insecure_skip_verify = false;
  // Hex SHA-256 of the server's leaf certificate (DER). When set it replaces
  // chain and host name verification: the handshake succeeds only on a match.
  std::string pin_sha256;
  // Roots trusted besides (or instead of) the system store: PEM texts and files.
  std::vector<std::string> extra_roots_pem;
  std::string ca_file;
  bool use_system_roots = true;
  TlsVersion min_version = TlsVersion::Tls12;
  TlsVersion max_version = TlsVersion::Tls13;
  // Read the network up to the next record boundary (a header, then a body)
  // instead of whatever is queued; it never waits for more than is there.
  bool read_by_record = true;
};

// Server side, for tests and local endpoints.
struct TlsServerConfig {
  std::string cert_file;  // PEM chain, leaf first
  std::string key_file;   // PEM private key
  std::vector<std::string> alpn;  // accepted protocols in order of preference
};

class TlsStream;

// Runs the client handshake over `inner` (which the TLS stream then owns). A
// certificate that does not verify gives a CertError with the X509 result.
Task<base::Result<std::shared_ptr<TlsStream>>> TlsConnect(Ctx ctx, StreamPtr inner, TlsConfig cfg);
Task<base::Result<std::shared_ptr<TlsStream>>> TlsAccept(Ctx ctx, StreamPtr inner, TlsServerConfig cfg);

class TlsStream : public Stream {
 public:
  ~TlsStream() override;

  Task<base::Result<size_t>> ReadSome(asio::mutable_buffer buf) override;
  Task<base::Err> Write(asio::const_buffer buf) override;
  // Sends close_notify; the inner stream stays open for reading.
  Task<base::Err> ShutdownWrite() override;
  void Close() override;
  asio::any_io_executor GetExecutor() override { return inner_->GetExecutor(); }
  std::string RemoteAddress() const override { return inner_->RemoteAddress(); }

  // The protocol chosen by ALPN, or empty.
  std::string Alpn() const;
  // "TLSv1.2" or "TLSv1.3".
  std::string Version() const;

  struct Impl;
  explicit TlsStream(std::unique_ptr<Impl> impl, StreamPtr inner);

 private:
  std::unique_ptr<Impl> impl_;
  StreamPtr inner_;
};

}  // namespace velkin::net
