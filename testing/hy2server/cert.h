// The server's TLS identity: a certificate chain and key from PEM files, or a
// self-signed ECDSA P-256 certificate for "localhost" and 127.0.0.1 made once per
// process (a restarted server then presents the same certificate and pin).
#pragma once

#include <string>

#include "base/result.h"

namespace velkin::testing::hy2 {

struct Identity {
  std::string chain_pem;  // leaf first
  std::string key_pem;
  std::string leaf_pem;
  std::string pin_sha256;  // SHA-256 of the leaf's DER, lower-case hex
};

// Empty paths: the process's self-signed identity.
base::Result<Identity> LoadIdentity(const std::string& cert_pem_file, const std::string& key_pem_file);

}  // namespace velkin::testing::hy2
