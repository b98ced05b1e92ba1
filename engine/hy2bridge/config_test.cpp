/*
 * Checks the configuration rules and the health states without touching the network. Resolver
 * lambdas supply fixed addresses or errors, and net::RunSync drives each coroutine to its result,
 * so the tests read as sequential code. The ClientConfig tests go through build, and change one
 * server record and one set of options between calls, so later steps inherit earlier settings. The
 * health test likewise feeds one HealthState a series of events whose order matters.
 */
#include "engine/hy2bridge/config.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "engine/hy2bridge/health.h"
#include "hysteria/errors.h"
#include "net/errors.h"
#include "net/run.h"

namespace velkin::hy2bridge {
namespace {

using namespace std::chrono_literals;

TEST(HopInterval, DefaultsAndClamps) {
  // The table covers both bounds, values beyond them, and the difference between 0 s, which
  // selects the default, and -3 s, which is clamped up to 5 s.
  struct Case {
    std::chrono::seconds in, want;
  } cases[] = {{0s, 30s}, {2s, 5s}, {5s, 5s}, {45s, 45s}, {120s, 120s}, {600s, 120s}, {-3s, 5s}};
  for (auto c : cases) EXPECT_EQ(clampHopInterval(c.in), c.want) << c.in.count();
}

TEST(Bandwidth, UserOnlyLowersTheServersLimit) {
  // Zero and negative values both mean "no limit" on either side: {-1, 20} takes the user's 20,
  // and {-1, -5} ends at 0 rather than at a negative rate.
  struct Case {
    int64_t server, user, want;
  } cases[] = {{100, 0, 100}, {100, 50, 50}, {100, 200, 100}, {0, 50, 50}, {0, 0, 0}, {-1, -5, 0}, {100, -5, 100}, {-1, 20, 20}};
  for (auto c : cases) EXPECT_EQ(bandwidthMbps(c.server, c.user), c.want) << c.server << "/" << c.user;
  // 100 * 1000000 / 8 = 12500000 bytes per second.
  EXPECT_EQ(mbpsToBytes(100), 12500000u);
  EXPECT_EQ(mbpsToBytes(1), 125000u);
  EXPECT_EQ(mbpsToBytes(0), 0u);
}

TEST(Pin, SeparatorsCaseAndSpaceDoNotMatter) {
  std::string plain = "ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12";
  EXPECT_EQ(normalizePin(plain), plain);
  EXPECT_EQ(normalizePin("  AB:12:CD:34:EF:56:AB:12:CD:34:EF:56:AB:12:CD:34:EF:56:AB:12:CD:34:EF:56:AB:12:CD:34:EF:56:AB:12 "), plain);
  EXPECT_EQ(normalizePin("AB12-CD34-ef56-ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12"), plain);
  // White space alone ends up as an empty pin, the same result as for a record with no pin.
  EXPECT_EQ(normalizePin(" \t"), "");
}

TEST(Obfs, OnlySalamanderInAnyCase) {
  // The dereference compares the bool held by the result: an empty value is a successful "no",
  // unlike the error for "xor" below.
  EXPECT_EQ(*wantsSalamander(""), false);
  EXPECT_EQ(*wantsSalamander("salamander"), true);
  EXPECT_EQ(*wantsSalamander("Salamander"), true);
  EXPECT_EQ(*wantsSalamander("SALAMANDER"), true);
  auto bad = wantsSalamander("xor");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(base::Text(bad.error()), "unsupported obfs \"xor\"");
}

TEST(ResolveIP, PrefersIPv4AndWrapsFailures) {
  auto v4 = asio::ip::make_address("192.0.2.7");
  auto v6 = asio::ip::make_address("2001:db8::1");
  auto mapped = asio::ip::make_address("::ffff:198.51.100.2");
  EXPECT_EQ(pickAddress({v6, v4}), v4);
  // The mapped address wins over the plain IPv4 one because it comes first in the list, and it is
  // returned converted to IPv4.
  EXPECT_EQ(pickAddress({v6, mapped, v4}), asio::ip::make_address("198.51.100.2"));
  EXPECT_EQ(pickAddress({v6}), v6);

  // Records each host passed to the resolver, so that the test can tell whether a lookup took
  // place.
  std::vector<std::string> asked;
  auto both = [&](net::Ctx, std::string host) -> net::Task<Result<std::vector<asio::ip::address>>> {
    asked.push_back(host);
    // The IPv6 address comes first, so simply taking the first entry would fail the check below.
    co_return std::vector<asio::ip::address>{asio::ip::make_address("::1"), asio::ip::make_address("127.0.0.1")};
  };
  auto got = net::RunSync(net::Background(), resolveIP(net::Background(), "hy.example", both));
  ASSERT_TRUE(got.ok()) << base::Text(got.error());
  EXPECT_EQ(*got, asio::ip::make_address("127.0.0.1"));
  // Literals skip the lookup.
  got = net::RunSync(net::Background(), resolveIP(net::Background(), "::1", both));
  EXPECT_EQ(*got, asio::ip::make_address("::1"));
  // Still the single entry from "hy.example": the literal never reached the resolver.
  EXPECT_EQ(asked.size(), 1u);

  auto fails = [](net::Ctx, std::string) -> net::Task<Result<std::vector<asio::ip::address>>> {
    co_return base::New("no such host");
  };
  got = net::RunSync(net::Background(), resolveIP(net::Background(), "gone.example", fails));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(base::Text(got.error()), "resolve gone.example: no such host");
  auto empty = [](net::Ctx, std::string) -> net::Task<Result<std::vector<asio::ip::address>>> {
    co_return std::vector<asio::ip::address>{};
  };
  // A lookup that succeeds with no addresses must still be an error, or the caller would go on
  // with a default address.
  EXPECT_FALSE(net::RunSync(net::Background(), resolveIP(net::Background(), "none.example", empty)).ok());
}

sub::Server hy2Server() {
  sub::Server s;
  s.ID = "hy-1";
  s.Protocol = "hysteria2";
  s.Host = "hy.example";
  s.Port = 443;
  s.Auth = "secret";
  return s;
}

ResolveFunc fixed(std::string ip) {
  // The coroutine reads ip through the closure, so the function object must outlive the task. It
  // does here, since resolveIP keeps the resolver as its own by-value parameter while awaiting it.
  return [ip](net::Ctx, std::string) -> net::Task<Result<std::vector<asio::ip::address>>> {
    co_return std::vector<asio::ip::address>{asio::ip::make_address(ip)};
  };
}

// The task refers to s and o, which is fine because RunSync returns only once the task has
// finished.
Result<hysteria::ClientConfig> build(const sub::Server& s, const Options& o, std::string ip = "192.0.2.1") {
  return net::RunSync(net::Background(), clientConfig(net::Background(), s, o, fixed(ip)));
}

TEST(ClientConfig, SinglePortUnlessHoppingIsOnAndTheServerHasHopPorts) {
  sub::Server s = hy2Server();
  Options o;
  auto c = build(s, o);
  ASSERT_TRUE(c.ok()) << base::Text(c.error());
  // Exactly one of server and hop is set, and the checks below look at both sides of that choice.
  ASSERT_TRUE(c->server);
  EXPECT_EQ(c->server->port(), 443);
  EXPECT_FALSE(c->hop);
  EXPECT_EQ(c->auth, "secret");
  EXPECT_EQ(c->tls.server_name, "hy.example");
  EXPECT_TRUE(c->listen_udp);

  s.HopPorts = "20000-20002,443";
  // The hop ports are present but switched off by the user, so the single port is still used.
  o.PortHopping = false;
  c = build(s, o);
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(c->server && !c->hop);

  o.PortHopping = true;
  o.HopInterval = 2s;
  // An IPv6 address makes the hop branch take its bracketed form.
  c = build(s, o, "2001:db8::5");
  ASSERT_TRUE(c.ok()) << base::Text(c.error());
  ASSERT_TRUE(c->hop);
  EXPECT_FALSE(c->server);
  EXPECT_EQ(c->hop->ip, asio::ip::make_address("2001:db8::5"));
  // The range is expanded with both ends included and the ports come out in ascending order, so
  // 443, written last, is first.
  EXPECT_EQ(c->hop->ports, (std::vector<uint16_t>{443, 20000, 20001, 20002}));
  EXPECT_EQ(c->hop_interval, 5s);

  // 70000 does not fit a port. The parse error is returned even though Port still holds a usable
  // 443, so there is no fallback to the single port.
  s.HopPorts = "70000";
  EXPECT_FALSE(build(s, o).ok());
}

TEST(ClientConfig, TLSRatesAndObfuscation) {
  sub::Server s = hy2Server();
  s.SNI = "front.example";
  s.Insecure = true;
  s.PinSHA256 = "AA:BB";
  // The two directions take different paths: for upload the user's 50 lowers the server's 100,
  // while for download the server sets no limit and the user's 80 applies.
  s.UpMbps = 100;
  s.DownMbps = 0;
  s.Obfs = "Salamander";
  s.ObfsPassword = "obfs-pw";
  Options o;
  o.UserUpMbps = 50;
  o.UserDownMbps = 80;
  auto c = build(s, o);
  ASSERT_TRUE(c.ok()) << base::Text(c.error());
  EXPECT_EQ(c->tls.server_name, "front.example");
  EXPECT_TRUE(c->tls.insecure_skip_verify);
  // Only the spelling is normalized; a pin of two bytes passes through because its length is not
  // checked here.
  EXPECT_EQ(c->tls.pin_sha256, "aabb");
  EXPECT_EQ(c->max_send_rate, 50u * 125000);
  EXPECT_EQ(c->max_receive_rate, 80u * 125000);
  EXPECT_EQ(c->salamander_password, "obfs-pw");

  s.Obfs = "xor";
  auto bad = build(s, o);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(base::Text(bad.error()), "unsupported obfs \"xor\"");
}

TEST(Health, MovesWithHandshakesStreamsAndErrors) {
  HealthState h;
  EXPECT_EQ(h.get().State, "unknown");
  // A null error means success and must not move the state.
  h.noteErr(nullptr);
  EXPECT_EQ(h.get().State, "unknown");

  h.noteErr(std::make_shared<hysteria::AuthError>(404));
  EXPECT_EQ(h.get().State, "auth_rejected");
  EXPECT_EQ(h.get().LastError, "authentication failed (status 404)");

  h.connected(12500000);
  auto info = h.get();
  EXPECT_EQ(info.State, "ok");
  EXPECT_EQ(info.LastError, "");
  EXPECT_EQ(info.SendRate, 12500000u);
  // The epoch is the initial value of the connection time, so any other value shows that
  // connected() stamped it.
  EXPECT_NE(h.connectedAt(), std::chrono::system_clock::time_point{});

  // A destination the server cannot reach says nothing about the connection.
  h.noteErr(base::Errorf("dial: %w", std::make_shared<hysteria::DialError>("10.0.0.1:80", "connection refused")));
  // The DialError is recognized although it is wrapped by %w.
  EXPECT_EQ(h.get().State, "ok");

  h.noteErr(base::Errorf("handshake: %w", net::DeadlineExceeded()));
  EXPECT_EQ(h.get().State, "udp_timeout");
  // This plain error has no time-out type, so it depends on the text search, and its capital T on
  // the lower-casing.
  h.noteErr(base::New("QUIC idle Timeout reached"));
  EXPECT_EQ(h.get().State, "udp_timeout");
  h.noteErr(base::New("certificate pin mismatch"));
  EXPECT_EQ(h.get().State, "error");
  EXPECT_EQ(h.get().LastError, "certificate pin mismatch");

  // An opened stream proves the connection works, so it clears the error without a new handshake.
  h.streamOpened();
  EXPECT_EQ(h.get().State, "ok");
  EXPECT_EQ(h.get().LastError, "");
}

}  // namespace
}  // namespace velkin::hy2bridge
