/*
 * Supplies the certificate chain, private key and pin that the test server presents. Given two PEM
 * files, it reads them and cuts the first certificate out of the chain as the leaf; given no
 * paths, it generates a self-signed pair on the first call and hands out copies of that one
 * afterwards. Both routes finish in pinOf, so the pin is computed the same way whatever the
 * source. A failure at any step returns the error in place of a partly filled Identity.
 */
#include "testing/hy2server/cert.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "base/files.h"
#include "base/format.h"

namespace velkin::testing::hy2 {

namespace {

// Owns a buffer that GnuTLS allocated during an export, so early error returns free it too. A copy
// would free the same buffer twice, so keep these as plain locals.
struct Datum {
  gnutls_datum_t d{nullptr, 0};
  ~Datum() { gnutls_free(d.data); }
  std::string str() const { return std::string(reinterpret_cast<const char*>(d.data), d.size); }
};

base::Err gnutlsErr(const char* what, int rv) {
  return base::Errorf("%s: %s", std::string(what), std::string(gnutls_strerror(rv)));
}

// Decodes the PEM and hashes the DER form, so line breaks or text around the PEM block do not
// change the pin.
base::Result<std::string> pinOf(const std::string& leaf_pem) {
  gnutls_x509_crt_t crt;
  if (int rv = gnutls_x509_crt_init(&crt); rv < 0) return gnutlsErr("certificate", rv);
  std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, void (*)(gnutls_x509_crt_t)> guard(crt, gnutls_x509_crt_deinit);
  gnutls_datum_t in{reinterpret_cast<unsigned char*>(const_cast<char*>(leaf_pem.data())),
                    static_cast<unsigned>(leaf_pem.size())};
  if (int rv = gnutls_x509_crt_import(crt, &in, GNUTLS_X509_FMT_PEM); rv < 0) return gnutlsErr("certificate", rv);
  Datum der;
  if (int rv = gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &der.d); rv < 0) return gnutlsErr("certificate", rv);
  unsigned char digest[32];
  if (int rv = gnutls_hash_fast(GNUTLS_DIG_SHA256, der.d.data, der.d.size, digest); rv < 0) return gnutlsErr("sha-256", rv);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : digest) {
    // High half first: the byte 0x3a becomes "3a", and the 32 digest bytes give 64 characters.
    hex += kHex[c >> 4];
    hex += kHex[c & 15];
  }
  return hex;
}

base::Result<Identity> makeSelfSigned() {
  gnutls_x509_privkey_t key;
  gnutls_x509_crt_t crt;
  if (int rv = gnutls_x509_privkey_init(&key); rv < 0) return gnutlsErr("key", rv);
  std::unique_ptr<std::remove_pointer_t<gnutls_x509_privkey_t>, void (*)(gnutls_x509_privkey_t)> kg(key, gnutls_x509_privkey_deinit);
  if (int rv = gnutls_x509_crt_init(&crt); rv < 0) return gnutlsErr("certificate", rv);
  std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, void (*)(gnutls_x509_crt_t)> cg(crt, gnutls_x509_crt_deinit);

  int rv = gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  if (rv < 0) return gnutlsErr("key generation", rv);
  unsigned char serial[16];
  gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial);
  serial[0] &= 0x7f;  // a positive serial number
  const char* cn = "localhost";
  const unsigned char ip[4] = {127, 0, 0, 1};
  time_t now = time(nullptr);
  // The chain stops at the first failing call and leaves its code in rv for the message. Signing
  // must stay last, because the signature covers the fields set before it. Starting validity an
  // hour back lets a peer whose clock runs slightly behind accept the certificate.
  if ((rv = gnutls_x509_crt_set_version(crt, 3)) < 0 || (rv = gnutls_x509_crt_set_serial(crt, serial, sizeof serial)) < 0 ||
      (rv = gnutls_x509_crt_set_activation_time(crt, now - 3600)) < 0 ||
      (rv = gnutls_x509_crt_set_expiration_time(crt, now + 30 * 24 * 3600)) < 0 ||
      (rv = gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, cn, std::strlen(cn))) < 0 ||
      (rv = gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, cn, std::strlen(cn), GNUTLS_FSAN_APPEND)) < 0 ||
      (rv = gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, ip, sizeof ip, GNUTLS_FSAN_APPEND)) < 0 ||
      (rv = gnutls_x509_crt_set_basic_constraints(crt, 0, -1)) < 0 ||
      (rv = gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE)) < 0 ||
      (rv = gnutls_x509_crt_set_key_purpose_oid(crt, GNUTLS_KP_TLS_WWW_SERVER, 0)) < 0 ||
      (rv = gnutls_x509_crt_set_key(crt, key)) < 0 || (rv = gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0)) < 0)
    return gnutlsErr("self-signed certificate", rv);
  Datum cert_pem, key_pem;
  if ((rv = gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &cert_pem.d)) < 0 ||
      (rv = gnutls_x509_privkey_export2(key, GNUTLS_X509_FMT_PEM, &key_pem.d)) < 0)
    return gnutlsErr("export", rv);
  Identity id;
  id.chain_pem = id.leaf_pem = cert_pem.str();
  id.key_pem = key_pem.str();
  auto pin = pinOf(id.leaf_pem);
  if (!pin.ok()) return pin.error();
  id.pin_sha256 = *pin;
  return id;
}

}  // namespace

base::Result<Identity> LoadIdentity(const std::string& cert_pem_file, const std::string& key_pem_file) {
  if (cert_pem_file.empty() != key_pem_file.empty()) return base::New("give both a certificate and a key file, or neither");
  if (cert_pem_file.empty()) {
    static std::mutex mu;
    static std::optional<Identity> made;
    // Held while the key is generated, so two first callers cannot end up with different
    // identities. If generation fails, nothing is stored and the next call tries again.
    std::lock_guard lock(mu);
    if (!made) {
      auto id = makeSelfSigned();
      if (!id.ok()) return id.error();
      made = *id;
    }
    return *made;
  }
  Identity id;
  auto chain = base::ReadFile(cert_pem_file);
  if (!chain.ok()) return chain.error();
  auto key = base::ReadFile(key_pem_file);
  if (!key.ok()) return key.error();
  id.chain_pem = *chain;
  id.key_pem = *key;
  const std::string end = "-----END CERTIFICATE-----";
  auto at = id.chain_pem.find(end);
  if (at == std::string::npos) return base::Errorf("%s holds no PEM certificate", cert_pem_file);
  auto begin = id.chain_pem.find("-----BEGIN CERTIFICATE-----");
  // The length runs from the BEGIN marker through the 25 characters of the END marker: with begin
  // 0 and at 700 it is 725. Later certificates stay in chain_pem only.
  id.leaf_pem = id.chain_pem.substr(begin, at + end.size() - begin) + "\n";
  auto pin = pinOf(id.leaf_pem);
  if (!pin.ok()) return pin.error();
  id.pin_sha256 = *pin;
  return id;
}

}  // namespace velkin::testing::hy2
