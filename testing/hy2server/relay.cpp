// What the server proxies: TCP connections on bidirectional streams and UDP
// sessions over datagrams.
#include <algorithm>
#include <cstring>

#include <asio/connect.hpp>
#include <asio/write.hpp>

#include "base/format.h"
#include "testing/hy2server/internal.h"

namespace velkin::testing::hy2 {

namespace {

constexpr uint64_t kStreamAbort = 0x101;  // H3_GENERAL_PROTOCOL_ERROR, as a plain stream error
constexpr size_t kReadChunk = 64 << 10;
constexpr auto kDialTimeout = std::chrono::seconds(5);
constexpr uint64_t kEndlessLimit = 64 << 20;  // bytes an endless answer gives before it stops by itself

// "host:port" with an IPv6 host in brackets.
bool splitHostPort(const std::string& addr, std::string& host, std::string& port) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == addr.size()) return false;
  host = addr.substr(0, colon);
  port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return true;
}

std::string hostPort(const asio::ip::address& ip, uint16_t port) {
  return ip.is_v6() ? "[" + ip.to_string() + "]:" + std::to_string(port) : ip.to_string() + ":" + std::to_string(port);
}

}  // namespace

class ProxyStream : public std::enable_shared_from_this<ProxyStream> {
 public:
  ProxyStream(const std::shared_ptr<Conn>& c, int64_t id)
      : conn_(c), srv_(c->srv), id_(id), sock_(c->srv.io), resolver_(c->srv.io), dial_timer_(c->srv.io) {}

  void data(const uint8_t* d, size_t len, bool fin) {
    if (closed_) return;
    if (len) in_.append(reinterpret_cast<const char*>(d), len);
    in_fin_ = in_fin_ || fin;
    if (state_ == State::Request) {
      parseRequest();
    } else if (state_ == State::Relaying) {
      pumpToTarget();
    } else if (state_ == State::Answered) {
      // The stream is refused: whatever else the client sends is read and dropped.
      if (auto c = conn_.lock()) c->extendRead(id_, in_.size());
      in_.clear();
    }
  }

  void acked() {
    if (closed_) return;
    if (state_ == State::Relaying) readTarget();
    if (state_ == State::Endless) pumpEndless();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    asio::error_code ec;
    resolver_.cancel();
    dial_timer_.cancel();
    sock_.close(ec);
  }

 private:
  enum class State { Request, Dialing, Relaying, Answered, Endless };

  SendBuf* out() {
    auto c = conn_.lock();
    if (!c) return nullptr;
    auto it = c->raw_out.find(id_);
    return it == c->raw_out.end() ? nullptr : &it->second;
  }

  void abort() {
    if (auto c = conn_.lock()) c->shutdownStream(id_, kStreamAbort);
    close();
  }

  void parseRequest() {
    auto c = conn_.lock();
    if (!c) return;
    auto req = hysteria::ParseTCPRequest(in_);
    if (req.err) {
      abort();
      return;
    }
    if (!req.value) {
      if (in_fin_) abort();
      return;
    }
    c->extendRead(id_, req.used);
    in_.erase(0, req.used);
    target_ = req.value->address;
    srv_.count([](Hy2Counters& n) { ++n.tcp_requests; });
    c->raw_out[id_];  // the send side exists from now on
    switch (srv_.fault.load()) {
      case Hy2Fault::MalformedTCPResponse: {
        std::string junk = "\x07not a proxy answer";
        junk += hysteria::RandomPadding(32);
        state_ = State::Answered;
        c->raw_out[id_].push(std::move(junk));
        c->raw_out[id_].fin_wanted = true;
        c->kick();
        data(nullptr, 0, false);
        return;
      }
      case Hy2Fault::EndlessTCPResponse: {
        // Status OK and a message length of a gigabyte, then filler for as long
        // as the client keeps taking it.
        std::string head(1, '\0');
        hysteria::AppendVarint(head, uint64_t{1} << 30);
        state_ = State::Endless;
        c->raw_out[id_].push(std::move(head));
        pumpEndless();
        return;
      }
      default:
        break;
    }
    if (srv_.refuse.load()) {
      refuse("connection refused by the server's rules");
      return;
    }
    if (int64_t ms = srv_.delay_ms.load(); ms > 0) {
      state_ = State::Dialing;
      auto self = shared_from_this();
      dial_timer_.expires_after(std::chrono::milliseconds(ms));
      dial_timer_.async_wait([self](const asio::error_code& ec) {
        if (!ec && !self->closed_) self->dial();
      });
      return;
    }
    dial();
  }

  void respond(bool ok, const std::string& message) {
    auto c = conn_.lock();
    if (!c) return;
    auto resp = hysteria::EncodeTCPResponse(ok, message, hysteria::RandomLength(0, 64));
    if (!resp.ok()) {
      abort();
      return;
    }
    c->raw_out[id_].push(std::move(*resp));
    if (!ok) c->raw_out[id_].fin_wanted = true;
    c->kick();
  }

  void refuse(const std::string& message) {
    srv_.count([](Hy2Counters& n) { ++n.tcp_refused; });
    state_ = State::Answered;
    respond(false, message);
    data(nullptr, 0, false);
  }

  void dial() {
    std::string host, port;
    if (!splitHostPort(target_, host, port)) {
      refuse("bad address " + target_);
      return;
    }
    state_ = State::Dialing;
    auto self = shared_from_this();
    dial_timer_.expires_after(kDialTimeout);
    dial_timer_.async_wait([self](const asio::error_code& ec) {
      if (!ec && self->state_ == State::Dialing) {
        self->timed_out_ = true;
        self->resolver_.cancel();
        asio::error_code ignored;
        self->sock_.close(ignored);
      }
    });
    resolver_.async_resolve(host, port, [self](const asio::error_code& ec, asio::ip::tcp::resolver::results_type results) {
      if (self->closed_) return;
      if (ec) {
        self->dialFailed(ec);
        return;
      }
      asio::async_connect(self->sock_, results, [self](const asio::error_code& ec2, const asio::ip::tcp::endpoint&) {
        if (self->closed_) return;
        if (ec2) {
          self->dialFailed(ec2);
          return;
        }
        self->dial_timer_.cancel();
        asio::error_code ignored;
        self->sock_.set_option(asio::ip::tcp::no_delay(true), ignored);
        self->state_ = State::Relaying;
        self->respond(true, "");
        self->pumpToTarget();
        self->readTarget();
      });
    });
  }

  void dialFailed(const asio::error_code& ec) {
    dial_timer_.cancel();
    refuse(timed_out_ ? "dial " + target_ + ": timed out" : "dial " + target_ + ": " + ec.message());
  }

  // Client → target. The client's bytes wait in in_ until the socket took
  // them; only then is the stream window extended, so a slow target slows the
  // client instead of filling our memory.
  void pumpToTarget() {
    if (closed_ || writing_) return;
    if (in_.empty()) {
      if (in_fin_ && !shut_sent_) {
        shut_sent_ = true;
        asio::error_code ec;
        sock_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
      }
      return;
    }
    writing_ = true;
    wbuf_.swap(in_);
    auto self = shared_from_this();
    asio::async_write(sock_, asio::buffer(wbuf_), [self](const asio::error_code& ec, size_t n) {
      self->writing_ = false;
      if (self->closed_) return;
      if (ec) {
        self->abort();
        return;
      }
      if (auto c = self->conn_.lock()) {
        c->extendRead(self->id_, n);
        c->kick();
      }
      self->srv_.count([n](Hy2Counters& k) { k.bytes_from_clients += n; });
      self->wbuf_.clear();
      self->pumpToTarget();
    });
  }

  // Target → client, while the client has acknowledged enough of what we sent.
  void readTarget() {
    if (closed_ || reading_ || target_eof_) return;
    SendBuf* sb = out();
    if (!sb || sb->unacked() >= kMaxUnacked) return;
    reading_ = true;
    auto self = shared_from_this();
    sock_.async_read_some(asio::buffer(rbuf_), [self](const asio::error_code& ec, size_t n) {
      self->reading_ = false;
      if (self->closed_) return;
      auto c = self->conn_.lock();
      SendBuf* sb = self->out();
      if (!c || !sb) return;
      if (n > 0) {
        sb->push(std::string(self->rbuf_.data(), n));
        self->srv_.count([n](Hy2Counters& k) { k.bytes_to_clients += n; });
        c->kick();
      }
      if (ec == asio::error::eof) {
        self->target_eof_ = true;
        sb->fin_wanted = true;
        c->kick();
        return;
      }
      if (ec) {
        self->abort();
        return;
      }
      self->readTarget();
    });
  }

  void pumpEndless() {
    auto c = conn_.lock();
    SendBuf* sb = out();
    if (!c || !sb) return;
    while (sb->unacked() < kMaxUnacked && endless_sent_ < kEndlessLimit) {
      sb->push(std::string(kReadChunk, 'x'));
      endless_sent_ += kReadChunk;
    }
    c->kick();
  }

  std::weak_ptr<Conn> conn_;
  Server& srv_;
  int64_t id_;
  State state_ = State::Request;
  std::string target_;
  std::string in_, wbuf_;
  bool in_fin_ = false, writing_ = false, shut_sent_ = false;
  bool reading_ = false, target_eof_ = false, closed_ = false, timed_out_ = false;
  uint64_t endless_sent_ = 0;
  asio::ip::tcp::socket sock_;
  asio::ip::tcp::resolver resolver_;
  asio::steady_timer dial_timer_;
  std::vector<char> rbuf_ = std::vector<char>(kReadChunk);
};

std::shared_ptr<ProxyStream> NewProxyStream(const std::shared_ptr<Conn>& c, int64_t id) {
  return std::make_shared<ProxyStream>(c, id);
}
void ProxyData(ProxyStream& p, const uint8_t* data, size_t len, bool fin) { p.data(data, len, fin); }
void ProxyAcked(ProxyStream& p) { p.acked(); }
void ProxyClose(ProxyStream& p) { p.close(); }

// ---- UDP ----

struct UDPSession : std::enable_shared_from_this<UDPSession> {
  UDPSession(const std::shared_ptr<Conn>& c, uint32_t id) : conn(c), id(id), v4(c->srv.io), v6(c->srv.io) {}

  std::weak_ptr<Conn> conn;
  uint32_t id;
  hysteria::Reassembler reassembler;
  asio::ip::udp::socket v4, v6;
  std::vector<uint8_t> buf4 = std::vector<uint8_t>(65536), buf6 = std::vector<uint8_t>(65536);
  asio::ip::udp::endpoint from4, from6;
  uint16_t next_packet = 0;
  bool closed = false;
  std::chrono::steady_clock::time_point last_used = std::chrono::steady_clock::now();

  asio::ip::udp::socket* socketFor(const asio::ip::udp::endpoint& to) {
    auto& s = to.address().is_v4() ? v4 : v6;
    if (!s.is_open()) {
      asio::error_code ec;
      s.open(to.protocol(), ec);
      if (!ec) s.bind(asio::ip::udp::endpoint(to.protocol(), 0), ec);
      if (ec) {
        s.close(ec);
        return nullptr;
      }
      receive(s, to.address().is_v4() ? buf4 : buf6, to.address().is_v4() ? from4 : from6);
    }
    return &s;
  }

  void receive(asio::ip::udp::socket& s, std::vector<uint8_t>& buf, asio::ip::udp::endpoint& from) {
    auto self = shared_from_this();
    s.async_receive_from(asio::buffer(buf), from, [self, &s, &buf, &from](const asio::error_code& ec, size_t n) {
      if (self->closed || ec == asio::error::operation_aborted) return;
      auto c = self->conn.lock();
      if (!c) return;
      if (!ec && !c->srv.refuse.load()) {
        self->last_used = std::chrono::steady_clock::now();
        hysteria::UDPMessage m;
        m.session = self->id;
        m.packet = self->next_packet++;
        m.address = hostPort(from.address(), from.port());
        m.payload.assign(reinterpret_cast<const char*>(buf.data()), n);
        c->sendUDP(m);
      }
      self->receive(s, buf, from);
    });
  }
};

void UDPIn(Conn& c, hysteria::UDPMessage m) {
  auto it = c.udp.find(m.session);
  if (it == c.udp.end()) {
    // The protocol never says a session is over, so a long connection would
    // collect them (one per SOCKS association, for instance): at the cap the
    // one idle longest makes room.
    if (c.udp.size() >= kMaxUDPSessions) {
      auto oldest = std::min_element(c.udp.begin(), c.udp.end(),
                                     [](const auto& a, const auto& b) { return a.second->last_used < b.second->last_used; });
      UDPClose(*oldest->second);
      c.udp.erase(oldest);
    }
    it = c.udp.emplace(m.session, std::make_shared<UDPSession>(c.shared_from_this(), m.session)).first;
  }
  auto s = it->second;
  s->last_used = std::chrono::steady_clock::now();
  auto whole = s->reassembler.Feed(std::move(m));
  if (!whole) return;
  c.srv.count([](Hy2Counters& n) { ++n.udp_messages_in; });
  if (!c.srv.opts.udp || c.srv.refuse.load()) return;
  std::string host, port;
  if (!splitHostPort(whole->address, host, port)) return;
  asio::error_code ec;
  asio::ip::udp::endpoint to;
  auto ip = asio::ip::make_address(host, ec);
  if (!ec) {
    int p = std::atoi(port.c_str());
    if (p <= 0 || p > 65535) return;
    to = asio::ip::udp::endpoint(ip, static_cast<uint16_t>(p));
  } else {
    // A name: looked up right here (a test server; names are local ones).
    asio::ip::udp::resolver r(c.srv.io);
    auto results = r.resolve(host, port, ec);
    if (ec || results.empty()) return;
    to = results.begin()->endpoint();
  }
  auto* sock = s->socketFor(to);
  if (!sock) return;
  sock->send_to(asio::buffer(whole->payload), to, 0, ec);
  if (!ec) {
    size_t n = whole->payload.size();
    c.srv.count([n](Hy2Counters& k) { k.bytes_from_clients += n; });
  }
}

void UDPClose(UDPSession& s) {
  s.closed = true;
  asio::error_code ec;
  s.v4.close(ec);
  s.v6.close(ec);
}

void Conn::sendUDP(const hysteria::UDPMessage& m) {
  size_t max = maxDatagram();
  std::vector<hysteria::UDPMessage> parts;
  if (srv.fault.load() == Hy2Fault::OversizedUDPFragments) {
    // 255 full-size fragments of one packet: far more than any datagram.
    size_t room = max > hysteria::UDPHeaderSize(m.address) ? max - hysteria::UDPHeaderSize(m.address) : 1;
    for (int i = 0; i < 255; ++i) {
      hysteria::UDPMessage f = m;
      f.frag_id = static_cast<uint8_t>(i);
      f.frag_count = 255;
      f.payload.assign(room, static_cast<char>('a' + i % 26));
      parts.push_back(std::move(f));
    }
  } else {
    auto frags = hysteria::Fragment(m, max);
    if (!frags.ok()) return;
    parts = std::move(*frags);
  }
  for (auto& f : parts) {
    if (dgram_out.size() >= kMaxQueuedDatagrams) break;  // like a full socket buffer
    std::string out;
    if (hysteria::EncodeUDPMessage(f, out)) return;
    dgram_out.push_back(std::move(out));
  }
  size_t n = m.payload.size();
  srv.count([n](Hy2Counters& k) {
    ++k.udp_messages_out;
    k.bytes_to_clients += n;
  });
  kick();
}

}  // namespace velkin::testing::hy2
