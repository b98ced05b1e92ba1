// TlsStream: the client state machine run over any net::Stream.
#pragma once

#include <array>
#include <memory>

#include "net/browsertls/client.h"
#include "net/context.h"
#include "net/stream.h"
#include "net/tcp.h"

namespace velkin::net::browsertls {

class TlsStream : public net::Stream {
 public:
  // Runs the handshake over `raw` (bound it with Run(ctx, ...)). On failure the
  // alert is sent when possible, `raw` is closed and the error returned: a
  // certificate failure is a CertError, every other failure a TlsError, an early
  // end of the stream an EofError.
  static Task<base::Result<std::shared_ptr<TlsStream>>> Handshake(StreamPtr raw, Config config);

  Task<base::Result<size_t>> ReadSome(asio::mutable_buffer buf) override;
  Task<base::Err> Write(asio::const_buffer buf) override;
  // Sends close_notify, then ends the write side of the underlying stream.
  Task<base::Err> ShutdownWrite() override;
  void Close() override;
  asio::any_io_executor GetExecutor() override { return raw_->GetExecutor(); }
  std::string RemoteAddress() const override { return raw_->RemoteAddress(); }

  // The negotiated protocol ("h2", "http/1.1" or empty) and the rest of the session.
  const std::string& Alpn() const { return client_.alpn(); }
  const Client& Session() const { return client_; }

  TlsStream(StreamPtr raw, Config config) : raw_(std::move(raw)), client_(std::move(config)) {}

 private:
  Task<base::Err> flush();
  // Reads from the peer once and feeds the bytes; 0 at a clean end.
  Task<base::Result<size_t>> pull(const char* op);

  StreamPtr raw_;
  Client client_;
  Bytes pending_;  // decrypted data not yet returned
  size_t pendingOff_ = 0;
  bool writing_ = false;
  std::array<uint8_t, 17 * 1024> buf_{};
};

// Dials `address` ("host:port") with `dial` (plain TCP when empty) and runs the
// handshake, both bounded by `ctx`; the connection is closed on any failure.
Task<base::Result<std::shared_ptr<TlsStream>>> DialTls(Ctx ctx, DialFunc dial, std::string address, Config config);

}  // namespace velkin::net::browsertls
