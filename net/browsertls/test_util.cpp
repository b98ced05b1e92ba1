/*
 * Gives the TLS tests hex and file helpers, a shell runner, generated certificates, temporary
 * files, child processes and loopback connections. Certificates travel between calls as PEM text:
 * the CA from one call is parsed again by the next to sign with it, so no OpenSSL object outlives
 * the function that made it. The makers share one order, key, unsigned certificate, extensions,
 * then signature, because the signature covers everything set before it. State that lasts between
 * calls is the serial counter and the list of temporary folders.
 */
#include "net/browsertls/test_util.h"
#include "testing/ports/ports.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>

namespace velkin::net::browsertls::testutil {

std::vector<uint8_t> FromHex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("bad hex digit");
  };
  if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex length");
  std::vector<uint8_t> out(hex.size() / 2);
  // The high nibble comes first: "1f" gives 1 << 4 | 15 = 31. An empty string passes the length
  // check and gives an empty vector.
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  return out;
}

std::string ToHex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    s.push_back(digits[p[i] >> 4]);
    s.push_back(digits[p[i] & 15]);
  }
  return s;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

CommandResult RunCommand(const std::string& command) {
  CommandResult r;
  // Only standard output is captured; the command's standard error goes wherever the test's own
  // goes.
  FILE* f = popen(command.c_str(), "r");
  if (f == nullptr) return r;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) r.out.append(buf, n);
  int st = pclose(f);
  // A shell ended by a signal reports -1, the same as one that never started; "exit 3" reports 3.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

}  // namespace velkin::net::browsertls::testutil

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace velkin::net::browsertls::testutil {
namespace {

EVP_PKEY* NewKey(KeyKind kind) {
  switch (kind) {
    // The argument list is variadic and OpenSSL reads the RSA size as a size_t, so a plain int
    // literal would have the wrong type.
    case KeyKind::Rsa: return EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
    case KeyKind::EcdsaP256: return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    case KeyKind::EcdsaP384: return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
    case KeyKind::Ed25519: return EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  }
  return nullptr;
}

std::string KeyPem(EVP_PKEY* key) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* p;
  long n = BIO_get_mem_data(b, &p);
  // p points into the BIO's own buffer, so the text has to be copied before BIO_free.
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

std::string CertPem(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c);
  char* p;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The subject certificate feeds values such as "hash", the issuer feeds "keyid"; a self-signed
  // certificate passes itself as both.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) throw std::runtime_error("bad extension");
  // X509_add_ext appends a copy, so ext is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* Build(EVP_PKEY* key, const std::string& cn, X509* issuer, int nbDays, int naDays) {
  static long serial = 1000;
  X509* c = X509_new();
  // Versions count from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(c, 2);
  // The counter separates certificates within a run and the clock shifts the range between runs:
  // with time() at 1700000123 the first serial is 1001 + 123 * 100 = 13301.
  ASN1_INTEGER_set(X509_get_serialNumber(c), ++serial + time(nullptr) % 100000 * 100);
  X509_gmtime_adj(X509_getm_notBefore(c), long{nbDays} * 86400);
  X509_gmtime_adj(X509_getm_notAfter(c), long{naDays} * 86400);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Without an issuer the certificate names itself, as a self-signed root must.
  X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(c, key);
  return c;
}

void Sign(X509* c, EVP_PKEY* key) {
  // Ed25519 does its own hashing and OpenSSL rejects a separate digest for it; the other kinds
  // sign with SHA-256, P-384 included.
  const EVP_MD* md = EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  if (X509_sign(c, key, md) == 0) throw std::runtime_error("cannot sign certificate");
}

EVP_PKEY* ReadKey(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  return k;
}

X509* ReadCert(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* c = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  return c;
}

}  // namespace

Pem MakeCa(KeyKind kind, const std::string& commonName) {
  EVP_PKEY* key = NewKey(kind);
  X509* c = Build(key, commonName, nullptr, -1, 365);
  AddExt(c, c, NID_basic_constraints, "critical,CA:TRUE");
  AddExt(c, c, NID_key_usage, "critical,keyCertSign,cRLSign");
  // Derived from the public key that Build set. Certificates signed by this CA copy it through
  // "keyid", which links them to their issuer.
  AddExt(c, c, NID_subject_key_identifier, "hash");
  Sign(c, key);
  Pem p{CertPem(c), KeyPem(key)};
  X509_free(c);
  EVP_PKEY_free(key);
  return p;
}

Pem MakeIntermediate(const Pem& ca, KeyKind kind, const std::string& commonName) {
  EVP_PKEY* caKey = ReadKey(ca.key);
  X509* caCert = ReadCert(ca.cert);
  EVP_PKEY* key = NewKey(kind);
  X509* c = Build(key, commonName, caCert, -1, 200);
  // pathlen:0 lets this CA sign leaves but no further CA, so an intermediate made from another
  // intermediate fails chain verification.
  AddExt(c, caCert, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
  AddExt(c, caCert, NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExt(c, caCert, NID_subject_key_identifier, "hash");
  AddExt(c, caCert, NID_authority_key_identifier, "keyid");
  Sign(c, caKey);
  Pem p{CertPem(c), KeyPem(key)};
  X509_free(c);
  X509_free(caCert);
  EVP_PKEY_free(key);
  EVP_PKEY_free(caKey);
  return p;
}

Pem MakeLeaf(const Pem& ca, KeyKind kind, const std::vector<std::string>& names, int notBeforeDays, int notAfterDays) {
  EVP_PKEY* caKey = ReadKey(ca.key);
  X509* caCert = ReadCert(ca.cert);
  EVP_PKEY* key = NewKey(kind);
  X509* c = Build(key, names.empty() ? "leaf" : names[0], caCert, notBeforeDays, notAfterDays);
  std::string san;
  for (const auto& n : names) {
    unsigned char buf[16];
    bool ip = inet_pton(AF_INET, n.c_str(), buf) == 1 || inet_pton(AF_INET6, n.c_str(), buf) == 1;
    san += (san.empty() ? "" : ",") + std::string(ip ? "IP:" : "DNS:") + n;
  }
  AddExt(c, caCert, NID_basic_constraints, "critical,CA:FALSE");
  AddExt(c, caCert, NID_ext_key_usage, "serverAuth");
  if (!san.empty()) AddExt(c, caCert, NID_subject_alt_name, san.c_str());
  AddExt(c, caCert, NID_authority_key_identifier, "keyid");
  Sign(c, caKey);
  Pem p{CertPem(c), KeyPem(key)};
  X509_free(c);
  X509_free(caCert);
  EVP_PKEY_free(key);
  EVP_PKEY_free(caKey);
  return p;
}

// The folders WriteTemp made, removed when the test program exits.
std::vector<std::string>& TempDirs() {
  static std::vector<std::string>* dirs = [] {
    // Never deleted on purpose: the exit handler reads the list, so it must not depend on the
    // order in which statics are destroyed.
    auto* d = new std::vector<std::string>;
    std::atexit([] {
      for (const auto& dir : TempDirs()) {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing inside the exit handler.
        std::filesystem::remove_all(dir, ec);
      }
    });
    return d;
  }();
  return *dirs;
}

std::string WriteTemp(const std::string& name, const std::string& text) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/velkin-btls-XXXXXX";
  if (mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp");
  TempDirs().push_back(dir);
  std::string path = std::string(dir) + "/" + name;
  std::ofstream(path) << text;
  return path;
}

Process::Process(const std::vector<std::string>& argv, bool quiet) {
  pid_ = fork();
  if (pid_ == 0) {
    // A group of its own, numbered like the child's pid, lets the destructor kill descendants
    // without hitting the test itself.
    setpgid(0, 0);
    // Die with the test even when it ends without running destructors (abort).
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (quiet) {
      freopen("/dev/null", "w", stdout);
      freopen("/dev/null", "w", stderr);
    }
    freopen("/dev/null", "r", stdin);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when execvp fails. _exit skips the exit handlers inherited from the test, which
    // would otherwise delete the parent's temporary folders.
    _exit(127);
  }
}

Process::~Process() {
  // pid_ is -1 after a failed fork, and then there is nothing to signal.
  if (pid_ > 0) {
    kill(-pid_, SIGKILL);  // its process group: a browser's helpers too
    // Covers a child that has not reached setpgid yet, when the group does not exist and the first
    // kill finds nothing.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

int FreePort() { return velkin::testing::PeerPort(); }

int ConnectLoopback(int port, int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    // Each attempt gets a new socket, since one whose connect failed cannot be reused portably.
    // The caller owns the returned descriptor; a timeout of 0 returns -1 without trying.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

}  // namespace velkin::net::browsertls::testutil
