// The server's sockets, its connection table and its lifecycle.
#include "testing/hy2server/server.h"

#include <poll.h>

#include <cstring>

#include <asio/post.hpp>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "base/format.h"
#include "base/random.h"
#include "testing/hy2server/internal.h"

namespace velkin::testing {

using hy2::Conn;
using hy2::Listener;

namespace hy2 {

ngtcp2_tstamp Now() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// The secret behind stateless reset tokens is the same for every server of the
// process, so a restarted server can end the connections of the one before.
const uint8_t* ResetSecret() {
  static const auto* secret = [] {
    auto* s = new std::array<uint8_t, 32>();
    base::RandomFill(s->data(), s->size());
    return s;
  }();
  return secret->data();
}

}  // namespace hy2

namespace {

std::string cidKey(const uint8_t* data, size_t len) { return std::string(reinterpret_cast<const char*>(data), len); }

}  // namespace

Hy2Server::Impl::~Impl() {
  if (cred) gnutls_certificate_free_credentials(cred);
}

void Hy2Server::Impl::receive(Listener& l, const uint8_t* data, size_t n) {
  count([&](Hy2Counters& c) { ++c.packets_per_port[l.port]; });
  if (fault.load() == Hy2Fault::DropAllPackets) return;
  if (obfs) {
    size_t plain = 0;
    if (obfs->Deobfuscate(data, n, l.plain.data(), plain)) onPacket(l, l.plain.data(), plain);
  } else {
    onPacket(l, data, n);
  }
}

void Hy2Server::Impl::startReading(Listener& l) {
  l.sock.async_wait(asio::socket_base::wait_read, [this, &l](const asio::error_code& ec) {
    if (ec == asio::error::operation_aborted || !l.sock.is_open()) return;
    // Whatever is queued on the socket is taken now, without a trip through
    // the reactor each; the connections write once afterwards. With GRO one
    // read may bring several packets of one sender, cut apart here.
    for (int i = 0; i < 64 && l.sock.is_open(); ++i) {
      socklen_t len = static_cast<socklen_t>(l.from.capacity());
      size_t seg = 0;
      ssize_t got = hysteria::ReceiveSegments(l.sock.native_handle(), l.buf.data(), l.buf.size(),
                                              static_cast<sockaddr*>(static_cast<void*>(l.from.data())), &len, &seg);
      if (got < 0) break;
      l.from.resize(len);
      size_t n = static_cast<size_t>(got);
      if (seg == 0) seg = n;
      for (size_t off = 0; off < n && l.sock.is_open(); off += seg) receive(l, l.buf.data() + off, std::min(seg, n - off));
      if (n == 0) receive(l, l.buf.data(), 0);
    }
    startReading(l);
  });
}

void Hy2Server::Impl::onPacket(Listener& l, const uint8_t* data, size_t n) {
  if (n == 0) return;  // an empty datagram (or a bare Salamander salt): ngtcp2 asserts on it
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, n, hy2::kCidLen);
  if (rv != 0) return;  // not QUIC, or a version we do not speak: dropped
  auto it = by_cid.find(cidKey(vc.dcid, vc.dcidlen));
  if (it != by_cid.end()) {
    auto c = it->second;  // the callbacks may remove it from the table
    c->onPacket(l, l.from, data, n);
    return;
  }
  if (data[0] & 0x80) {
    newConn(l, data, n);  // a packet that starts nothing is dropped
    return;
  }
  ngtcp2_cid dcid;
  ngtcp2_cid_init(&dcid, vc.dcid, vc.dcidlen);
  statelessReset(l, dcid, n);
}

Err Hy2Server::Impl::newConn(Listener& l, const uint8_t* data, size_t n) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, n) != 0) return base::New("not an initial packet");
  auto c = std::make_shared<Conn>(*this);
  if (Err e = c->init(hd, l, l.from)) return e;
  conns.insert(c);
  c->onPacket(l, l.from, data, n);
  return nullptr;
}

void Hy2Server::Impl::statelessReset(Listener& l, const ngtcp2_cid& dcid, size_t pktlen) {
  // A packet for a connection we do not know (a client of a server that was
  // restarted): tell it at once instead of letting it idle out. Smaller than
  // the packet that caused it, so it can never loop between two servers.
  if (pktlen < 43 || dcid.datalen != hy2::kCidLen) return;
  uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
  if (ngtcp2_crypto_generate_stateless_reset_token(token, hy2::ResetSecret(), 32, &dcid) != 0) return;
  uint8_t rand[64];
  size_t randlen = std::min<size_t>(sizeof rand, pktlen - 1 - NGTCP2_STATELESS_RESET_TOKENLEN);
  base::RandomFill(rand, randlen);
  uint8_t out[128];
  auto w = ngtcp2_pkt_write_stateless_reset(out, sizeof out, token, rand, randlen);
  if (w > 0) sendFrom(l, l.from, out, static_cast<size_t>(w));
}

void Hy2Server::Impl::sendFrom(Listener& l, const asio::ip::udp::endpoint& to, const uint8_t* data, size_t n) {
  sendBatch(l, to, data, n, n);
}

void Hy2Server::Impl::sendBatch(Listener& l, const asio::ip::udp::endpoint& to, const uint8_t* data, size_t n,
                                size_t seg) {
  if (seg == 0 || seg > n) seg = n;
  if (obfs) {
    // Every packet gets its own salt; the batch keeps one segment size.
    size_t out = 0;
    for (size_t off = 0; off < n || (n == 0 && out == 0); off += seg) {
      out += obfs->Obfuscate(data + off, std::min(seg, n - off), out_buf.data() + out);
      if (n == 0) break;
    }
    data = out_buf.data();
    n = out;
    seg += hysteria::Salamander::kSaltLen;
  }
  int fd = l.sock.native_handle();
  auto* sa = static_cast<const sockaddr*>(static_cast<const void*>(to.data()));
  auto salen = static_cast<socklen_t>(to.size());
  // A failed send is a lost packet; QUIC recovers. A full send buffer waits a
  // little, a few times at most, as a blocking send would.
  size_t done = 0;
  int waits = 0;
  while (done < n || n == 0) {
    size_t chunk = l.gso ? n - done : std::min(seg, n - done);
    ssize_t w = hysteria::SendSegments(fd, sa, salen, data + done, chunk, seg);
    if (w >= 0) {
      done += chunk;
      waits = 0;
      if (n == 0) break;
      continue;
    }
    int err = static_cast<int>(-w);
    if (l.gso && chunk > seg && hysteria::SegmentationUnsupported(err)) {
      l.gso = false;
      continue;
    }
    if ((err != EAGAIN && err != EWOULDBLOCK) || ++waits > 4) break;  // these packets are lost
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, 10);
  }
}

void Hy2Server::Impl::addCid(const ngtcp2_cid& cid, const std::shared_ptr<Conn>& c) {
  auto key = cidKey(cid.data, cid.datalen);
  by_cid[key] = c;
  c->cids.insert(key);
}

void Hy2Server::Impl::dropCid(const ngtcp2_cid& cid) { by_cid.erase(cidKey(cid.data, cid.datalen)); }

void Hy2Server::Impl::remove(const std::shared_ptr<Conn>& c) {
  for (const auto& key : c->cids) {
    auto it = by_cid.find(key);
    if (it != by_cid.end() && it->second == c) by_cid.erase(it);
  }
  c->cids.clear();
  conns.erase(c);
}

void Hy2Server::Impl::closeAll(bool tell_clients) {
  auto all = conns;
  for (auto& c : all) {
    if (tell_clients) {
      c->closeNow();
    } else {
      c->teardown();
    }
  }
  conns.clear();
  by_cid.clear();
  for (auto& l : listeners) {
    asio::error_code ec;
    l->sock.close(ec);
  }
}

Hy2Server::Hy2Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Hy2Server::~Hy2Server() { Stop(); }

base::Result<std::unique_ptr<Hy2Server>> Hy2Server::Start(Hy2ServerOptions options) {
  auto impl = std::make_unique<Impl>();
  Impl& s = *impl;
  s.opts = std::move(options);
  if (s.opts.password.empty()) return base::New("the server needs a password");
  auto id = hy2::LoadIdentity(s.opts.cert_pem_file, s.opts.key_pem_file);
  if (!id.ok()) return id.error();
  s.identity = *id;
  if (gnutls_certificate_allocate_credentials(&s.cred) < 0) return base::New("gnutls credentials");
  gnutls_datum_t cert{reinterpret_cast<unsigned char*>(s.identity.chain_pem.data()),
                      static_cast<unsigned>(s.identity.chain_pem.size())};
  gnutls_datum_t key{reinterpret_cast<unsigned char*>(s.identity.key_pem.data()),
                     static_cast<unsigned>(s.identity.key_pem.size())};
  if (int rv = gnutls_certificate_set_x509_key_mem(s.cred, &cert, &key, GNUTLS_X509_FMT_PEM); rv < 0)
    return base::Errorf("certificate and key: %s", std::string(gnutls_strerror(rv)));
  if (!s.opts.salamander_password.empty()) {
    auto obfs = hysteria::Salamander::New(s.opts.salamander_password);
    if (!obfs.ok()) return obfs.error();
    s.obfs = *obfs;
  }
  asio::error_code ec;
  auto ip = asio::ip::make_address(s.opts.ip, ec);
  if (ec) return base::Errorf("bad listen address %q", s.opts.ip);
  std::vector<uint16_t> want = s.opts.ports;
  if (want.empty()) want.push_back(0);
  for (uint16_t port : want) {
    auto l = std::make_unique<Listener>(s.io);
    asio::ip::udp::endpoint ep(ip, port);
    l->sock.open(ep.protocol(), ec);
    if (!ec) l->sock.bind(ep, ec);
    if (ec) return base::Errorf("listen on %s port %d: %s", s.opts.ip, port, ec.message());
    l->sock.set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);
    l->sock.set_option(asio::socket_base::send_buffer_size(4 << 20), ec);
    l->sock.non_blocking(true, ec);
    hysteria::EnableGro(l->sock.native_handle());
    auto local = l->sock.local_endpoint(ec);
    if (ec) return base::Errorf("listen: %s", ec.message());
    l->port = local.port();
    std::memcpy(&l->local_sa, local.data(), local.size());
    l->local_len = static_cast<socklen_t>(local.size());
    s.ports.push_back(l->port);
    s.listeners.push_back(std::move(l));
  }
  {
    std::lock_guard lock(s.mu);
    for (uint16_t p : s.ports) s.counters.packets_per_port[p] = 0;
  }
  for (auto& l : s.listeners) s.startReading(*l);
  s.work.emplace(s.io.get_executor());
  s.thread = std::thread([&s] {
    // No handler should throw (every call that can fail takes an error_code);
    // one that does would end run(), so serving goes on after it, a bounded
    // number of times.
    for (int i = 0; i < 1000; ++i) {
      try {
        s.io.run();
        break;
      } catch (...) {
      }
    }
    s.loop_done = true;
  });
  return std::unique_ptr<Hy2Server>(new Hy2Server(std::move(impl)));
}

const std::vector<uint16_t>& Hy2Server::Ports() const { return impl_->ports; }
std::string Hy2Server::CertificatePem() const { return impl_->identity.leaf_pem; }
std::string Hy2Server::PinSHA256() const { return impl_->identity.pin_sha256; }
void Hy2Server::SetRefuse(bool refuse) { impl_->refuse = refuse; }
void Hy2Server::SetDelay(std::chrono::milliseconds delay) { impl_->delay_ms = delay.count(); }
void Hy2Server::SetFault(Hy2Fault fault) { impl_->fault = fault; }

Hy2Counters Hy2Server::Counters() const {
  std::lock_guard lock(impl_->mu);
  return impl_->counters;
}

void Hy2Server::Stop() {
  if (impl_) impl_->shutdown(true);
}
void Hy2Server::Crash() {
  if (impl_) impl_->shutdown(false);
}

void Hy2Server::Impl::shutdown(bool tell_clients) {
  Impl& s = *this;
  std::lock_guard lock(s.life_mu);
  if (s.stopped) return;
  s.stopped = true;
  asio::post(s.io, [&s, tell_clients] {
    s.closeAll(tell_clients);
    s.work.reset();
  });
  // Everything is closed above, so the loop runs out of work by itself; what is
  // still pending after two seconds is abandoned rather than waited for.
  for (int i = 0; i < 200 && !s.loop_done.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!s.loop_done.load()) s.io.stop();
  if (s.thread.joinable()) s.thread.join();
}

}  // namespace velkin::testing
