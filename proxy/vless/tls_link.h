// The browser TLS client of net/browsertls run over one of the core's sockets.
// Records from the server are fed to the client one at a time, so that a
// layer above (Vision) can stop reading through TLS at a record boundary and
// take the bytes that follow raw.
#pragma once

#include <memory>
#include <vector>

#include "net/browsertls/client.h"
#include "proxy/connection.h"
#include "proxy/vless/wire.h"

namespace velkin::proxy::vless {

// Waits until `s` is readable and reads what it has into a buffer of the
// calling thread (empty at the end of the stream); valid until the next wait.
Task<Result<ByteSpan>> ReadReady(Socket& s, const char* op);

class TlsLink {
 public:
  TlsLink(Socket& socket, net::browsertls::Config config);

  // Runs the handshake. Time limits are the caller's (closing the socket ends
  // a wait). Errors: net::CertError for a rejected certificate, net::TlsError
  // otherwise, an EofError when the server ends the connection early.
  Task<Err> handshake();

  // Appends the application data of the next records to `out` (at least one
  // byte): every complete record already received, or with `oneRecord` only the
  // next one (so that the caller can stop at a record boundary). 0 when the
  // server ended the stream cleanly (close_notify, or the end of the connection
  // between records). Errors are final.
  Task<Result<size_t>> read(std::vector<uint8_t>& out, bool oneRecord = false);
  // Encrypts and sends `data` (with anything the client had queued first).
  Task<Err> write(ByteSpan data);
  // Sends close_notify.
  Task<Err> close();

  // The bytes read from the socket but not yet given to the TLS client.
  std::vector<uint8_t> takeUnread();
  net::browsertls::Client& session() { return client_; }
  Socket& socket() { return socket_; }

 private:
  Task<Err> flush();
  // Feeds the next complete record; false when none is buffered.
  bool feedRecord(Err& err);
  // Reads more bytes from the socket; 0 at its end.
  Task<Result<size_t>> fill(const char* op);

  Socket& socket_;
  net::browsertls::Client client_;
  std::vector<uint8_t> in_;
  size_t inOff_ = 0;
};

}  // namespace velkin::proxy::vless
