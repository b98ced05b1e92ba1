/*
 * Decides whether a server's certificate chain and its handshake signature are acceptable, with
 * OpenSSL doing the cryptography. A TrustStore is filled completely before it is handed out as
 * const, and VerifyChain borrows its store to build a path from the leaf to a root, turning a
 * failure into a TLS alert and a reason. VerifySignature shares no state with that: it only ties
 * the signature scheme to the key, so a caller needs both checks.
 */
#include "net/browsertls/verify.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <mutex>

#include "net/browsertls/alerts.h"

namespace velkin::net::browsertls {
namespace {

bool IsIpLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::string Unbracket(const std::string& host) {
  // "[::1]" becomes "::1", the form inet_pton accepts; "[]" is left as it is.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

TrustStore::~TrustStore() { X509_STORE_free(store_); }

std::shared_ptr<const TrustStore> TrustStore::System() {
  static std::once_flag once;
  static std::shared_ptr<const TrustStore> system;
  std::call_once(once, [] {
    auto made = Make(true, {});
    // A failure leaves the pointer null, and call_once does not run again, so later calls return
    // null too.
    if (made.ok()) system = *made;
  });
  return system;
}

base::Result<std::shared_ptr<const TrustStore>> TrustStore::Make(bool system, const std::vector<std::string>& pemRoots) {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return base::New("tls: cannot create certificate store");
  // ts owns the store from here on, so the early returns below free it.
  std::shared_ptr<const TrustStore> ts(new TrustStore(store));
  if (system && X509_STORE_set_default_paths(store) != 1) return base::New("tls: cannot load the system roots");
  for (const auto& pem : pemRoots) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    int added = 0;
    // Reads one PEM block after another until the data ends or a block does not parse, with a cap
    // of 4096 per string.
    for (int i = 0; bio != nullptr && i < 4096; ++i) {
      X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
      if (cert == nullptr) break;
      if (X509_STORE_add_cert(store, cert) == 1) ++added;
      // The store holds its own reference, so ours is released whether or not the add succeeded.
      X509_free(cert);
    }
    BIO_free(bio);
    if (added == 0) return base::New("tls: no certificate in the extra root PEM");
  }
  return ts;
}

std::optional<ChainFailure> VerifyChain(const TrustStore& roots, const std::vector<Bytes>& chain,
                                        const std::string& hostIn, std::optional<std::time_t> at) {
  if (chain.empty()) return ChainFailure{0, alert::kDecodeError, "empty certificate chain"};
  std::vector<X509*> certs;
  auto freeAll = [&] {
    for (X509* c : certs) X509_free(c);
  };
  for (const auto& der : chain) {
    const unsigned char* p = der.data();
    X509* c = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    // d2i_X509 moves p past what it parsed; bytes left over after the certificate make the entry
    // malformed.
    if (c == nullptr || p != der.data() + der.size()) {
      X509_free(c);
      freeAll();
      return ChainFailure{0, alert::kBadCertificate, "malformed certificate"};
    }
    certs.push_back(c);
  }
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  // The peer's other certificates are only candidates for building the path; a root sent here
  // gains no trust. The stack borrows the pointers, so certs stays their owner.
  for (size_t i = 1; i < certs.size(); ++i) sk_X509_push(untrusted, certs[i]);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  std::optional<ChainFailure> failure;
  if (ctx == nullptr || untrusted == nullptr || X509_STORE_CTX_init(ctx, roots.store(), certs[0], untrusted) != 1) {
    failure = ChainFailure{0, alert::kInternalError, "cannot start certificate verification"};
  } else {
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    // Makes OpenSSL reject a leaf whose extensions do not allow use as a TLS server.
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    if (at) X509_VERIFY_PARAM_set_time(param, *at);
    std::string host = Unbracket(hostIn);
    // An address must match an IP entry of the certificate, while a name goes through DNS matching
    // with its wildcard rules.
    if (IsIpLiteral(host)) {
      X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    }
    if (X509_verify_cert(ctx) != 1) {
      long code = X509_STORE_CTX_get_error(ctx);
      // bad_certificate is the default alert; the cases below replace it where TLS has a closer
      // one. A host mismatch keeps it and changes only the reason.
      ChainFailure f{code, alert::kBadCertificate, X509_verify_cert_error_string(code)};
      switch (code) {
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
          f.alert = alert::kUnknownCa;
          f.reason = "certificate signed by unknown authority (" + f.reason + ")";
          break;
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_CERT_NOT_YET_VALID:
          f.alert = alert::kCertificateExpired;
          f.reason = "certificate has expired or is not yet valid (" + f.reason + ")";
          break;
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
          f.reason = "certificate is not valid for " + host;
          break;
        default:
          break;
      }
      failure = f;
    }
  }
  // The context goes first because it refers to the stack and the certificates. sk_X509_free
  // releases just the stack, leaving the certificates to freeAll.
  X509_STORE_CTX_free(ctx);
  sk_X509_free(untrusted);
  freeAll();
  return failure;
}

bool VerifySignature(EVP_PKEY* key, uint16_t scheme, ByteView content, ByteView signature) {
  const EVP_MD* md = nullptr;
  bool pss = false;
  int type = EVP_PKEY_get_base_id(key);
  switch (scheme) {
    case 0x0403:  // ecdsa_secp256r1_sha256
    case 0x0503:  // ecdsa_secp384r1_sha384
    case 0x0603: {
      if (type != EVP_PKEY_EC) return false;
      char curve[64] = {};
      size_t len = 0;
      if (EVP_PKEY_get_utf8_string_param(key, "group", curve, sizeof curve, &len) != 1) return false;
      std::string want = scheme == 0x0403 ? "prime256v1" : scheme == 0x0503 ? "secp384r1" : "secp521r1";
      // TLS 1.3 binds the curve to the scheme: 0x0403 with a P-384 key is refused although ECDSA
      // itself would allow that pair. OpenSSL calls secp256r1 "prime256v1".
      if (want != curve) return false;
      md = scheme == 0x0403 ? EVP_sha256() : scheme == 0x0503 ? EVP_sha384() : EVP_sha512();
      break;
    }
    case 0x0804:  // rsa_pss_rsae_sha256/384/512
    case 0x0805:
    case 0x0806:
      if (type != EVP_PKEY_RSA) return false;
      pss = true;
      md = scheme == 0x0804 ? EVP_sha256() : scheme == 0x0805 ? EVP_sha384() : EVP_sha512();
      break;
    case 0x0807:  // ed25519
      if (type != EVP_PKEY_ED25519) return false;
      // md stays null because Ed25519 hashes internally.
      break;
    default:
      // Also refuses RSA PKCS#1 v1.5 schemes such as 0x0401, which TLS 1.3 does not allow in
      // CertificateVerify.
      return false;
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  // pctx belongs to ctx and is released with it.
  bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, &pctx, md, nullptr, key) == 1;
  if (ok && pss) {
    // Init would leave RSA at PKCS#1 v1.5 padding. TLS 1.3 wants PSS with a salt as long as the
    // digest, 32 bytes for SHA-256, and the same hash in MGF1.
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) == 1;
  }
  // Compared with 1 because errors can return negative values, which would count as true.
  ok = ok && EVP_DigestVerify(ctx, signature.data(), signature.size(), content.data(), content.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

}  // namespace velkin::net::browsertls
