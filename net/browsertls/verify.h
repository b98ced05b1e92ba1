// Certificate checks: the chain through an OpenSSL X509 store with host name or
// IP address matching, and CertificateVerify signatures.
#pragma once

#include <openssl/x509.h>

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "net/browsertls/bytes.h"

namespace velkin::net::browsertls {

// Trusted roots: the system store, extra PEM roots, or both. Built once and shared
// by every handshake that uses it (loading the system store costs milliseconds).
class TrustStore {
 public:
  // The system store alone, built on first use.
  static std::shared_ptr<const TrustStore> System();
  // The system store when `system`, plus every certificate in `pemRoots`.
  static base::Result<std::shared_ptr<const TrustStore>> Make(bool system, const std::vector<std::string>& pemRoots);

  ~TrustStore();
  X509_STORE* store() const { return store_; }

 private:
  explicit TrustStore(X509_STORE* s) : store_(s) {}
  X509_STORE* store_;
};

// The result of a failed chain check: the X509_V_* code, the alert to send and a
// readable reason.
struct ChainFailure {
  long verifyResult = 0;
  uint8_t alert = 0;
  std::string reason;
};

// Verifies the DER chain (leaf first) for `host` (a DNS name or an IP literal) at
// `at` (now when unset). nullopt means the chain is good.
std::optional<ChainFailure> VerifyChain(const TrustStore& roots, const std::vector<Bytes>& chain,
                                        const std::string& host, std::optional<std::time_t> at);

// Checks a TLS 1.3 CertificateVerify signature by `key` over `content` with the
// signature scheme `scheme`. False for a scheme that does not fit the key.
bool VerifySignature(EVP_PKEY* key, uint16_t scheme, ByteView content, ByteView signature);

}  // namespace velkin::net::browsertls
