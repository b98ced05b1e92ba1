#include "net/tls.h"

#include <sys/socket.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/address.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/format.h"
#include "net/errors.h"
#include "net/frame_cursor.h"
#include "net/run.h"

namespace velkin::net {

namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr size_t kReadBuffer = 256 * 1024;

// The OpenSSL error queue as one line ("" when empty); clears the queue.
std::string TakeErrors() {
  std::string out;
  for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

std::string Hex(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    s.push_back(digits[p[i] >> 4]);
    s.push_back(digits[p[i] & 15]);
  }
  return s;
}

std::string CertSha256(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!cert || X509_digest(cert, EVP_sha256(), md, &len) != 1) return {};
  return Hex(md, len);
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::vector<unsigned char> AlpnWire(const std::vector<std::string>& protos) {
  std::vector<unsigned char> wire;
  for (const auto& p : protos) {
    if (p.empty() || p.size() > 255) continue;
    wire.push_back(static_cast<unsigned char>(p.size()));
    wire.insert(wire.end(), p.begin(), p.end());
  }
  return wire;
}

int VersionValue(TlsVersion v) { return v == TlsVersion::Tls12 ? TLS1_2_VERSION : TLS1_3_VERSION; }

// What the network gave us and OpenSSL has not taken yet. The read BIO hands
// OpenSSL these bytes in place, so a socket read is not copied a second time
// into a memory BIO before OpenSSL copies it into its record buffer.
//
// Over a TCP socket, once the window is empty, the BIO reads the socket itself
// (it is non-blocking), straight into OpenSSL's record buffer: OpenSSL asks for
// a record header and then exactly the record's body, so every read ends on a
// record boundary and no byte is copied on the way in.
struct InWindow {
  std::vector<unsigned char> buf = std::vector<unsigned char>(kReadBuffer);
  size_t pos = 0;
  size_t end = 0;
  // Set for direct reads; its descriptor is looked up on every read, since a
  // Close on the same strand makes it -1 (and the number may be reused).
  asio::ip::tcp::socket* socket = nullptr;
  bool eof = false;      // the peer ended the TCP stream
  int error = 0;         // errno of a failed direct read
};

size_t TlsRecordLength(const uint8_t* h) { return (size_t(h[3]) << 8) | h[4]; }

// Follows the TLS record framing of the bytes read from the network, so that
// a read can stop at the next record boundary (header, then body).
using RecordCursor = FrameCursor<5, TlsRecordLength>;

int DirectRead(BIO* b, InWindow* w, char* out, int len) {
  // A failure is reported once by the socket (a reset, then reads of 0):
  // keep it for every later read.
  if (w->error != 0) return -1;
  if (w->eof) return 0;
  int fd = w->socket->is_open() ? w->socket->native_handle() : -1;
  if (fd < 0) {
    w->error = EBADF;
    return -1;
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    ssize_t n = ::recv(fd, out, static_cast<size_t>(len), 0);
    if (n > 0) return static_cast<int>(n);
    if (n == 0) {
      w->eof = true;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      BIO_set_retry_read(b);
      return -1;
    }
    break;
  }
  w->error = errno ? errno : EIO;
  return -1;
}

int InRead(BIO* b, char* out, int len) {
  auto* w = static_cast<InWindow*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (len <= 0) return 0;
  if (w->pos == w->end) {
    if (w->socket) return DirectRead(b, w, out, len);
    BIO_set_retry_read(b);  // not the end: more comes with the next fill()
    return -1;
  }
  size_t n = std::min(static_cast<size_t>(len), w->end - w->pos);
  std::memcpy(out, w->buf.data() + w->pos, n);
  w->pos += n;
  return static_cast<int>(n);
}

int InWrite(BIO*, const char*, int) { return -1; }

long InCtrl(BIO* b, int cmd, long, void*) {
  auto* w = static_cast<InWindow*>(BIO_get_data(b));
  switch (cmd) {
    case BIO_CTRL_PENDING:
      return static_cast<long>(w->end - w->pos);
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      return 0;
  }
}

const BIO_METHOD* InMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "velkin network input");
    if (m) {
      BIO_meth_set_read(m, InRead);
      BIO_meth_set_write(m, InWrite);
      BIO_meth_set_ctrl(m, InCtrl);
    }
    return m;
  }();
  return method;
}

}  // namespace

struct TlsStream::Impl {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  BIO* rbio = nullptr;  // network -> OpenSSL, reading from `in`
  BIO* wbio = nullptr;  // OpenSSL -> network
  StreamPtr inner;
  InWindow in;
  RecordCursor cursor;
  bool read_by_record = true;
  std::vector<unsigned char> out_buf;
  std::vector<unsigned char> server_alpn;
  bool writing = false;
  asio::steady_timer write_done;  // a condition: waiters wait, cancel() wakes them
  std::string pin;

  explicit Impl(StreamPtr s) : inner(std::move(s)), write_done(inner->GetExecutor()) {
    write_done.expires_at(asio::steady_timer::time_point::max());
  }
  ~Impl() {
    if (ssl) SSL_free(ssl);  // frees both BIOs
    if (ctx) SSL_CTX_free(ctx);
  }

  base::Err setup(bool server) {
    ssl = SSL_new(ctx);
    if (!ssl) return TlsError("tls", TakeErrors());
    const BIO_METHOD* in_method = InMethod();
    rbio = in_method ? BIO_new(in_method) : nullptr;
    wbio = BIO_new(BIO_s_mem());
    if (!rbio || !wbio) {
      BIO_free(rbio);
      BIO_free(wbio);
      return TlsError("tls", "out of memory");
    }
    BIO_set_data(rbio, &in);
    BIO_set_init(rbio, 1);
    SSL_set_bio(ssl, rbio, wbio);
    if (server) {
      SSL_set_accept_state(ssl);
    } else {
      SSL_set_connect_state(ssl);
    }
    return nullptr;
  }

  // Writes whatever OpenSSL produced to the inner stream, one writer at a time
  // and in order.
  Task<base::Err> flush() {
    while (writing) {
      auto [ec] = co_await write_done.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      (void)ec;
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none)
        co_return SysError("tls write", std::make_error_code(std::errc::operation_canceled));
    }
    writing = true;
    base::Err err;
    for (int pending = BIO_pending(wbio); pending > 0; pending = BIO_pending(wbio)) {
      out_buf.resize(static_cast<size_t>(pending));
      int n = BIO_read(wbio, out_buf.data(), pending);
      if (n <= 0) break;
      if ((err = co_await inner->Write(asio::buffer(out_buf.data(), static_cast<size_t>(n))))) break;
    }
    writing = false;
    write_done.cancel();
    co_return err;
  }

  // Feeds one read of the inner stream to OpenSSL; 0 = the inner stream ended.
  Task<base::Result<size_t>> fill() {
    if (in.pos > 0) {  // OpenSSL asks for more only once it took everything, but keep any rest
      std::memmove(in.buf.data(), in.buf.data() + in.pos, in.end - in.pos);
      in.end -= in.pos;
      in.pos = 0;
    }
    if (in.end == in.buf.size()) co_return TlsError("tls read", "input window full");
    size_t room = in.buf.size() - in.end;
    // Stopping at record boundaries never waits longer (whatever is queued
    // still comes back at once), but a reader that takes one record at a time
    // lets a local sender keep queueing instead of waking a drained reader for
    // nearly every segment, which costs the sender's kernel time.
    if (read_by_record) room = std::min(room, cursor.to_boundary());
    auto n = co_await inner->ReadSome(asio::buffer(in.buf.data() + in.end, room));
    if (!n.ok()) co_return n.error();
    cursor.feed(in.buf.data() + in.end, *n);
    in.end += *n;
    co_return *n;
  }

  // Waits until the socket (direct reads) has something to read.
  Task<std::error_code> waitReadable() {
    auto [ec] = co_await in.socket->async_wait(asio::socket_base::wait_read,
                                               asio::experimental::as_tuple(asio::use_awaitable));
    co_return ec;
  }

  base::Err handshakeError(const char* op) {
    long verify = SSL_get_verify_result(ssl);
    std::string queue = TakeErrors();
    if (verify != X509_V_OK)
      return CertError(op, verify, base::Sprintf("certificate verify failed: %s", X509_verify_cert_error_string(verify)));
    return TlsError(op, queue.empty() ? "handshake failed" : queue);
  }

  Task<base::Err> handshake(const char* op) {
    for (int round = 0; round < 1000; ++round) {
      ERR_clear_error();
      int r = SSL_do_handshake(ssl);
      if (r == 1) {
        if (auto e = co_await flush()) co_return base::Errorf("%s: %w", op, e);
        if (!pin.empty()) {
          X509* cert = SSL_get1_peer_certificate(ssl);
          std::string got = CertSha256(cert);
          X509_free(cert);
          if (got != pin)
            co_return CertError(op, X509_V_ERR_APPLICATION_VERIFICATION, "certificate does not match the pinned digest");
        }
        co_return nullptr;
      }
      int e = SSL_get_error(ssl, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        if (auto fe = co_await flush()) co_return base::Errorf("%s: %w", op, fe);
        if (e == SSL_ERROR_WANT_WRITE) continue;
        auto n = co_await fill();
        if (!n.ok()) co_return base::Errorf("%s: %w", op, n.error());
        if (*n == 0) co_return EofError(op, true);
        continue;
      }
      base::Err err = handshakeError(op);
      co_await flush();  // best effort: let the peer see our alert
      co_return err;
    }
    co_return TlsError(op, "handshake did not finish");
  }
};

TlsStream::TlsStream(std::unique_ptr<Impl> impl, StreamPtr inner) : impl_(std::move(impl)), inner_(std::move(inner)) {}

TlsStream::~TlsStream() = default;

namespace {

// Whether the calling task has been cancelled: direct reads that find data
// never suspend, so they look themselves (as TcpStream does).
Task<bool> Cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

}  // namespace

Task<base::Result<size_t>> TlsStream::ReadSome(asio::mutable_buffer buf) {
  if (buf.size() == 0) co_return size_t{0};
  Impl& im = *impl_;
  InWindow& in = im.in;
  if (in.socket && co_await Cancelled())
    co_return SysError("read tcp " + RemoteAddress(), asio::error::operation_aborted);
  int want = static_cast<int>(std::min<size_t>(buf.size(), INT_MAX));
  auto* out = static_cast<unsigned char*>(buf.data());
  // SSL_get_error needs an empty error queue. It nearly always is, and looking
  // costs far less than clearing it.
  if (ERR_peek_error() != 0) ERR_clear_error();
  for (;;) {
    // Decrypt as many buffered records as fit before going back to the network.
    int got = 0;
    int r = 0;
    do {
      r = SSL_read(im.ssl, out + got, want - got);
      if (r > 0) got += r;
    } while (r > 0 && got < want);
    if (got > 0) {
      if (ERR_peek_error() != 0) ERR_clear_error();  // a failure after the data shows again on the next read
      // Post-handshake messages (key updates) may need an answer.
      if (BIO_pending(im.wbio) > 0) {
        if (auto e = co_await im.flush()) co_return e;
      }
      co_return static_cast<size_t>(got);
    }
    int e = SSL_get_error(im.ssl, r);
    if (e == SSL_ERROR_ZERO_RETURN) co_return size_t{0};
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (BIO_pending(im.wbio) > 0) {
        if (auto fe = co_await im.flush()) co_return fe;
      }
      if (e == SSL_ERROR_WANT_WRITE) continue;
      if (in.socket) {
        if (auto ec = co_await im.waitReadable()) co_return SysError("read tcp " + RemoteAddress(), ec);
        continue;
      }
      auto n = co_await im.fill();
      if (!n.ok()) co_return n.error();
      // The peer closed without close_notify: report a plain end of stream;
      // framed protocols above (HTTP lengths, chunks) still detect truncation.
      if (*n == 0) co_return size_t{0};
      continue;
    }
    if (in.error != 0) {
      TakeErrors();
      co_return SysError("read tcp " + RemoteAddress(), std::error_code(in.error, std::system_category()));
    }
    if (in.eof) {  // as above, for direct reads
      TakeErrors();
      co_return size_t{0};
    }
    co_return TlsError("tls read", TakeErrors());
  }
}

Task<base::Err> TlsStream::Write(asio::const_buffer buf) {
  while (buf.size() > 0) {
    int chunk = static_cast<int>(std::min(buf.size(), kChunk));
    ERR_clear_error();
    int r = SSL_write(impl_->ssl, buf.data(), chunk);
    if (r > 0) {
      buf += static_cast<size_t>(r);
      if (auto e = co_await impl_->flush()) co_return e;
      continue;
    }
    int e = SSL_get_error(impl_->ssl, r);
    if (e == SSL_ERROR_WANT_WRITE) {
      if (auto fe = co_await impl_->flush()) co_return fe;
      continue;
    }
    co_return TlsError("tls write", TakeErrors());
  }
  co_return nullptr;
}

Task<base::Err> TlsStream::ShutdownWrite() {
  ERR_clear_error();
  SSL_shutdown(impl_->ssl);
  TakeErrors();
  co_return co_await impl_->flush();
}

void TlsStream::Close() { inner_->Close(); }

std::string TlsStream::Alpn() const {
  const unsigned char* p = nullptr;
  unsigned int n = 0;
  SSL_get0_alpn_selected(impl_->ssl, &p, &n);
  return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}

std::string TlsStream::Version() const { return SSL_get_version(impl_->ssl); }

namespace {

base::Err AddRootsPem(SSL_CTX* ctx, const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return TlsError("tls roots", "out of memory");
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
    ++added;
  }
  BIO_free(bio);
  ERR_clear_error();  // the loop ends on a "no start line" error
  if (added == 0) return TlsError("tls roots", "no certificate in PEM text");
  return nullptr;
}

// The system's roots, loaded once per process and shared by every client
// context: loading the bundle parses each of its certificates (about 140 on
// Debian, some 240 million instructions), which every connection would
// otherwise repeat. Roots added to the system later are seen after a restart.
// Returns a new reference, or null with the reason in `why`.
X509_STORE* SystemRoots(std::string* why) {
  static std::mutex mu;
  static X509_STORE* roots = nullptr;
  std::lock_guard lock(mu);
  if (!roots) {
    X509_STORE* store = X509_STORE_new();
    if (!store || X509_STORE_set_default_paths(store) != 1) {
      *why = TakeErrors();
      X509_STORE_free(store);
      return nullptr;
    }
    roots = store;  // kept for the life of the process
  }
  X509_STORE_up_ref(roots);
  return roots;
}

// Gives `dst` the certificates and CRLs already loaded into `src` (without
// parsing them again) and the same lazy lookup in the system's hashed
// certificate folder.
bool CopyRoots(X509_STORE* src, X509_STORE* dst) {
  bool ok = true;
  X509_STORE_lock(src);
  STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(src);
  for (int i = 0; ok && i < sk_X509_OBJECT_num(objs); ++i) {
    X509_OBJECT* o = sk_X509_OBJECT_value(objs, i);
    if (X509_OBJECT_get_type(o) == X509_LU_X509) ok = X509_STORE_add_cert(dst, X509_OBJECT_get0_X509(o)) == 1;
    if (X509_OBJECT_get_type(o) == X509_LU_CRL) ok = X509_STORE_add_crl(dst, X509_OBJECT_get0_X509_CRL(o)) == 1;
  }
  X509_STORE_unlock(src);
  X509_LOOKUP* dir = ok ? X509_STORE_add_lookup(dst, X509_LOOKUP_hash_dir()) : nullptr;
  return dir && X509_LOOKUP_add_dir(dir, nullptr, X509_FILETYPE_DEFAULT) == 1;
}

// The trust anchors of a client context: the shared system store as is when
// nothing is added to it, else a store of the context's own with the system
// roots copied in, so that extra roots never reach other connections.
base::Err SetRoots(SSL_CTX* c, const TlsConfig& cfg, const char* op) {
  bool extras = !cfg.extra_roots_pem.empty() || !cfg.ca_file.empty();
  if (cfg.use_system_roots) {
    std::string why;
    X509_STORE* sys = SystemRoots(&why);
    if (!sys) return TlsError(op, "cannot load the system roots: " + why);
    bool ok = extras ? CopyRoots(sys, SSL_CTX_get_cert_store(c)) : (SSL_CTX_set1_cert_store(c, sys), true);
    X509_STORE_free(sys);
    if (!ok) return TlsError(op, "cannot copy the system roots: " + TakeErrors());
  }
  for (const auto& pem : cfg.extra_roots_pem) {
    if (auto e = AddRootsPem(c, pem)) return e;
  }
  if (!cfg.ca_file.empty() && SSL_CTX_load_verify_locations(c, cfg.ca_file.c_str(), nullptr) != 1)
    return TlsError(op, "cannot load " + cfg.ca_file + ": " + TakeErrors());
  return nullptr;
}

Task<base::Result<std::shared_ptr<TlsStream>>> Finish(Ctx ctx, std::unique_ptr<TlsStream::Impl> impl, const char* op) {
  StreamPtr inner = impl->inner;
  auto* raw = impl.get();
  auto err = co_await Run(ctx, raw->handshake(op));
  if (err) {
    inner->Close();
    if (base::Is(err, DeadlineExceeded())) co_return base::Errorf("%s: i/o timeout: %w", op, err);
    co_return err;
  }
  // Reading one record at a time over TCP: the BIO reads the socket itself.
  if (raw->read_by_record) {
    if (auto* tcp = dynamic_cast<TcpStream*>(inner.get())) {
      raw->in.socket = &tcp->socket();
    }
  }
  co_return std::make_shared<TlsStream>(std::move(impl), inner);
}

}  // namespace

Task<base::Result<std::shared_ptr<TlsStream>>> TlsConnect(Ctx ctx, StreamPtr inner, TlsConfig cfg) {
  const char* op = "tls handshake";
  auto impl = std::make_unique<TlsStream::Impl>(inner);
  impl->read_by_record = cfg.read_by_record;
  impl->ctx = SSL_CTX_new(TLS_client_method());
  if (!impl->ctx) co_return TlsError(op, TakeErrors());
  SSL_CTX* c = impl->ctx;
  SSL_CTX_set_min_proto_version(c, VersionValue(cfg.min_version));
  SSL_CTX_set_max_proto_version(c, VersionValue(cfg.max_version));
  SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION);
  bool verify = !cfg.insecure_skip_verify && cfg.pin_sha256.empty();
  if (verify) {
    if (auto e = SetRoots(c, cfg, op)) co_return e;
  }
  SSL_CTX_set_verify(c, verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
  if (auto e = impl->setup(false)) co_return e;
  SSL* ssl = impl->ssl;
  std::error_code ec;
  (void)asio::ip::make_address(cfg.server_name, ec);
  bool is_ip = !ec;
  if (!cfg.server_name.empty() && !is_ip) SSL_set_tlsext_host_name(ssl, cfg.server_name.c_str());
  if (verify) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (cfg.server_name.empty()) co_return TlsError(op, "no server name to verify");
    int ok = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, cfg.server_name.c_str())
                   : X509_VERIFY_PARAM_set1_host(param, cfg.server_name.c_str(), 0);
    if (ok != 1) co_return TlsError(op, "bad server name " + cfg.server_name);
  }
  impl->pin = Lower(cfg.pin_sha256);
  if (auto wire = AlpnWire(cfg.alpn); !wire.empty()) {
    if (SSL_set_alpn_protos(ssl, wire.data(), static_cast<unsigned>(wire.size())) != 0)
      co_return TlsError(op, "cannot set ALPN");
  }
  co_return co_await Finish(ctx, std::move(impl), op);
}

namespace {

int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void* arg) {
  auto* mine = static_cast<std::vector<unsigned char>*>(arg);
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, mine->data(), static_cast<unsigned>(mine->size()), in, inlen) !=
      OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

Task<base::Result<std::shared_ptr<TlsStream>>> TlsAccept(Ctx ctx, StreamPtr inner, TlsServerConfig cfg) {
  const char* op = "tls accept";
  auto impl = std::make_unique<TlsStream::Impl>(inner);
  impl->ctx = SSL_CTX_new(TLS_server_method());
  if (!impl->ctx) co_return TlsError(op, TakeErrors());
  SSL_CTX* c = impl->ctx;
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(c, cfg.cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(c, cfg.key_file.c_str(), SSL_FILETYPE_PEM) != 1)
    co_return TlsError(op, "cannot load certificate or key: " + TakeErrors());
  impl->server_alpn = AlpnWire(cfg.alpn);
  if (!impl->server_alpn.empty()) SSL_CTX_set_alpn_select_cb(c, SelectAlpn, &impl->server_alpn);
  if (auto e = impl->setup(true)) co_return e;
  co_return co_await Finish(ctx, std::move(impl), op);
}

}  // namespace velkin::net
