/*
 * Checks when a stored subscription counts as due, and what a refresh, a new link and a sign-out
 * leave behind. The due rule is tested as a pure function over a table of ages. The other tests
 * drive a real service: they sign in or connect, set the subscription server's next reply with
 * serve(), make the call, then compare the account, the tunnel and the log. ServiceTestPeer reads
 * the account held in memory, while a second makeService() loads the same folder again and so
 * shows what reached the disk.
 */
#include <climits>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "engine/api/dispatch.h"
#include "engine/api/service_fixture.h"
#include "net/context.h"
#include "testing/testkit/eventually.h"

namespace velkin::api {
namespace {

constexpr int64_t kMin = 60 * 1000;
constexpr int64_t kHour = 60 * kMin;

// Calls the static rule directly with a fixed time, so neither a service nor the real clock can
// shift the limits being tested.
TEST(RefreshDue, IntervalAndBackoff) {
  const int64_t now = 1767225600000;
  struct Case {
    const char* what;
    int intervalHours;
    // Times are given as ages, so a row reads like its label. An age equal to `now` makes the
    // stored time 0, which is how the "never downloaded" row is formed.
    int64_t sinceSuccess;  // ms before now
    int failures;
    int64_t sinceAttempt;  // ms before now
    bool due;
  };
  // Rows sit in pairs on both sides of a limit. The wait is one minute shifted left by failures -
  // 1: 3 failures give 1 << 2 = 4 minutes, 6 give 32. From 7 on it is a flat 60 minutes, and
  // INT_MAX checks that the cap is taken before any shift by that count.
  const Case cases[] = {
      {"interval not over", 3, 2 * kHour, 0, 2 * kHour, false},
      {"interval over", 3, 3 * kHour, 0, 3 * kHour, true},
      {"never downloaded", 12, now, 0, now, true},
      {"3 failures, 3 minutes ago", 12, 20 * kHour, 3, 3 * kMin, false},
      {"3 failures, 4 minutes ago", 12, 20 * kHour, 3, 4 * kMin, true},
      {"1 failure, just now", 12, 20 * kHour, 1, kMin - 1, false},
      {"1 failure, a minute ago", 12, 20 * kHour, 1, kMin, true},
      {"6 failures, 31 minutes ago", 12, 20 * kHour, 6, 31 * kMin, false},
      {"6 failures, 32 minutes ago", 12, 20 * kHour, 6, 32 * kMin, true},
      {"10 failures, 59 minutes ago", 12, 20 * kHour, 10, 59 * kMin, false},
      {"10 failures, 60 minutes ago", 12, 20 * kHour, 10, 60 * kMin, true},
      {"most failures, 60 minutes ago", 12, 20 * kHour, INT_MAX, 60 * kMin, true},
      {"most failures, 59 minutes ago", 12, 20 * kHour, INT_MAX, 59 * kMin, false},
      // A damaged file: a negative count is no failure, so the account is due now.
      {"negative failures", 12, 20 * kHour, -3, 0, true},
      {"negative failures, interval not over", 12, kHour, -3, 0, false},
      {"last success far in the past", 12, INT64_MAX / 2, 0, 0, true},
  };
  for (const auto& c : cases) {
    account a;
    a.URL = "https://velkin.app/s/0123456789abcdef";
    a.LastSuccess = now - c.sinceSuccess;
    a.LastAttempt = now - c.sinceAttempt;
    a.Failures = c.failures;
    EXPECT_EQ(Service::refreshDue(now, c.intervalHours, a), c.due) << c.what;
  }
  account odd;
  // The rule compares the stored time with now - span. Computing now - LastSuccess instead would
  // exceed int64_t for this value.
  odd.LastSuccess = INT64_MIN;  // no overflow, however far off
  EXPECT_TRUE(Service::refreshDue(now, 12, odd));
}

using Refresh = ServiceOps;

TEST_F(Refresh, DueUsesTheProfileIntervalAndNeedsALink) {
  // Read before the sign-in, so the stored LastSuccess is this time or slightly later. Two hours
  // on is therefore surely too early, and the extra minute below covers the time the sign-in took.
  const int64_t now = base::NowMs();
  EXPECT_FALSE(ServiceTestPeer::due(*svc_, now + 1000 * kHour)) << "no link, never due";
  serve(std::string("#profile-update-interval: 3\n") + kThreeServers);
  signIn();
  EXPECT_FALSE(ServiceTestPeer::due(*svc_, now + 2 * kHour));
  EXPECT_TRUE(ServiceTestPeer::due(*svc_, now + 3 * kHour + kMin));
  serve(kThreeServers);  // no interval of its own: 12 hours
  ASSERT_EQ(svc_->Refresh(nullptr), nullptr);
  EXPECT_FALSE(ServiceTestPeer::due(*svc_, base::NowMs() + 11 * kHour));
  EXPECT_TRUE(ServiceTestPeer::due(*svc_, base::NowMs() + 12 * kHour + kMin));
}

// Refresh returns this error before it marks itself as running, so the call leaves nothing to
// undo.
TEST_F(Refresh, WithoutLink) {
  base::Err e = svc_->Refresh(nullptr);
  EXPECT_EQ(CodeOf(e), "no_account");
  EXPECT_EQ(MsgOf(e), "no account");
}

TEST_F(Refresh, SuccessReplacesTheBodyAndReloadsARunningTunnel) {
  connect();
  serve(kTwoServers);
  const int64_t before = base::NowMs();
  ASSERT_EQ(svc_->Refresh(nullptr), nullptr);
  account a = ServiceTestPeer::acct(*svc_);
  EXPECT_EQ(a.Body, kTwoServers);
  EXPECT_GE(a.LastSuccess, before);
  EXPECT_EQ(a.LastAttempt, a.LastSuccess);
  EXPECT_EQ(a.Failures, 0);
  EXPECT_EQ(a.LastError, "");
  // Refresh calls Reload itself before it returns, so the list can be read at once without
  // waiting.
  ASSERT_EQ(local_->reloads().size(), 1u);
  EXPECT_EQ(local_->reloads()[0]->Servers.size(), 2u);
  EXPECT_EQ(local_->stops(), 0);
  // Stored: a restarted service has the new body.
  EXPECT_EQ(makeService()->Snapshot().Account.Servers.size(), 2u);
}

TEST_F(Refresh, FailureCountsAndKeepsTheOldProfile) {
  connect();
  // Only a successful download replaces the profile, so this same one must still be in place after
  // each failure below.
  const auto profile = ServiceTestPeer::profile(*svc_);
  struct Case {
    int status;
    const char* body;
    const char* code;
  };
  // The first two rows fail by HTTP status. The other three arrive with status 200 and fail by
  // their content, which must count as failures just the same.
  const Case cases[] = {
      {404, "gone", "http_404"},
      {503, "busy", "http_5xx"},
      {200, "<!DOCTYPE html><html><body>sign in</body></html>", "html"},
      {200, "   \n", "empty"},
      {200, "ss://not-ours@example.test:1#x\n", "no_servers"},
  };
  int failures = 0;
  for (const auto& c : cases) {
    serve(c.body, c.status);
    base::Err e = svc_->Refresh(nullptr);
    EXPECT_EQ(Code(e), c.code);
    account a = ServiceTestPeer::acct(*svc_);
    // No success comes between the rows, so the count climbs by one per row, from 1 to 5. The
    // check after the restart expects that 5.
    EXPECT_EQ(a.Failures, ++failures);
    EXPECT_EQ(a.LastError, c.code);
    EXPECT_EQ(a.Body, kThreeServers);
    EXPECT_EQ(ServiceTestPeer::profile(*svc_), profile);
    EXPECT_EQ(svc_->Snapshot().Account.LastError, c.code);
    EXPECT_EQ(svc_->Log()->Lines(1)[0].Msg, std::string("subscription update failed: ") + c.code);
    EXPECT_EQ(svc_->Log()->Lines(1)[0].Level, "warning");
  }
  // A failed refresh returns before it looks at the tunnel, so the connection goes on with the old
  // servers.
  EXPECT_TRUE(local_->reloads().empty());
  EXPECT_TRUE(local_->Running());
  // Counted on disk as well, for the backoff after a restart.
  auto again = makeService();
  EXPECT_EQ(ServiceTestPeer::acct(*again).Failures, failures);
}

// A damaged "account.json" with a negative count: the next attempt stores a sane one.
TEST_F(Refresh, NegativeFailuresAreMendedByTheNextAttempt) {
  signIn();
  account a = ServiceTestPeer::acct(*svc_);
  a.Failures = -4;
  // 20 hours is beyond the 12-hour default interval, so only a backoff could hold the refresh
  // back, and a count below zero must cause none.
  a.LastSuccess = base::NowMs() - 20 * kHour;
  // The file has to be written before the new service is made, since that is when the damaged
  // count is loaded.
  ASSERT_EQ(base::writeJSON(dir_.file("account.json"), a), nullptr);
  svc_ = makeService();
  EXPECT_TRUE(ServiceTestPeer::due(*svc_, base::NowMs()));

  serve("gone", 404);
  EXPECT_NE(svc_->Refresh(nullptr), nullptr);
  // The count is raised to 0 before one is added, so -4 becomes 1 and not -3.
  EXPECT_EQ(ServiceTestPeer::acct(*makeService()).Failures, 1);

  ServiceTestPeer::setAccount(*svc_, a);  // damaged again, then a success
  serve(kThreeServers);
  ASSERT_EQ(svc_->Refresh(nullptr), nullptr);
  EXPECT_EQ(ServiceTestPeer::acct(*makeService()).Failures, 0);
}

// A dial function is handed to the download only while the tunnel runs, so connect() is needed for
// the first check. The new body then shows that the direct attempt followed.
TEST_F(Refresh, ThroughARunningTunnelThenDirect) {
  connect();
  serve(kTwoServers);
  ASSERT_EQ(svc_->Refresh(nullptr), nullptr);
  EXPECT_GE(local_->dials(), 1) << "the download went to the tunnel first";
  EXPECT_EQ(ServiceTestPeer::acct(*svc_).Body, kTwoServers) << "and then directly";
}

// The placeholder is stored like any other profile, and Refresh still returns null. It is checked
// before Reload, so the tunnel is stopped without ever being given a profile that cannot connect.
TEST_F(Refresh, PlaceholderWhileConnectedDisconnects) {
  connect();
  serve(kPlaceholder);
  ASSERT_EQ(svc_->Refresh(nullptr), nullptr);
  EXPECT_FALSE(local_->Running());
  EXPECT_TRUE(local_->reloads().empty());
  EXPECT_EQ(svc_->Log()->Lines(1)[0].Msg, "account is expired: disconnecting");
  EXPECT_TRUE(svc_->Snapshot().Account.Placeholder);
}

// The body is stored before Reload is tried, so an error there neither undoes the update nor
// becomes the result of Refresh.
TEST_F(Refresh, AFailedReloadIsOnlyLogged) {
  connect();
  local_->failReload(core::NewStartError(core::kCodeExpired, base::New("new profile has no servers")));
  serve(kTwoServers);
  ASSERT_EQ(svc_->Refresh(nullptr), nullptr);
  EXPECT_EQ(svc_->Log()->Lines(1)[0].Msg, "reload: expired: new profile has no servers");
  EXPECT_EQ(svc_->Log()->Lines(1)[0].Level, "error");
  EXPECT_EQ(ServiceTestPeer::acct(*svc_).Body, kTwoServers);
}

// A download that is under way: a second refresh leaves it the work, and a
// sign-out meanwhile makes its result count for nothing.
TEST_F(Refresh, OverlappingRefreshAndSignOut) {
  signIn();
  testing::SubServer::Reply hang;
  hang.hang = true;
  subs_->route("/sub", hang);
  const size_t hitsBefore = subs_->hits("/sub");

  net::Ctx ctx = net::WithCancel(net::Background());
  // Starts as an error so that the null expected at the end can only have come from the thread.
  base::Err first = base::New("not finished");
  std::thread t([&] { first = svc_->Refresh(ctx); });
  // The request reaches the server only after Refresh has set its running mark, so from here on a
  // second call is certain to overlap.
  ASSERT_TRUE(testkit::Eventually([&] { return subs_->hits("/sub") > hitsBefore; }));
  EXPECT_TRUE(svc_->Snapshot().Account.Refreshing);
  EXPECT_EQ(svc_->Refresh(nullptr), nullptr);  // returns at once
  EXPECT_EQ(subs_->hits("/sub"), hitsBefore + 1);

  // The sign-out must come before the cancel. In the other order the failed download could still
  // find its link in place, be counted as a failure and return an error.
  ASSERT_EQ(svc_->SignOut(), nullptr);
  ctx->cancel();  // the download ends (failed) after the sign-out
  // `first` is written by the thread, so it may be read only after the join.
  t.join();
  EXPECT_EQ(first, nullptr);
  // The running mark is cleared before the link is compared, so a dropped result does not block
  // later refreshes.
  EXPECT_FALSE(svc_->Snapshot().Account.Refreshing);
  account a = ServiceTestPeer::acct(*svc_);
  EXPECT_EQ(a.URL, "");
  EXPECT_EQ(a.Failures, 0) << "the dropped result is not counted";
  EXPECT_EQ(a.LastError, "");
}

using Link = ServiceOps;

TEST_F(Link, UserAgent) {
  EXPECT_EQ(svc_->UserAgent(), "VelkinVPN/0.3.1 (linux; 12)");
  Options bare;
  bare.Dir = dir_.file("bare");
  auto s = Service::New(bare);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((*s)->UserAgent(), "VelkinVPN/0.0.0 (unknown; )");
}

TEST_F(Link, AddedLinkIsDownloadedAndStored) {
  connect();
  // Pins a server and a location so that the empty pins checked below show that the new link
  // cleared them.
  svc_->Select("hy2-aaaaaaaaaa", "Germany");
  serve(kTwoServers);
  const std::string withFragment = link() + "#mine";
  ASSERT_EQ(svc_->SetLink(nullptr, withFragment), nullptr);

  EXPECT_FALSE(local_->Running()) << "the tunnel stays stopped until the next connect";
  account a = ServiceTestPeer::acct(*svc_);
  EXPECT_EQ(a.URL, link()) << "stored in its normalised form";
  EXPECT_EQ(a.Body, kTwoServers);
  EXPECT_EQ(a.Failures, 0);
  EXPECT_GT(a.LastSuccess, 0);
  Snapshot snap = svc_->Snapshot();
  EXPECT_EQ(snap.Settings.PinnedServer, "");
  EXPECT_EQ(snap.Settings.PinnedLocation, "");
  EXPECT_EQ(snap.Account.Servers.size(), 2u);
  EXPECT_EQ(svc_->Log()->Lines(1)[0].Msg, "account added (2 servers)");
  // Once the link is stored, the log masks it even in a line added from outside the service.
  svc_->Log()->Add("info", "engine", "fetching " + link());
  EXPECT_EQ(svc_->Log()->Lines(1)[0].Msg, "fetching [redacted]");

  // The download told the server who asks.
  auto seen = subs_->requests().back();
  EXPECT_EQ(seen.headers["user-agent"], "VelkinVPN/0.3.1 (linux; 12)");
  EXPECT_EQ(seen.headers["x-hwid"], snap.HWID);
  EXPECT_EQ(makeService()->Snapshot().Account.Servers.size(), 2u);
}

TEST_F(Link, RefusedLinksChangeNothing) {
  connect();
  const account before = ServiceTestPeer::acct(*svc_);
  const int changes = local_->changes();
  struct Case {
    std::string link;
    const char* code;
  };
  // Makes the row with the valid link fail in the download, while the "bad_link" rows fail on the
  // link itself.
  serve("gone", 404);
  const Case cases[] = {
      {"not a link", "bad_link"},
      {"ftp://example.test/sub", "bad_link"},
      {link(), "http_404"},
      {"http://127.0.0.1:1/sub", "refused"},
  };
  for (const auto& c : cases) {
    base::Err e = svc_->SetLink(nullptr, c.link);
    EXPECT_EQ(Code(e), c.code) << c.link;
    EXPECT_EQ(ServiceTestPeer::acct(*svc_), before) << c.link;
    EXPECT_EQ(local_->changes(), changes) << "the tunnel keeps running";
  }
  EXPECT_EQ(MsgOf(svc_->SetLink(nullptr, "not a link")), "not_velkin_link");

  // Another provider's link needs the setting.
  Settings s = svc_->Snapshot().Settings;
  s.AllowOtherSubs = false;
  ASSERT_EQ(svc_->SetSettings(nullptr, s), nullptr);
  // The server now has a good body to give, so the refusal can only come from the setting.
  serve(kTwoServers);
  EXPECT_EQ(Code(svc_->SetLink(nullptr, link())), "bad_link");
}

TEST_F(Link, SignOutWhileConnected) {
  connect();
  Settings s = svc_->Snapshot().Settings;
  // Strategy and UI get values of their own, so the comparison below can tell kept settings from
  // reset ones.
  s.Strategy = "stable";
  s.UI = base::Json{{"wasConnected", true}};
  ASSERT_EQ(svc_->SetSettings(nullptr, s), nullptr);
  svc_->Select("hy2-aaaaaaaaaa", "Germany");
  const std::string hwid = svc_->Snapshot().HWID;

  ASSERT_EQ(svc_->SignOut(), nullptr);
  EXPECT_FALSE(local_->Running());
  Snapshot snap = svc_->Snapshot();
  EXPECT_FALSE(snap.Account.Has);
  EXPECT_TRUE(snap.Account.Servers.empty());
  EXPECT_TRUE(snap.Account.Locations.empty());
  EXPECT_EQ(snap.HWID, hwid);
  Settings want = s;
  want.PinnedServer.clear();
  want.PinnedLocation.clear();
  EXPECT_EQ(snap.Settings, want) << "settings are kept, except the pins";
  // A service started again on the same folder finds an empty account, so the sign-out also holds
  // after a restart.
  EXPECT_EQ(ServiceTestPeer::acct(*makeService()), account{});
  EXPECT_EQ(CodeOf(svc_->Connect(nullptr)), "no_account");
}

}  // namespace
}  // namespace velkin::api
