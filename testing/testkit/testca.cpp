/*
 * Issues X.509 certificates with libcrypto and hands them out as PEM text. A CA, an intermediate
 * and a leaf take the same path: get a key, fill in a certificate with Build, add extensions with
 * AddExt, then Sign, after which the certificate must not change. Issuers are passed as PEM, so
 * they are parsed again for each certificate they sign. MakePki writes a set of such certificates
 * to a folder and turns exceptions into a false return; TrustedPki does that once per process and
 * points SSL_CERT_FILE at the CA.
 */
#include "testing/testkit/testca.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "testing/testkit/tempdir.h"

namespace velkin::testkit {
namespace {

// One deleter for the three libcrypto types; the overload is picked by pointer type, so an early
// throw releases whatever was made so far.
struct Free {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  void operator()(X509* c) const { X509_free(c); }
  void operator()(BIO* b) const { BIO_free(b); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Free>;
using CertPtr = std::unique_ptr<X509, Free>;
using BioPtr = std::unique_ptr<BIO, Free>;

// The key size goes through a variadic call that reads a size_t, hence size_t{2048}: a plain int
// could be read with the wrong width.
KeyPtr NewKey(KeyKind kind) {
  EVP_PKEY* k = nullptr;
  switch (kind) {
    case KeyKind::Rsa: k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}); break;
    case KeyKind::EcdsaP256: k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"); break;
    case KeyKind::EcdsaP384: k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"); break;
    case KeyKind::Ed25519: k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"); break;
  }
  if (k == nullptr) throw std::runtime_error("cannot make a key");
  return KeyPtr(k);
}

// The pointer leads into the BIO's own buffer, so the text is copied out before the caller's BIO
// is freed.
std::string MemText(BIO* b) {
  char* p;
  long n = BIO_get_mem_data(b, &p);
  return std::string(p, static_cast<size_t>(n));
}

std::string KeyPem(EVP_PKEY* key) {
  BioPtr b(BIO_new(BIO_s_mem()));
  // A null cipher writes the key unencrypted, so ReadKey needs no passphrase.
  PEM_write_bio_PrivateKey(b.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return MemText(b.get());
}

std::string CertPem(X509* c) {
  BioPtr b(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(b.get(), c);
  return MemText(b.get());
}

KeyPtr ReadKey(const std::string& pem) {
  // The BIO reads straight from `pem` without copying it, so the string has to outlive the BIO.
  BioPtr b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  KeyPtr k(PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr));
  if (!k) throw std::runtime_error("cannot read the private key");
  return k;
}

CertPtr ReadCert(const std::string& pem) {
  BioPtr b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  CertPtr c(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
  if (!c) throw std::runtime_error("cannot read the certificate");
  return c;
}

// The context tells libcrypto which certificates to compute from: "hash" is taken from the
// subject's public key, "keyid" from the issuer's subject key identifier. Build must therefore
// have set the key already, and an issuer needs its own identifier before it can sign others.
void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) throw std::runtime_error("bad extension");
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stored a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

// Fills in all but extensions and signature. A null `issuer` makes the certificate self-issued;
// the day counts are offsets from now and may be negative.
CertPtr Build(EVP_PKEY* key, const std::string& cn, X509* issuer, int nbDays, int naDays) {
  // Serials differ between certificates of one run and, very likely, of runs.
  static std::atomic<long> serial{1000};
  CertPtr c(X509_new());
  // Versions count from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(c.get(), 2);
  // The counter separates certificates of one process, the clock those of different runs. At time
  // 1700000123 the first serial is 1001 + 123 * 100 = 13301.
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), ++serial + time(nullptr) % 100000 * 100);
  X509_gmtime_adj(X509_getm_notBefore(c.get()), long{nbDays} * 86400);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), long{naDays} * 86400);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // The issuer name is copied, so for a self-issued certificate this must follow the CN entry, or
  // the issuer would stay empty.
  X509_set_issuer_name(c.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(c.get(), key);
  return c;
}

// Must be the last step, because the signature covers the extensions too. Ed25519 hashes
// internally and refuses a separate digest, hence the null.
void Sign(X509* c, EVP_PKEY* key) {
  const EVP_MD* md = EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  if (X509_sign(c, key, md) == 0) throw std::runtime_error("cannot sign certificate");
}

// Shared by both public leaf makers. With no names the CN is "leaf" and the subject alternative
// name is left out.
Pem Leaf(const Pem& ca, KeyPtr key, const std::vector<std::string>& names, int notBeforeDays, int notAfterDays) {
  KeyPtr caKey = ReadKey(ca.key);
  CertPtr caCert = ReadCert(ca.cert);
  CertPtr c = Build(key.get(), names.empty() ? "leaf" : names[0], caCert.get(), notBeforeDays, notAfterDays);
  std::string san;
  for (const auto& n : names) {
    unsigned char buf[16];
    bool ip = inet_pton(AF_INET, n.c_str(), buf) == 1 || inet_pton(AF_INET6, n.c_str(), buf) == 1;
    san += (san.empty() ? "" : ",") + std::string(ip ? "IP:" : "DNS:") + n;
  }
  AddExt(c.get(), caCert.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExt(c.get(), caCert.get(), NID_ext_key_usage, "serverAuth");
  if (!san.empty()) AddExt(c.get(), caCert.get(), NID_subject_alt_name, san.c_str());
  AddExt(c.get(), caCert.get(), NID_authority_key_identifier, "keyid");
  Sign(c.get(), caKey.get());
  return Pem{CertPem(c.get()), KeyPem(key.get())};
}

}  // namespace

std::string MakeKey(KeyKind kind) { return KeyPem(NewKey(kind).get()); }

Pem MakeCa(KeyKind kind, const std::string& commonName) {
  KeyPtr key = NewKey(kind);
  CertPtr c = Build(key.get(), commonName, nullptr, -1, 365);
  // The certificate is passed as its own issuer, since it is self-signed.
  AddExt(c.get(), c.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExt(c.get(), c.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExt(c.get(), c.get(), NID_subject_key_identifier, "hash");
  Sign(c.get(), key.get());
  return Pem{CertPem(c.get()), KeyPem(key.get())};
}

Pem MakeIntermediate(const Pem& ca, KeyKind kind, const std::string& commonName) {
  KeyPtr caKey = ReadKey(ca.key);
  CertPtr caCert = ReadCert(ca.cert);
  KeyPtr key = NewKey(kind);
  CertPtr c = Build(key.get(), commonName, caCert.get(), -1, 200);
  // pathlen:0 lets this CA sign leaves but no further CA below it.
  AddExt(c.get(), caCert.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
  AddExt(c.get(), caCert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExt(c.get(), caCert.get(), NID_subject_key_identifier, "hash");
  AddExt(c.get(), caCert.get(), NID_authority_key_identifier, "keyid");
  Sign(c.get(), caKey.get());
  return Pem{CertPem(c.get()), KeyPem(key.get())};
}

Pem MakeLeaf(const Pem& ca, KeyKind kind, const std::vector<std::string>& names, int notBeforeDays, int notAfterDays) {
  return Leaf(ca, NewKey(kind), names, notBeforeDays, notAfterDays);
}

Pem MakeLeafForKey(const Pem& ca, const std::string& keyPem, const std::vector<std::string>& names, int notBeforeDays,
                   int notAfterDays) {
  return Leaf(ca, ReadKey(keyPem), names, notBeforeDays, notAfterDays);
}

bool MakePki(const std::string& dir, Pki* out, std::string* why) {
  try {
    Pki p;
    p.dir = dir;
    p.ca = dir + "/ca.pem";
    p.key = dir + "/leaf.key";
    p.good_key = p.key;
    p.good_cert = dir + "/good.pem";
    p.wrong_host_cert = dir + "/wronghost.pem";
    p.expired_cert = dir + "/expired.pem";
    p.unknown_cert = dir + "/unknown.pem";
    Pem ca = MakeCa(KeyKind::EcdsaP256, "Velkin Test CA");
    // This CA's certificate is not written to the folder, so a peer that trusts only ca.pem finds
    // no issuer for unknown.pem.
    Pem other = MakeCa(KeyKind::EcdsaP256, "Untrusted Test CA");
    std::string key = MakeKey(KeyKind::EcdsaP256);
    const std::vector<std::string> local = {"localhost", "127.0.0.1"};
    auto put = [&](const std::string& path, const std::string& text) {
      std::ofstream f(path, std::ios::binary);
      f << text;
      if (!f) throw std::runtime_error("cannot write " + path);
    };
    put(p.ca, ca.cert);
    put(dir + "/ca.key", ca.key);
    put(p.key, key);
    put(p.good_cert, MakeLeafForKey(ca, key, local, -1, 2).cert);
    put(p.wrong_host_cert, MakeLeafForKey(ca, key, {"other.test"}, -1, 2).cert);
    // Valid from three days ago until yesterday; names, key and signer match good.pem, which
    // leaves the date as the sole fault.
    put(p.expired_cert, MakeLeafForKey(ca, key, local, -3, -1).cert);
    put(p.unknown_cert, MakeLeafForKey(other, key, local, -1, 2).cert);
    *out = p;
    return true;
  } catch (const std::exception& e) {
    *why = std::string("test PKI: ") + e.what();
    return false;
  }
}

const Pki& TrustedPki() {
  // Initialised once even with concurrent first calls. If the lambda throws, nothing is stored and
  // the next call tries again.
  static const Pki pki = [] {
    // The empty file serves only to obtain a folder that lives until the process exits, as the
    // certificates must.
    std::string dir = std::filesystem::path(WriteTemp("trusted-pki", "")).parent_path();
    Pki p;
    std::string why;
    if (!MakePki(dir, &p, &why)) throw std::runtime_error(why);
    ::setenv("SSL_CERT_FILE", p.ca.c_str(), 1);
    return p;
  }();
  return pki;
}

}  // namespace velkin::testkit
