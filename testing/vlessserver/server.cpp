#include "testing/vlessserver/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <optional>

#include "base/encoding.h"
#include "base/format.h"
#include "base/random.h"
#include "net/browsertls/hello.h"
#include "net/browsertls/record.h"
#include "net/hostport.h"
#include "proxy/vless/reality.h"
#include "proxy/vless/vision.h"
#include "proxy/vless/wire.h"
#include "testing/vlessserver/tls_server.h"

namespace velkin::testing::vless {

namespace tls = net::browsertls;
namespace rl = proxy::vless::reality;
namespace pv = proxy::vless;
namespace vision = proxy::vless::vision;
using base::Errorf;

namespace {

bool writeAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}
bool writeAll(int fd, ByteView b) { return writeAll(fd, b.data(), b.size()); }

// Moves bytes from one socket to another until the source ends; splice when it can.
uint64_t pipeAll(int from, int to) {
  int p[2];
  uint64_t total = 0;
  if (pipe2(p, O_CLOEXEC) == 0) {
    for (;;) {
      ssize_t n = splice(from, nullptr, p[1], nullptr, 1 << 20, SPLICE_F_MOVE);
      if (n <= 0) break;
      ssize_t left = n;
      while (left > 0) {
        ssize_t m = splice(p[0], nullptr, to, nullptr, size_t(left), SPLICE_F_MOVE);
        if (m <= 0) {
          close(p[0]);
          close(p[1]);
          return total;
        }
        left -= m;
      }
      total += uint64_t(n);
    }
    close(p[0]);
    close(p[1]);
  }
  return total;
}

int connectTo(const std::string& hostPort, int type = SOCK_STREAM) {
  auto hp = net::SplitHostPort(hostPort);
  if (!hp.ok()) return -1;
  addrinfo hints{}, *res = nullptr;
  hints.ai_socktype = type;
  if (getaddrinfo(hp->host.c_str(), std::to_string(hp->port).c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = res; a; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    if (fd >= 0) close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  if (fd >= 0 && type == SOCK_STREAM) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return fd;
}

// The bytes of the client connection, read in blocks; what was read past a
// record stays for the next read (or for whoever takes the socket raw).
struct Input {
  int fd;
  Bytes buf;
  size_t off = 0;
  std::vector<uint8_t> seen;  // everything read so far, while `keep` (REALITY's relay)
  bool keep = false;
  bool need(size_t n) {
    while (buf.size() - off < n) {
      if (off > 0 && off == buf.size()) {
        buf.clear();
        off = 0;
      }
      uint8_t tmp[64 * 1024];
      ssize_t r = ::recv(fd, tmp, sizeof tmp, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      buf.insert(buf.end(), tmp, tmp + r);
      if (keep) seen.insert(seen.end(), tmp, tmp + r);
    }
    return true;
  }
  // One TLS record: type, header and body.
  bool record(uint8_t& type, Bytes& header, Bytes& body) {
    if (!need(5)) return false;
    size_t len = size_t(buf[off + 3]) << 8 | buf[off + 4];
    if (len > tls::kMaxRecordCiphertext || !need(5 + len)) return false;
    type = buf[off];
    header.assign(buf.begin() + off, buf.begin() + off + 5);
    body.assign(buf.begin() + off + 5, buf.begin() + off + 5 + len);
    off += 5 + len;
    return true;
  }
  Bytes rest() {
    Bytes r(buf.begin() + off, buf.end());
    buf.clear();
    off = 0;
    return r;
  }
};

using KeyPtr = std::shared_ptr<EVP_PKEY>;

KeyPtr readKey(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), int(pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  return KeyPtr(k, EVP_PKEY_free);
}

std::vector<Bytes> readChain(const std::string& pem) {
  std::vector<Bytes> out;
  BIO* b = BIO_new_mem_buf(pem.data(), int(pem.size()));
  while (X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) {
    unsigned char* der = nullptr;
    int n = i2d_X509(x, &der);
    if (n > 0) out.emplace_back(der, der + n);
    OPENSSL_free(der);
    X509_free(x);
  }
  BIO_free(b);
  return out;
}

// The throw-away certificate of an authenticated REALITY connection: the
// server's Ed25519 key, its signature field replaced by `signature`, and the
// ML-DSA-65 signature as the first extension (OID 0.0) when there is one.
Bytes realityCertificate(EVP_PKEY* ed, const std::array<uint8_t, 64>& signature, const Bytes& mldsa) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, ed);
  if (!mldsa.empty()) {
    ASN1_OBJECT* oid = OBJ_txt2obj("0.0", 1);
    ASN1_OCTET_STRING* v = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(v, mldsa.data(), int(mldsa.size()));
    X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, oid, 0, v);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
    ASN1_OCTET_STRING_free(v);
    ASN1_OBJECT_free(oid);
  }
  X509_sign(x, ed, nullptr);
  unsigned char* der = nullptr;
  int n = i2d_X509(x, &der);
  Bytes out(der, der + std::max(n, 0));
  OPENSSL_free(der);
  X509_free(x);
  if (out.size() >= 64) std::memcpy(out.data() + out.size() - 64, signature.data(), 64);
  return out;
}

}  // namespace

struct Server::Impl {
  ServerConfig cfg;
  pv::Uuid id{};
  KeyPtr tlsKey, realityEd;
  std::vector<Bytes> tlsChain;
  rl::Key32 realityPriv{};
  std::vector<rl::ShortId> shortIds;
  mutable std::mutex faultMu;  // guards cfg.faults and lastHello
  Bytes lastHello;
  Bytes realityTemplate;  // the certificate without ML-DSA; connections put their signature in
};

Server::Server(ServerConfig cfg) : impl_(std::make_unique<Impl>()) { impl_->cfg = std::move(cfg); }

std::pair<std::string, std::string> Server::NewRealityKeys() {
  auto [priv, pub] = rl::X25519KeyPair();
  auto enc = [](const rl::Key32& k) {
    return base::Base64Encode(std::string(k.begin(), k.end()), base::Base64Alphabet::URL, base::Base64Padding::Without);
  };
  return {enc(priv), enc(pub)};
}

base::Result<std::unique_ptr<Server>> Server::Start(ServerConfig cfg) {
  std::unique_ptr<Server> s(new Server(std::move(cfg)));
  Impl& m = *s->impl_;
  auto id = pv::ParseUuid(m.cfg.id);
  if (!id) return id.error();
  m.id = *id;
  if (m.cfg.security == Security::Tls) {
    m.tlsKey = readKey(m.cfg.keyPem);
    m.tlsChain = readChain(m.cfg.certPem);
    if (!m.tlsKey || m.tlsChain.empty()) return Errorf("tls: bad certificate or key");
  }
  if (m.cfg.security == Security::Reality) {
    auto k = base::Base64Decode(m.cfg.privateKey, base::Base64Alphabet::URL, base::Base64Padding::Without);
    if (!k || k->size() != 32) return Errorf("privateKey: not 32 bytes of URL-safe Base64");
    std::memcpy(m.realityPriv.data(), k->data(), 32);
    for (const auto& sid : m.cfg.shortIds) {
      auto d = rl::DecodeShortId(sid);
      if (!d) return d.error();
      m.shortIds.push_back(*d);
    }
    m.realityEd = KeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
    m.realityTemplate = realityCertificate(m.realityEd.get(), {}, {});
    if (m.cfg.target.empty()) return Errorf("target: missing");
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(m.cfg.port);
  if (inet_pton(AF_INET, m.cfg.listen.c_str(), &a.sin_addr) != 1 || bind(fd, (sockaddr*)&a, sizeof a) != 0 ||
      listen(fd, 512) != 0) {
    int e = errno;
    close(fd);
    return Errorf("listen %s:%d: %s", m.cfg.listen, m.cfg.port, std::strerror(e));
  }
  socklen_t len = sizeof a;
  getsockname(fd, (sockaddr*)&a, &len);
  s->port_ = ntohs(a.sin_port);
  s->listenFd_ = fd;
  s->accepter_ = std::thread([srv = s.get()] { srv->acceptLoop(); });
  return s;
}

Server::~Server() {
  stop_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  if (accepter_.joinable()) accepter_.join();
  close(listenFd_);
  {
    std::lock_guard l(mu_);
    for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : workers_) t.join();
}

void Server::setFaults(const Faults& f) {
  std::lock_guard l(impl_->faultMu);
  impl_->cfg.faults = f;
}

std::vector<uint8_t> Server::lastClientHello() const {
  std::lock_guard l(impl_->faultMu);
  return impl_->lastHello;
}

Faults Server::faults() const {
  std::lock_guard l(impl_->faultMu);
  return impl_->cfg.faults;
}

void Server::acceptLoop() {
  while (!stop_) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (stop_) return;
      poll(nullptr, 0, 20);  // out of descriptors: try again shortly
      continue;
    }
    counters_.accepted++;
    std::lock_guard l(mu_);
    if (stop_) {
      close(fd);
      return;
    }
    conns_.push_back(fd);
    workers_.emplace_back([this, fd] {
      serve(fd);
      std::lock_guard l2(mu_);
      conns_.erase(std::find(conns_.begin(), conns_.end(), fd));
      close(fd);
    });
  }
}

namespace {

// The client connection after its handshake: application data through TLS, or plain.
struct Client {
  int fd;
  Input& in;
  TlsServer* tls;  // null: plain TCP
  Counters& counters;
  // Application data of the next record (plain: whatever arrives); false at the end.
  bool read(Bytes& out) {
    out.clear();
    if (!tls) {
      if (in.off < in.buf.size()) {
        out = in.rest();
      } else {
        uint8_t tmp[64 * 1024];
        ssize_t r = ::recv(fd, tmp, sizeof tmp, 0);
        if (r <= 0) return false;
        out.assign(tmp, tmp + r);
      }
      counters.vlessBytes += out.size();
      return true;
    }
    for (;;) {
      uint8_t type;
      Bytes header, body;
      if (!in.record(type, header, body)) return false;
      counters.vlessBytes += header.size() + body.size();
      uint8_t inner = 0;
      if (!tls->reader().open(header, body, inner, out)) return false;
      if (inner == tls::kContentAlert) return false;
      if (inner == tls::kContentApplicationData && !out.empty()) return true;
    }
  }
  bool write(ByteView data) {
    if (!tls) return writeAll(fd, data);
    Bytes out;
    while (!data.empty()) {
      size_t n = std::min(data.size(), tls::kMaxRecordPlaintext);
      if (!tls->writer().seal(tls::kContentApplicationData, data.first(n), out)) return false;
      data = data.subspan(n);
    }
    return writeAll(fd, out);
  }
  void endWrite() {
    if (tls) {
      Bytes out;
      const uint8_t closeNotify[2] = {1, 0};
      tls->writer().seal(tls::kContentAlert, closeNotify, out);
      writeAll(fd, out);
    }
    ::shutdown(fd, SHUT_WR);
  }
};

// Whether the hello authenticates, and its shared key.
std::optional<rl::Key32> authenticate(const Server::Impl& m, const Bytes& hello) {
  auto parsed = tls::ParseClientHello(hello);
  if (!parsed || parsed->sessionId.size() != 32) return std::nullopt;
  std::string sni;
  if (const Bytes* sn = parsed->find(tls::wire::kExtServerName)) {
    tls::Reader r(*sn), list;
    uint8_t type;
    tls::ByteView name;
    if (r.block(2, list) && list.u8(type) && list.block(2, name)) sni.assign(name.begin(), name.end());
  }
  if (std::find(m.cfg.serverNames.begin(), m.cfg.serverNames.end(), sni) == m.cfg.serverNames.end())
    return std::nullopt;
  Bytes share;
  if (const Bytes* ks = parsed->find(tls::wire::kExtKeyShare)) {
    tls::Reader r(*ks), list;
    r.block(2, list);
    Bytes hybrid;
    while (!list.empty()) {
      uint16_t g;
      tls::ByteView k;
      if (!list.u16(g) || !list.block(2, k)) break;
      if (g == tls::wire::kGroupX25519 && k.size() == 32 && share.empty()) share.assign(k.begin(), k.end());
      if (g == tls::wire::kGroupX25519MlKem768 && k.size() == 1216) hybrid.assign(k.end() - 32, k.end());
    }
    if (share.empty()) share = hybrid;
  }
  if (share.empty()) return std::nullopt;
  auto shared = rl::X25519(m.realityPriv, share);
  if (!shared) return std::nullopt;
  rl::Key32 auth = rl::AuthKey(*shared, ByteView(parsed->random));
  Bytes zeroed = hello;
  std::fill(zeroed.begin() + rl::kSessionIdOffset, zeroed.begin() + rl::kSessionIdOffset + 32, 0);
  rl::Key32 sid;
  std::memcpy(sid.data(), parsed->sessionId.data(), 32);
  auto plain = rl::OpenSessionId(auth, zeroed, sid);
  if (!plain) return std::nullopt;
  uint32_t t = uint32_t((*plain)[4]) << 24 | uint32_t((*plain)[5]) << 16 | uint32_t((*plain)[6]) << 8 | (*plain)[7];
  if (std::abs(double(t) - double(std::time(nullptr))) > m.cfg.maxTimeDiffSec) return std::nullopt;
  rl::ShortId shortId;
  std::memcpy(shortId.data(), plain->data() + 8, 8);
  if (std::find(m.shortIds.begin(), m.shortIds.end(), shortId) == m.shortIds.end()) return std::nullopt;
  return auth;
}

// An unauthenticated REALITY connection goes to the real site as it is.
void relayToTarget(int fd, const std::string& target, const Bytes& already) {
  int up = connectTo(target);
  if (up < 0) return;
  if (writeAll(up, already)) {
    std::thread back([&] {
      pipeAll(up, fd);
      ::shutdown(fd, SHUT_WR);
    });
    pipeAll(fd, up);
    ::shutdown(up, SHUT_WR);
    back.join();
  }
  close(up);
}

}  // namespace

void Server::serve(int fd) {
  Impl& m = *impl_;
  const Faults faults = this->faults();
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  Input in{fd, {}, 0, {}, m.cfg.security == Security::Reality};
  std::unique_ptr<TlsServer> tlsServer;
  if (m.cfg.security != Security::None) {
    // The ClientHello, in one record or several.
    uint8_t type;
    Bytes header, body, hello;
    if (!in.record(type, header, body) || type != tls::kContentHandshake) {
      if (m.cfg.security == Security::Reality) {
        counters_.relayed++;
        relayToTarget(fd, m.cfg.target, in.seen);
      }
      return;
    }
    hello = body;
    while (hello.size() >= 4 && hello.size() < 4 + (size_t(hello[1]) << 16 | size_t(hello[2]) << 8 | hello[3])) {
      if (!in.record(type, header, body) || type != tls::kContentHandshake) return;
      hello.insert(hello.end(), body.begin(), body.end());
    }
    {
      std::lock_guard l(m.faultMu);
      m.lastHello = hello;
    }
    TlsServerConfig tc;
    tc.hybridGroup = m.cfg.hybridGroup;
    if (m.cfg.security == Security::Reality) {
      auto auth = authenticate(m, hello);
      if (!auth) {
        counters_.relayed++;
        relayToTarget(fd, m.cfg.target, in.seen);
        return;
      }
      in.keep = false;
      in.seen.clear();
      tc.key = m.realityEd;
      rl::Key32 key = *auth;
      if (faults.wrongHmac) key[0] ^= 0xff;
      auto sign = m.cfg.mldsaSign;
      bool wrongMldsa = faults.wrongMldsa;
      EVP_PKEY* ed = m.realityEd.get();
      const Bytes& templ = m.realityTemplate;
      tc.chainFor = [key, ed, sign, wrongMldsa, &templ](ByteView ch, ByteView sh) {
        rl::Key32 pub{};
        size_t len = pub.size();
        EVP_PKEY_get_raw_public_key(ed, pub.data(), &len);
        auto signature = rl::CertificateSignature(key, pub);
        if (!sign) {
          // Only the signature differs between connections.
          Bytes cert = templ;
          std::memcpy(cert.data() + cert.size() - 64, signature.data(), 64);
          return std::vector<Bytes>{cert};
        }
        auto msg = rl::MldsaMessage(key, pub, ch, sh);
        if (wrongMldsa) msg[0] ^= 1;
        return std::vector<Bytes>{realityCertificate(ed, signature, sign(Bytes(msg.begin(), msg.end())))};
      };
    } else {
      tc.key = m.tlsKey;
      tc.chain = m.tlsChain;
    }
    tlsServer = std::make_unique<TlsServer>(std::move(tc));
    auto flight = tlsServer->respond(hello);
    if (!flight) return;
    if (faults.truncatedHandshake) {
      writeAll(fd, ByteView(*flight).first(flight->size() / 2));
      return;
    }
    if (!writeAll(fd, *flight)) return;
    for (;;) {
      if (!in.record(type, header, body)) return;
      auto done = tlsServer->readClientRecord(type, header, body);
      if (!done) return;
      if (*done) break;
    }
    counters_.handshakes++;
    if (tlsServer->group() == tls::wire::kGroupX25519MlKem768) counters_.hybridHandshakes++;
  }
  Client client{fd, in, tlsServer.get(), counters_};
  if (faults.stallAfterHandshake) {
    Bytes ignored;
    while (!stop_ && client.read(ignored)) {
    }
    return;
  }
  // The request.
  Bytes req, chunk;
  pv::RequestParse r;
  while ((r = pv::ParseRequest(req)).status == pv::RequestParse::NeedMore) {
    if (!client.read(chunk)) return;
    req.insert(req.end(), chunk.begin(), chunk.end());
  }
  if (r.status == pv::RequestParse::Bad || r.request.id != m.id) {
    counters_.refused++;
    return;
  }
  counters_.requests++;
  if (faults.garbageResponse) {
    Bytes junk(64);
    (void)base::RandomFill(junk.data(), junk.size());
    junk[0] = 0x5a;
    client.write(junk);
    return;
  }
  tv = timeval{0, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  Bytes first(req.begin() + long(r.used), req.end());
  const pv::Request& q = r.request;
  bool visionFlow = q.flow == pv::kFlowVision;
  if (visionFlow) counters_.visionRequests++;
  Bytes response = pv::EncodeResponse(faults.badResponseVersion ? 1 : 0);

  if (q.command == pv::kCmdUdp) {
    int u = connectTo(q.dest.String(), SOCK_DGRAM);
    if (u < 0 || !client.write(response)) {
      if (u >= 0) close(u);
      return;
    }
    std::thread down([&] {
      uint8_t buf[65536];
      for (;;) {
        ssize_t n = ::recv(u, buf, sizeof buf, 0);
        if (n < 0 && errno == ECONNREFUSED) continue;
        if (n < 0) break;
        Bytes out;
        pv::AppendDatagram(out, ByteView(buf, size_t(n)));
        if (!client.write(out)) break;
      }
    });
    pv::DatagramReader frames;
    frames.feed(first);
    do {
      while (auto d = frames.next()) ::send(u, d->data(), d->size(), 0);
      if (!client.read(chunk)) break;
      frames.feed(chunk);
    } while (true);
    ::shutdown(u, SHUT_RDWR);
    down.join();
    close(u);
    return;
  }

  int dest = connectTo(q.dest.String());
  if (dest < 0) return;
  vision::InnerWatch watch;
  vision::Unpadder unpadder(m.id);
  vision::Padder padder(m.id, watch);
  std::mutex watchMu;  // the watch is shared by both directions
  std::atomic<bool> resetting{false};
  // Towards the client: the response, then the destination's bytes.
  std::thread down([&] {
    Bytes pending = response;
    uint64_t sent = 0;
    if (visionFlow && (faults.oversizedFrame || faults.paddingPastFrame)) {
      pending.insert(pending.end(), m.id.begin(), m.id.end());
      Bytes bad = faults.oversizedFrame ? Bytes{0, 0x23, 0x28, 0, 0} : Bytes{0, 0, 4, 0x20, 0};
      pending.insert(pending.end(), bad.begin(), bad.end());
      pending.resize(pending.size() + 64, 'x');
      client.write(pending);
      pending.clear();
    }
    if (!pending.empty() && !client.write(pending)) return;
    std::vector<uint8_t> store(64 * 1024);
    uint8_t* buf = store.data();
    const size_t bufSize = store.size();
    for (;;) {
      if (visionFlow && padder.direct()) {
        counters_.directDown++;
        pipeAll(dest, fd);
        break;
      }
      ssize_t n = ::recv(dest, buf, bufSize, 0);
      if (n <= 0) break;
      ByteView data(buf, size_t(n));
      bool ok;
      if (visionFlow && padder.padding()) {
        Bytes framed;
        {
          std::lock_guard l(watchMu);
          padder.frame(data, framed);
        }
        ok = client.write(framed);
      } else {
        ok = client.write(data);
      }
      if (!ok) break;
      sent += uint64_t(n);
      if (faults.resetAfter && sent >= faults.resetAfter) {
        linger l{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        resetting = true;
        ::shutdown(fd, SHUT_RD);
        return;
      }
    }
    if (!(visionFlow && padder.direct())) client.endWrite();
    else ::shutdown(fd, SHUT_WR);
  });
  // Towards the destination.
  auto deliver = [&](ByteView data) -> bool {
    if (!visionFlow || !unpadder.padding()) return writeAll(dest, data);
    Bytes content;
    if (unpadder.feed(data, content)) return false;
    {
      std::lock_guard l(watchMu);
      watch.observe(content);
    }
    return writeAll(dest, content);
  };
  bool ok = deliver(first);
  while (ok && !resetting) {
    if (visionFlow && unpadder.direct()) {
      counters_.directUp++;
      Bytes raw = in.rest();
      if (writeAll(dest, raw)) pipeAll(fd, dest);
      break;
    }
    if (!client.read(chunk)) break;
    ok = deliver(chunk);
  }
  ::shutdown(dest, SHUT_WR);
  down.join();
  close(dest);
}

}  // namespace velkin::testing::vless
