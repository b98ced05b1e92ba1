// Inside the test server. Everything below runs on the server's one io_context
// thread, except Impl's counters, switches and lifecycle (any thread).
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <gnutls/gnutls.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "hysteria/frames.h"
#include "hysteria/gso.h"
#include "hysteria/salamander.h"
#include "testing/hy2server/cert.h"
#include "testing/hy2server/server.h"

namespace velkin::testing::hy2 {

inline constexpr size_t kCidLen = 18;
inline constexpr uint64_t kStreamWindow = 4 << 20;  // per proxied stream, each way
inline constexpr uint64_t kConnWindow = 16 << 20;
inline constexpr size_t kMaxUnacked = 2 << 20;      // bytes read from a target and not yet acked by the client
inline constexpr size_t kMaxQueuedDatagrams = 1024;
inline constexpr size_t kMaxUDPSessions = 256;      // per connection

ngtcp2_tstamp Now();

class Conn;

// One listening UDP socket.
struct Listener {
  explicit Listener(asio::io_context& io) : sock(io) {}
  uint16_t port = 0;
  asio::ip::udp::socket sock;
  sockaddr_storage local_sa{};
  socklen_t local_len = 0;
  bool gso = true;  // until the path refuses a segmented send
  std::vector<uint8_t> buf = std::vector<uint8_t>(65536);
  std::vector<uint8_t> plain = std::vector<uint8_t>(65536);
  asio::ip::udp::endpoint from;
};

}  // namespace velkin::testing::hy2

namespace velkin::testing {

using base::Err;

struct Hy2Server::Impl {
  Hy2ServerOptions opts;
  hy2::Identity identity;
  gnutls_certificate_credentials_t cred = nullptr;
  std::optional<hysteria::Salamander> obfs;
  std::vector<uint16_t> ports;

  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  std::mutex life_mu;  // Stop
  bool stopped = false;
  std::atomic<bool> loop_done{false};

  // On the io thread.
  std::vector<std::unique_ptr<hy2::Listener>> listeners;
  std::map<std::string, std::shared_ptr<hy2::Conn>> by_cid;
  std::set<std::shared_ptr<hy2::Conn>> conns;
  // Salamander's output: a batch and a salt per packet.
  std::vector<uint8_t> out_buf = std::vector<uint8_t>(65536 + hysteria::kMaxBatchSegments * hysteria::Salamander::kSaltLen);

  std::atomic<bool> refuse{false};
  std::atomic<int64_t> delay_ms{0};  // before each proxy request's dial
  std::atomic<Hy2Fault> fault{Hy2Fault::None};
  mutable std::mutex mu;
  Hy2Counters counters;

  ~Impl();

  template <class F>
  void count(F f) {
    std::lock_guard lock(mu);
    f(counters);
  }

  void startReading(hy2::Listener& l);
  void receive(hy2::Listener& l, const uint8_t* data, size_t n);
  void onPacket(hy2::Listener& l, const uint8_t* data, size_t n);
  void sendFrom(hy2::Listener& l, const asio::ip::udp::endpoint& to, const uint8_t* data, size_t n);
  // Packets of `seg` bytes back to back (the last may be shorter), in one
  // segmented send where the path allows it.
  void sendBatch(hy2::Listener& l, const asio::ip::udp::endpoint& to, const uint8_t* data, size_t n, size_t seg);
  void addCid(const ngtcp2_cid& cid, const std::shared_ptr<hy2::Conn>& c);
  void dropCid(const ngtcp2_cid& cid);
  void remove(const std::shared_ptr<hy2::Conn>& c);
  void closeAll(bool tell_clients);
  void shutdown(bool tell_clients);  // Stop, Crash
  Err newConn(hy2::Listener& l, const uint8_t* data, size_t n);
  void statelessReset(hy2::Listener& l, const ngtcp2_cid& dcid, size_t pktlen);
};

}  // namespace velkin::testing

namespace velkin::testing::hy2 {

using Server = Hy2Server::Impl;

// A proxied TCP connection: one client bidirectional stream and one TCP socket.
class ProxyStream;
// A UDP session of one connection: its reassembly and its socket towards targets.
struct UDPSession;

// Stream send state shared by everything the connection writes on a stream that
// is not HTTP/3: bytes stay in `chunks` until acknowledged (ngtcp2 refers to them).
struct SendBuf {
  std::deque<std::string> chunks;
  uint64_t chunks_base = 0;  // stream offset of chunks.front()
  uint64_t queued = 0;       // stream offset after the last queued byte
  uint64_t sent = 0;         // stream offset handed to ngtcp2
  bool fin_wanted = false, fin_sent = false, blocked = false;
  void push(std::string data) {
    queued += data.size();
    chunks.push_back(std::move(data));
  }
  uint64_t unacked() const { return queued - chunks_base; }
  bool pending() const { return !blocked && (sent < queued || (fin_wanted && !fin_sent)); }
  void ack(uint64_t upto) {
    while (!chunks.empty() && chunks_base + chunks.front().size() <= upto) {
      chunks_base += chunks.front().size();
      chunks.pop_front();
    }
  }
};

struct H3Request {
  std::string method, path, authority, auth;
  bool oversized = false;  // a header value too long to read
  bool answered = false;
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  explicit Conn(Server& s);
  ~Conn();

  Err init(const ngtcp2_pkt_hd& hd, Listener& l, const asio::ip::udp::endpoint& from);
  void onPacket(Listener& l, const asio::ip::udp::endpoint& from, const uint8_t* data, size_t n);
  // Schedules a write pass (safe inside library callbacks).
  void kick();
  // Sends CONNECTION_CLOSE (no error) and lets go of everything.
  void closeNow();
  void teardown();
  bool dead() const { return dead_; }

  Server& srv;
  ngtcp2_conn* conn = nullptr;
  nghttp3_conn* h3 = nullptr;
  bool authed = false;
  std::map<int64_t, std::shared_ptr<ProxyStream>> proxies;
  std::map<int64_t, SendBuf> raw_out;  // non-HTTP/3 streams we write: proxies and faults
  std::map<int64_t, std::string> undecided;  // client bidi streams before their first varint
  std::set<int64_t> h3_streams;
  std::map<int64_t, H3Request> requests;
  std::map<uint32_t, std::shared_ptr<UDPSession>> udp;
  std::deque<std::string> dgram_out;
  std::set<std::string> cids;

  // Callbacks (library → connection).
  int onStreamData(uint32_t flags, int64_t id, const uint8_t* data, size_t len);
  int onAcked(int64_t id, uint64_t offset, uint64_t len);
  int onStreamClose(uint32_t flags, int64_t id, uint64_t code);
  int onStreamReset(int64_t id);
  int onExtendStream(int64_t id);
  void onDatagram(const uint8_t* data, size_t len);
  int onHandshakeDone();
  int setupH3();
  void answer(int64_t id);
  void shutdownStream(int64_t id, uint64_t code);
  void extendRead(int64_t id, size_t n);
  size_t maxDatagram() const;
  void sendUDP(const hysteria::UDPMessage& m);

 private:
  void write();
  ngtcp2_ssize nextPacket(ngtcp2_path* path, uint8_t* buf, size_t len, ngtcp2_tstamp ts);
  void armTimer();
  void fail(int liberr);
  void finish(std::chrono::nanoseconds after);
  void decideStream(int64_t id);
  void openFaultStreams();

  gnutls_session_t tls_ = nullptr;
  ngtcp2_crypto_conn_ref ref_{};
  asio::steady_timer timer_;
  bool write_posted_ = false, dead_ = false, closing_ = false;
  bool timer_armed_ = false;
  int64_t last_raw_ = -1;  // the raw stream written last (round robin)
  ngtcp2_tstamp timer_at_ = 0;
  ngtcp2_tstamp pace_at_ = 0;  // when the next burst is due, after one cut short for pacing
  void sendOut(const uint8_t* data, size_t n);

  std::vector<uint8_t> wbuf_ = std::vector<uint8_t>(65536);  // the writer's packets
  std::string close_pkt_;
  // ngtcp2 is always given the connection's first path, and every packet goes
  // out of the listener and to the address of the latest authentic packet. A
  // hopping client changes port and socket every few seconds (tens of
  // milliseconds in tests); as a migration per hop, ngtcp2 0.12 ran out of
  // connection IDs and failed path validations. The client does the same on
  // its side: its connection sees one stable server address.
  ngtcp2_path_storage path_{};
  Listener* reply_from_ = nullptr;
  asio::ip::udp::endpoint reply_to_;
};

// Relay entry points (relay.cpp).
std::shared_ptr<ProxyStream> NewProxyStream(const std::shared_ptr<Conn>& c, int64_t id);
// Bytes of the client on the stream (the request first, then payload).
void ProxyData(ProxyStream& p, const uint8_t* data, size_t len, bool fin);
// The client acked our bytes: room to read more from the target.
void ProxyAcked(ProxyStream& p);
void ProxyClose(ProxyStream& p);
void UDPIn(Conn& c, hysteria::UDPMessage m);
void UDPClose(UDPSession& s);

}  // namespace velkin::testing::hy2
