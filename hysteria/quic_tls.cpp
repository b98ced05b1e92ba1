// The TLS side of a QUIC connection: GnuTLS for TLS 1.3 with the QUIC
// helper of ngtcp2, and how the server's certificate is checked: against the
// system roots (and extra ones) for the server's name or IP address, against a
// pin (SHA-256 of any certificate it presents), or not at all.
#include <asio/ip/address.hpp>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "hysteria/config.h"
#include "hysteria/quic_conn.h"

namespace velkin::hysteria {
namespace {

int verifyPinCb(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* d = ref ? implOf(ref->user_data) : nullptr;
  if (!d) return GNUTLS_E_CERTIFICATE_ERROR;
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  std::vector<std::string> der;
  for (unsigned i = 0; i < n; ++i) der.emplace_back(reinterpret_cast<const char*>(certs[i].data), certs[i].size);
  if (Err e = CheckPin(d->opts.tls.pin_sha256, der)) {
    d->tls_verify_err = e;
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  return 0;
}

}  // namespace

Err QuicConn::Impl::setupTls() {
  const bool verify = !opts.tls.insecure_skip_verify && opts.tls.pin_sha256.empty();
  if (gnutls_certificate_allocate_credentials(&cred) != 0) return base::New("gnutls credentials");
  if (verify) {
    gnutls_certificate_set_x509_system_trust(cred);
    for (const auto& pem : opts.extra_roots_pem) {
      gnutls_datum_t dt{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())), static_cast<unsigned>(pem.size())};
      if (gnutls_certificate_set_x509_trust_mem(cred, &dt, GNUTLS_X509_FMT_PEM) < 0)
        return base::New("bad extra root certificate");
    }
  }
  if (!opts.tls.pin_sha256.empty()) gnutls_certificate_set_verify_function(cred, verifyPinCb);
  if (gnutls_init(&tls, GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA) != 0)
    return base::New("gnutls init");
  if (ngtcp2_crypto_gnutls_configure_client_session(tls) != 0) return base::New("quic tls setup");
  if (gnutls_priority_set_direct(tls,
                                 "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
                                 "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:%DISABLE_TLS13_COMPAT_MODE",
                                 nullptr) != 0)
    return base::New("gnutls priorities");
  gnutls_session_set_ptr(tls, &ref);
  gnutls_credentials_set(tls, GNUTLS_CRD_CERTIFICATE, cred);
  std::vector<gnutls_datum_t> alpn;
  for (auto& a : opts.alpn)
    alpn.push_back(gnutls_datum_t{reinterpret_cast<unsigned char*>(a.data()), static_cast<unsigned>(a.size())});
  gnutls_alpn_set_protocols(tls, alpn.data(), static_cast<unsigned>(alpn.size()), GNUTLS_ALPN_MANDATORY);
  const std::string& name = opts.tls.server_name;
  asio::error_code ec;
  auto literal = asio::ip::make_address(name, ec);
  bool is_ip = !ec;
  if (!name.empty() && !is_ip) gnutls_server_name_set(tls, GNUTLS_NAME_DNS, name.data(), name.size());
  if (!verify) return nullptr;
  // GnuTLS keeps pointers to what it checks against until the handshake ends:
  // the name (in opts) and the address live with the connection.
  if (is_ip) {
    verify_ip = literal.is_v4() ? std::string(reinterpret_cast<const char*>(literal.to_v4().to_bytes().data()), 4)
                                : std::string(reinterpret_cast<const char*>(literal.to_v6().to_bytes().data()), 16);
    verify_data = gnutls_typed_vdata_st{GNUTLS_DT_IP_ADDRESS, reinterpret_cast<unsigned char*>(verify_ip.data()),
                                        static_cast<unsigned>(verify_ip.size())};
    gnutls_session_set_verify_cert2(tls, &verify_data, 1, 0);
  } else {
    gnutls_session_set_verify_cert(tls, name.empty() ? nullptr : name.c_str(), 0);
  }
  return nullptr;
}

}  // namespace velkin::hysteria
