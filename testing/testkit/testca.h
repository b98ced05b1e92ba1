// A test certificate authority made in code with libcrypto: CAs, intermediates
// and server certificates as PEM text, and a ready set of files for TLS peers.
#pragma once

#include <string>
#include <vector>

namespace velkin::testkit {

enum class KeyKind { Rsa, EcdsaP256, EcdsaP384, Ed25519 };

struct Pem {
  std::string cert, key;
};

// A new private key of that kind, as PEM.
std::string MakeKey(KeyKind kind);
// A self-signed CA.
Pem MakeCa(KeyKind kind, const std::string& commonName);
// An intermediate CA signed by `ca`.
Pem MakeIntermediate(const Pem& ca, KeyKind kind, const std::string& commonName);
// A server certificate signed by `ca` for the DNS names and IP addresses in
// `names` ("a.example", "127.0.0.1"), valid from now+notBeforeDays to
// now+notAfterDays, with a new key of `kind`.
Pem MakeLeaf(const Pem& ca, KeyKind kind, const std::vector<std::string>& names, int notBeforeDays = -1,
             int notAfterDays = 30);
// The same for an existing key (PEM), so several certificates share one key.
Pem MakeLeafForKey(const Pem& ca, const std::string& keyPem, const std::vector<std::string>& names,
                   int notBeforeDays = -1, int notAfterDays = 30);

// A test PKI as files in `dir`: ca.pem (the CA to trust) and leaf certificates
// signed by it, all for the one key in `key`: good.pem (localhost, 127.0.0.1),
// wronghost.pem (other.test), expired.pem (ended yesterday), and unknown.pem
// (localhost, signed by another CA that nobody trusts).
struct Pki {
  std::string dir, ca, good_cert, good_key, wrong_host_cert, expired_cert, unknown_cert, key;
};
// Returns false (with the reason in *why) when a certificate could not be made.
bool MakePki(const std::string& dir, Pki* out, std::string* why);

// A test PKI made once per process whose CA the process trusts as its system
// roots from then on (SSL_CERT_FILE names it; children inherit it). Call it before
// the process's first TLS handshake: the system roots are loaded once. Throws
// when the PKI cannot be made.
const Pki& TrustedPki();

}  // namespace velkin::testkit
