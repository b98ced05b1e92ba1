// DNS over HTTPS against dnsdist (run as a peer with its own configuration and
// a test CA made here), answering every question with a fixed address.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "proxy/dns/client.h"
#include "testing/testkit/coro.h"
#include "testing/testkit/process.h"
#include "testing/testkit/sockets.h"
#include "testing/testkit/tempdir.h"
#include "testing/testkit/testca.h"

namespace velkin::proxy::dns {
namespace {

namespace tu = testkit;

using testkit::RunOn;

TEST(DnsPeer, DohAgainstDnsdist) {
  // Both programs are external, so a machine without them skips the test instead of failing it.
  if (!tu::HaveProgram("dnsdist") || !tu::HaveProgram("openssl")) GTEST_SKIP() << "dnsdist or openssl missing";
  tu::TempDir dir;
  tu::Pki pki;
  std::string why;
  ASSERT_TRUE(tu::MakePki(dir.path(), &pki, &why)) << why;
  int plain = tu::PeerPort(), doh = tu::PeerPort();
  // The second port may come back as 0 or equal to the first, so it is drawn again up to 20 times;
  // the assertions below catch the case where that was not enough.
  for (int tries = 0; tries < 20 && (doh == plain || doh == 0); ++tries) doh = tu::PeerPort();
  ASSERT_NE(plain, 0) << "no free port for the plain listener";
  ASSERT_TRUE(doh != 0 && doh != plain) << "no second free port for the DoH listener";
  std::string conf = dir.file("dnsdist.conf");
  {
    // The inner scope closes the stream, which flushes the file before dnsdist is started to read
    // it.
    std::ofstream c(conf);
    // Rules are tried in order. The NXDOMAIN rule must precede the A rule, or missing.test would
    // get the fixed addresses; the last rule refuses what is left, including AAAA questions.
    c << "setLocal('127.0.0.1:" << plain << "')\n"
      << "addDOHLocal('127.0.0.1:" << doh << "', '" << pki.good_cert << "', '" << pki.good_key << "', '/dns-query')\n"
      << "addAction(QNameRule('missing.test.'), RCodeAction(DNSRCode.NXDOMAIN))\n"
      << "addAction(QTypeRule(DNSQType.A), SpoofAction({'192.0.2.7', '192.0.2.8'}))\n"
      << "addAction(AllRule(), RCodeAction(DNSRCode.REFUSED))\n";
  }
  tu::Child peer({"dnsdist", "--supervised", "--disable-syslog", "-C", conf}, dir.file("dnsdist.log"));
  ASSERT_TRUE(tu::WaitForPort(doh)) << "dnsdist did not start; see its log";

  net::ClientOptions opts;
  // Trust is limited to the test CA, so the result does not depend on the roots installed on the
  // machine.
  opts.tls.ca_file = pki.ca;
  opts.tls.use_system_roots = false;
  std::string url = "https://127.0.0.1:" + std::to_string(doh) + "/dns-query";
  auto up = HttpsUpstream(url, opts);
  asio::io_context io;
  auto r = RunOn(io, up->exchange(Query(4242, "www.doh.test", A)));
  ASSERT_TRUE(r.ok()) << base::Text(r.error());
  EXPECT_EQ(r->id, 4242);
  ASSERT_EQ(r->answers.size(), 2u);
  std::set<std::string> got{r->answers[0].data, r->answers[1].data};  // dnsdist shuffles them
  EXPECT_EQ(got, (std::set<std::string>{std::string("\xc0\x00\x02\x07", 4), std::string("\xc0\x00\x02\x08", 4)}));

  // Through the client: its answers, its errors.
  auto s = ParseSettings(base::ParseJson(R"({"queryStrategy":"UseIPv4","servers":[")" + url + R"("]})").value());
  ASSERT_TRUE(s.ok());
  // The factory builds the upstream with the test's own TLS options, without which the client
  // would not know the test CA. It captures opts by reference, so opts must outlive the factory's
  // use.
  auto c = Client::Create(*s, nullptr, nullptr, [&](const ServerSettings& cfg) -> Result<std::shared_ptr<Upstream>> {
    return HttpsUpstream(cfg.url, opts);
  });
  ASSERT_TRUE(c.ok());
  auto ips = RunOn(io, (*c)->resolve("a.doh.test", 0));
  ASSERT_TRUE(ips.ok()) << base::Text(ips.error());
  ASSERT_EQ(ips->size(), 2u);
  std::set<std::string> texts{(*ips)[0].String(), (*ips)[1].String()};
  EXPECT_EQ(texts, (std::set<std::string>{"192.0.2.7", "192.0.2.8"}));
  // NXDOMAIN has to surface as an error with its own text, not as a successful empty list.
  auto nx = RunOn(io, (*c)->resolve("missing.test", 0));
  ASSERT_FALSE(nx.ok());
  EXPECT_NE(base::Text(nx.error()).find("no such domain"), std::string::npos) << base::Text(nx.error());

  // A server whose certificate the client does not trust is an error, not an answer.
  net::ClientOptions untrusting;
  // No CA file is set and the system roots are off, so there is no root to which the server's
  // certificate could chain.
  untrusting.tls.use_system_roots = false;
  auto bad = RunOn(io, HttpsUpstream(url, untrusting)->exchange(Query(1, "x.test", A)));
  EXPECT_FALSE(bad.ok());
}

}  // namespace
}  // namespace velkin::proxy::dns
