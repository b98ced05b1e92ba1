#include "testing/vlessserver/tls_server.h"

#include "base/format.h"
#include "base/random.h"
#include "net/browsertls/hello.h"
#include "net/browsertls/mlkem.h"
#include "net/browsertls/record.h"
#include "proxy/vless/reality.h"

namespace velkin::testing::vless {

namespace tls = net::browsertls;
namespace wire = tls::wire;
using base::Errorf;

namespace {

Bytes message(uint8_t type, const Bytes& body) {
  Bytes m;
  tls::Writer w(m);
  w.u8(type);
  w.u24(uint32_t(body.size()));
  w.bytes(body);
  return m;
}

}  // namespace

TlsServer::TlsServer(TlsServerConfig cfg) : cfg_(std::move(cfg)) {}
TlsServer::~TlsServer() = default;

base::Result<Bytes> TlsServer::respond(ByteView clientHello) {
  auto hello = tls::ParseClientHello(clientHello);
  if (!hello) return Errorf("malformed ClientHello");
  for (uint16_t s : hello->cipherSuites) {
    if (!suite_ && (s == 0x1301 || s == 0x1302 || s == 0x1303)) suite_ = tls::FindSuite(s);
  }
  if (!suite_) return Errorf("no TLS 1.3 cipher suite offered");
  // The client's key shares.
  Bytes x25519, hybrid;
  if (const Bytes* ks = hello->find(wire::kExtKeyShare)) {
    tls::Reader r(*ks), list;
    r.block(2, list);
    while (!list.empty()) {
      uint16_t g;
      tls::ByteView k;
      if (!list.u16(g) || !list.block(2, k)) break;
      if (g == wire::kGroupX25519 && k.size() == 32) x25519.assign(k.begin(), k.end());
      if (g == wire::kGroupX25519MlKem768 && k.size() == 1216) hybrid.assign(k.begin(), k.end());
    }
  }
  Bytes serverShare, shared;
  auto [priv, pub] = proxy::vless::reality::X25519KeyPair();
  if (cfg_.hybridGroup && !hybrid.empty()) {
    group_ = wire::kGroupX25519MlKem768;
    tls::mlkem768::Ciphertext ct;
    tls::mlkem768::SharedSecret ss;
    if (!tls::mlkem768::Encaps(tls::ByteView(hybrid).first(1184), ct, ss)) return Errorf("ML-KEM failed");
    auto xs = proxy::vless::reality::X25519(priv, tls::ByteView(hybrid).subspan(1184));
    if (!xs) return xs.error();
    serverShare.assign(ct.begin(), ct.end());
    serverShare.insert(serverShare.end(), pub.begin(), pub.end());
    shared.assign(ss.begin(), ss.end());
    shared.insert(shared.end(), xs->begin(), xs->end());
  } else if (!x25519.empty()) {
    group_ = wire::kGroupX25519;
    auto xs = proxy::vless::reality::X25519(priv, x25519);
    if (!xs) return xs.error();
    serverShare.assign(pub.begin(), pub.end());
    shared.assign(xs->begin(), xs->end());
  } else {
    return Errorf("no usable key share");
  }
  if (const Bytes* alpn = hello->find(wire::kExtAlpn); alpn && !cfg_.alpn.empty()) {
    tls::Reader r(*alpn), list;
    r.block(2, list);
    while (!list.empty()) {
      tls::ByteView p;
      if (!list.block(1, p)) break;
      if (std::string(p.begin(), p.end()) == cfg_.alpn) chosenAlpn_ = cfg_.alpn;
    }
  }

  Bytes out;
  std::vector<Bytes> encrypted;
  transcript_.assign(clientHello.begin(), clientHello.end());
  auto add = [&](Bytes msg) { transcript_.insert(transcript_.end(), msg.begin(), msg.end()); return msg; };
  {
    Bytes sh;
    tls::Writer w(sh);
    w.u16(wire::kTls12);
    Bytes random(32);
    (void)base::RandomFill(random.data(), random.size());
    w.bytes(random);
    w.u8(uint8_t(hello->sessionId.size()));
    w.bytes(hello->sessionId);
    w.u16(suite_->id);
    w.u8(0);
    size_t exts = w.open(2);
    w.u16(wire::kExtKeyShare);
    size_t ks = w.open(2);
    w.u16(group_);
    size_t k = w.open(2);
    w.bytes(serverShare);
    w.close(k);
    w.close(ks);
    w.u16(wire::kExtSupportedVersions);
    w.u16(2);
    w.u16(wire::kTls13);
    w.close(exts);
    serverHello_ = add(message(wire::kServerHello, sh));
    tls::AppendPlainRecords(out, tls::kContentHandshake, wire::kTls12, serverHello_);
  }
  const uint8_t ccs[6] = {20, 3, 3, 0, 1, 1};
  out.insert(out.end(), ccs, ccs + 6);

  const auto& cs = *suite_;
  Bytes zeros(cs.hashLen, 0), emptyHash = tls::Hash(cs, {});
  Bytes early = tls::HkdfExtract(cs, {}, zeros);
  Bytes hs = tls::HkdfExtract(cs, tls::HkdfExpandLabel(cs, early, "derived", emptyHash, cs.hashLen), shared);
  Bytes th = tls::Hash(cs, transcript_);
  clientHs_ = tls::HkdfExpandLabel(cs, hs, "c hs traffic", th, cs.hashLen);
  Bytes serverHs = tls::HkdfExpandLabel(cs, hs, "s hs traffic", th, cs.hashLen);
  master_ = tls::HkdfExtract(cs, tls::HkdfExpandLabel(cs, hs, "derived", emptyHash, cs.hashLen), zeros);

  {
    Bytes ee;
    tls::Writer w(ee);
    size_t exts = w.open(2);
    if (!chosenAlpn_.empty()) {
      w.u16(wire::kExtAlpn);
      size_t e = w.open(2);
      size_t list = w.open(2);
      w.u8(uint8_t(chosenAlpn_.size()));
      w.bytes(chosenAlpn_);
      w.close(list);
      w.close(e);
    }
    w.close(exts);
    encrypted.push_back(add(message(wire::kEncryptedExtensions, ee)));
  }
  {
    std::vector<Bytes> chain = cfg_.chainFor ? cfg_.chainFor(clientHello, serverHello_) : cfg_.chain;
    if (chain.empty()) return Errorf("no certificate");
    Bytes body;
    tls::Writer w(body);
    w.u8(0);
    size_t list = w.open(3);
    for (const Bytes& der : chain) {
      w.u24(uint32_t(der.size()));
      w.bytes(der);
      w.u16(0);
    }
    w.close(list);
    encrypted.push_back(add(message(wire::kCertificate, body)));
  }
  {
    std::string content(64, ' ');
    content += "TLS 1.3, server CertificateVerify";
    content.push_back('\0');
    Bytes h = tls::Hash(cs, transcript_);
    content.append(h.begin(), h.end());
    bool ed = EVP_PKEY_get_base_id(cfg_.key.get()) == EVP_PKEY_ED25519;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t sigLen = 0;
    Bytes sig;
    bool ok = EVP_DigestSignInit(ctx, nullptr, ed ? nullptr : EVP_sha256(), nullptr, cfg_.key.get()) == 1 &&
              EVP_DigestSign(ctx, nullptr, &sigLen, reinterpret_cast<const uint8_t*>(content.data()), content.size()) == 1;
    sig.resize(sigLen);
    ok = ok && EVP_DigestSign(ctx, sig.data(), &sigLen, reinterpret_cast<const uint8_t*>(content.data()),
                              content.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) return Errorf("CertificateVerify signature failed");
    sig.resize(sigLen);
    Bytes cv;
    tls::Writer w(cv);
    w.u16(ed ? 0x0807 : 0x0403);
    w.u16(uint16_t(sig.size()));
    w.bytes(sig);
    encrypted.push_back(add(message(wire::kCertificateVerify, cv)));
  }
  {
    Bytes fk = tls::HkdfExpandLabel(cs, serverHs, "finished", {}, cs.hashLen);
    encrypted.push_back(add(message(wire::kFinished, tls::Hmac(cs, fk, tls::Hash(cs, transcript_)))));
  }
  Bytes th2 = tls::Hash(cs, transcript_);
  Bytes clientAp = tls::HkdfExpandLabel(cs, master_, "c ap traffic", th2, cs.hashLen);
  Bytes serverAp = tls::HkdfExpandLabel(cs, master_, "s ap traffic", th2, cs.hashLen);

  RecordCipher hsWriter(cs, serverHs);
  Bytes flight;
  for (const auto& m : encrypted) flight.insert(flight.end(), m.begin(), m.end());
  tls::ByteView rest(flight);
  while (!rest.empty()) {
    size_t n = std::min(rest.size(), tls::kMaxRecordPlaintext);
    if (!hsWriter.seal(tls::kContentHandshake, rest.first(n), out)) return Errorf("seal failed");
    rest = rest.subspan(n);
  }
  readHs_ = std::make_unique<RecordCipher>(cs, clientHs_);
  readAp_ = std::make_unique<RecordCipher>(cs, clientAp);
  writeAp_ = std::make_unique<RecordCipher>(cs, serverAp);
  return out;
}

base::Result<bool> TlsServer::readClientRecord(uint8_t type, ByteView header, ByteView body) {
  if (!readHs_) return Errorf("no handshake under way");
  if (type == tls::kContentChangeCipherSpec) return false;
  if (type != tls::kContentApplicationData) return Errorf("unexpected record type %d", type);
  uint8_t inner = 0;
  Bytes plain;
  if (!readHs_->open(header, body, inner, plain)) return Errorf("client handshake record does not open");
  if (inner == tls::kContentAlert) return Errorf("client alert %d", plain.size() == 2 ? plain[1] : 0);
  tls::Reader r(plain);
  uint8_t msgType;
  tls::ByteView msgBody;
  if (inner != tls::kContentHandshake || !r.u8(msgType) || !r.block(3, msgBody) || msgType != wire::kFinished)
    return Errorf("expected the client's Finished");
  Bytes fk = tls::HkdfExpandLabel(*suite_, clientHs_, "finished", {}, suite_->hashLen);
  Bytes want = tls::Hmac(*suite_, fk, tls::Hash(*suite_, transcript_));
  if (Bytes(msgBody.begin(), msgBody.end()) != want) return Errorf("the client's Finished is wrong");
  return true;
}

}  // namespace velkin::testing::vless
