// A QUIC client connection (ngtcp2 with GnuTLS) over a PacketConn, with HTTP/3
// requests (nghttp3), raw bidirectional streams and unreliable datagrams.
//
// Everything runs on the connection's strand: the packet reader, the writer, the
// timer and every callback of the libraries. Streams and requests are used from
// any task; they hop onto that strand for each operation.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "hysteria/config.h"
#include "hysteria/packetconn.h"
#include "net/context.h"
#include "net/stream.h"

namespace velkin::hysteria {

struct QuicOptions {
  TLSConfig tls;
  std::vector<std::string> alpn{"h3"};
  std::vector<std::string> extra_roots_pem;  // trusted besides the system roots
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(30)};
  bool datagrams = true;
  // Bytes per second the sender keeps under (0: the congestion controller alone).
  uint64_t max_send_rate = 0;
  // Non-zero: a PING after this long without traffic (a hopping client uses it
  // so that the server learns its new socket while the old one still receives).
  std::chrono::milliseconds keep_alive{0};
};

struct H3Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string header(std::string_view name) const;  // first match, lower-case names
};

class QuicConn;

// Handshakes with `peer` over `conn` (which the connection then owns).
net::Task<Result<std::shared_ptr<QuicConn>>> QuicConnect(net::Ctx ctx, PacketConnPtr conn, asio::ip::udp::endpoint peer,
                                                         QuicOptions opts, asio::any_io_executor strand);

class QuicConn : public std::enable_shared_from_this<QuicConn> {
 public:
  ~QuicConn();

  // One HTTP/3 request without a body. With `headers_only` the answer returns
  // once the header section is complete; otherwise the body (up to `max_body`
  // bytes) is read too.
  net::Task<Result<H3Response>> Request(net::Ctx ctx, std::vector<std::pair<std::string, std::string>> headers,
                                        bool headers_only, size_t max_body = 1 << 20);

  // A new bidirectional stream outside HTTP/3 (proxied connections), used from
  // `user` (its GetExecutor; default: the caller's executor).
  net::Task<Result<net::StreamPtr>> OpenStream(net::Ctx ctx, asio::any_io_executor user = {});

  // Queues one datagram; false when the peer takes no datagrams or it is too big.
  Err SendDatagram(std::string payload);
  // The next datagram from the peer.
  net::Task<Result<std::string>> ReceiveDatagram();
  // Largest datagram payload that fits one packet.
  size_t maxDatagramSize() const;

  // Caps the sender at this many bytes per second from now on (0: no cap).
  void SetMaxSendRate(uint64_t bytes_per_second);

  // The error that ended the connection, null while it is up.
  Err closedError() const;
  // Sends CONNECTION_CLOSE and ends everything; idempotent, any thread.
  void Close();

  struct Impl;
  explicit QuicConn(std::unique_ptr<Impl> impl);
  Impl* impl() { return impl_.get(); }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velkin::hysteria
