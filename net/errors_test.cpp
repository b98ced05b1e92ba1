/*
 * Pins the class given to each kind of failure and the wording of error texts. The table covers
 * single errors, wrapped ones and chains that match several rules, where the order of the rules
 * decides.
 */
#include "net/errors.h"

#include <gtest/gtest.h>

#include <openssl/x509_vfy.h>

#include "base/format.h"

namespace velkin::net {
namespace {

// Classification reads flags and codes anywhere in the chain, in a fixed order.
TEST(Classify, TableOfFailures) {
  struct Case {
    const char* name;
    base::Err err;
    std::string_view want;
  };
  // std::make_error_code gives codes in the generic category, so the rows do not depend on the
  // platform's errno numbers.
  auto sys = [](std::errc c) { return SysError("dial tcp 10.0.0.1:80", std::make_error_code(c)); };
  const Case cases[] = {
      {"success", nullptr, ""},
      {"dns", DnsError("lookup x", {}, "Name or service not known"), "dns"},
      {"cert", CertError("tls handshake", X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, "unknown authority"), "cert"},
      {"deadline", base::Errorf("get: %w", DeadlineExceeded()), "timeout"},
      {"refused", sys(std::errc::connection_refused), "refused"},
      {"reset", sys(std::errc::connection_reset), "reset"},
      {"early end", EofError("read body"), "reset"},
      {"clean end", EofError("read header", false), "reset"},
      {"net unreachable", sys(std::errc::network_unreachable), "offline"},
      {"host unreachable", sys(std::errc::host_unreachable), "offline"},
      {"io timeout", sys(std::errc::timed_out), "timeout"},
      {"tls alert", TlsError("tls handshake", "alert handshake failure"), "tls"},
      {"foreign tls text", base::New("remote error: TLS alert"), "tls"},
      {"canceled", Canceled(), "network"},
      {"other", sys(std::errc::address_in_use), "network"},
      {"plain", base::New("boom"), "network"},
      // Order: a dns failure wins over a deadline found deeper in the chain.
      {"dns before timeout",
       std::make_shared<NetError>(NetError::Info{.op = "lookup", .dns = true, .cause = DeadlineExceeded()}), "dns"},
      // A certificate failure is a TLS failure too, but reports "cert".
      {"cert before tls", base::Errorf("fetch: %w", CertError("tls", X509_V_ERR_HOSTNAME_MISMATCH, "host")), "cert"},
  };
  // EXPECT_EQ carries on after a mismatch, so one run reports all wrong rows, each labelled with
  // its name.
  for (const auto& c : cases) EXPECT_EQ(Classify(c.err), c.want) << c.name;
}

TEST(NetError, TextShowsOperationAndReason) {
  // The system's message wording differs between platforms, so the expected text is built from the
  // same message() call.
  EXPECT_EQ(base::Text(SysError("read tcp 1.2.3.4:5", std::make_error_code(std::errc::connection_reset))),
            "read tcp 1.2.3.4:5: " + std::make_error_code(std::errc::connection_reset).message());
  // With neither a detail nor a code set, the reason comes from the kind of stream end.
  EXPECT_EQ(base::Text(EofError("read body")), "read body: unexpected end of stream");
}

}  // namespace
}  // namespace velkin::net
