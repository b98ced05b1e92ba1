/*
 * Drives the service's settings, connect, select, disconnect and reload paths against a fake
 * tunnel that records its calls and a fake subscription server. A typical test signs in or
 * connects, makes one call, then compares the recorded starts, stops and reloads with what that
 * call should cause, and the stored settings with those asked for. The counts belong to the fake,
 * so table cases sharing one take a reading before each call, while cases needing absolute counts
 * build a new fake and then a new service around it.
 */
#include <gtest/gtest.h>

#include "base/clock.h"
#include "engine/api/service_fixture.h"
#include "engine/remote/test_daemon.h"

namespace velkin::api {
namespace {

using TunnelControl = ServiceOps;

TEST_F(TunnelControl, HopIntervalBounds) {
  struct Case {
    int hop;
    bool ok;
  };
  // 4 and 121 lie just outside the range and 5 and 120 on its ends, so a bound shifted by one
  // fails here. 0 is the exempt value, and -5 shows that the exemption does not stretch to
  // negative numbers.
  for (const Case& c : {Case{4, false}, Case{121, false}, Case{-5, false}, Case{0, true}, Case{5, true},
                        Case{120, true}}) {
    const Settings before = svc_->Snapshot().Settings;
    // The file is compared as raw text, so a refused record that was written to disk anyway would
    // show up even if the settings in memory stayed the same.
    const std::string fileBefore = file("settings.json");
    Settings next = before;
    next.HopIntervalSec = c.hop;
    next.Strategy = "stable";  // rides along: stored only when the record is accepted
    base::Err e = svc_->SetSettings(nullptr, next);
    if (c.ok) {
      EXPECT_EQ(e, nullptr) << c.hop;
      EXPECT_EQ(svc_->Snapshot().Settings, next) << c.hop;
    } else {
      EXPECT_EQ(CodeOf(e), "invalid_settings") << c.hop;
      EXPECT_EQ(MsgOf(e), "hop interval must be 5-120 s");
      EXPECT_EQ(svc_->Snapshot().Settings, before) << c.hop;
      EXPECT_EQ(file("settings.json"), fileBefore) << c.hop;
    }
    // Put the defaults back for the next case.
    ASSERT_EQ(svc_->SetSettings(nullptr, DefaultSettings("proxy")), nullptr);
  }
}

TEST_F(TunnelControl, MalformedRuleChangesNothing) {
  // The tunnel has to be running, since a stopped one would not be reconnected by an accepted
  // change either and the unchanged count below would prove little.
  connect();
  struct Case {
    xcfg::Rule rule;
    const char* message;
  };
  // One case for each way a rule can fail: a value that is no address, a port above 65535, an
  // unknown action, an unknown type and a blank value. The last message ends in three spaces, one
  // separator and the two of the value itself.
  const Case cases[] = {
      {{"ip", "not-an-ip", "proxy"}, "invalid rule ip not-an-ip"},
      {{"port", "70000", "direct"}, "invalid rule port 70000"},
      {{"domain", "example.com", "drop"}, "invalid rule domain example.com"},
      {{"color", "blue", "block"}, "invalid rule color blue"},
      {{"suffix", "  ", "proxy"}, "invalid rule suffix   "},
  };
  for (const auto& c : cases) {
    const Settings before = svc_->Snapshot().Settings;
    const int changes = local_->changes();
    Settings next = before;
    next.Net.BlockAds = !before.Net.BlockAds;  // would reconnect if it were stored
    // A valid rule stands before the bad one, so the check has to go through the list and name the
    // rule that failed, not just the first.
    next.Net.Rules = {{"suffix", "example.org", "direct"}, c.rule};
    base::Err e = svc_->SetSettings(nullptr, next);
    EXPECT_EQ(CodeOf(e), "invalid_settings") << c.message;
    EXPECT_EQ(MsgOf(e), c.message);
    // The whole record is compared, which also covers the flipped BlockAds: one bad rule rejects
    // the valid changes that came with it.
    EXPECT_EQ(svc_->Snapshot().Settings, before);
    EXPECT_EQ(local_->changes(), changes) << "the tunnel was touched";
  }
}

// Which changes reach the engine (and reconnect a running tunnel) and which stay
// with the app.
TEST_F(TunnelControl, OnlyEngineChangesReconnect) {
  connect();
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*change)(Settings&);
    bool reconnects;
  };
  // The first four cases change fields that engineConfig does not copy, the last five change
  // fields it does. A setting newly added to engineConfig belongs in the second group.
  const Case cases[] = {
      {"ui", [](Settings& s) { s.UI = base::Json{{"wasConnected", true}}; }, false},
      {"allowOtherSubs", [](Settings& s) { s.AllowOtherSubs = !s.AllowOtherSubs; }, false},
      {"shareTelemetry", [](Settings& s) { s.ShareTelemetry = !s.ShareTelemetry; }, false},
      {"allowLanBlocked", [](Settings& s) { s.AllowLANBlocked = true; }, false},
      {"net.blockAds", [](Settings& s) { s.Net.BlockAds = !s.Net.BlockAds; }, true},
      {"net.localPort", [](Settings& s) { s.Net.LocalPort = 8000; }, true},
      {"systemProxy", [](Settings& s) { s.SystemProxy = !s.SystemProxy; }, true},
      {"hopIntervalSec", [](Settings& s) { s.HopIntervalSec = 30; }, true},
      {"killSwitch", [](Settings& s) { s.KillSwitch = !s.KillSwitch; }, true},
  };
  for (const auto& c : cases) {
    // The cases build on each other: each starts from the settings the previous one left. The
    // toggles flip whatever value they find, so they are real changes in any order.
    Settings next = svc_->Snapshot().Settings;
    c.change(next);
    // The fake is shared by the whole table and connect() has already started it once, so only the
    // difference from these readings says what this case did.
    const size_t starts = local_->starts().size();
    const int stops = local_->stops();
    ASSERT_EQ(svc_->SetSettings(nullptr, next), nullptr) << c.what;
    EXPECT_EQ(svc_->Snapshot().Settings, next) << c.what;
    if (c.reconnects) {
      EXPECT_EQ(local_->stops(), stops + 1) << c.what;
      ASSERT_EQ(local_->starts().size(), starts + 1) << c.what;
      // The last start carries the configuration of the reconnect. Comparing it with next shows
      // that the tunnel came back with the new values and not with those it was stopped with.
      core::Config want = local_->starts().back().cfg;
      EXPECT_EQ(want.Net, next.Net) << c.what;
      EXPECT_EQ(want.SystemProxy, next.SystemProxy) << c.what;
      EXPECT_EQ(want.HopIntervalSec, next.HopIntervalSec) << c.what;
      EXPECT_EQ(want.KillSwitch, next.KillSwitch) << c.what;
      EXPECT_TRUE(local_->Running());
    } else {
      EXPECT_EQ(local_->stops(), stops) << c.what;
      EXPECT_EQ(local_->starts().size(), starts) << c.what;
    }
  }
  auto lines = svc_->Log()->Lines(0);
  int reconnects = 0;
  // Each comparison adds 0 or 1, so the sum is the number of matching lines.
  for (const auto& l : lines) reconnects += l.Msg == "settings changed: reconnecting";
  // Five, one for each case marked as reconnecting; the four others must not log the line.
  EXPECT_EQ(reconnects, 5);
}

TEST_F(TunnelControl, SettingsChangeWhileStoppedStartsNothing) {
  // Signed in on purpose: without a link Connect would give up by itself, and the test could not
  // tell that SetSettings had left it alone.
  signIn();
  Settings next = svc_->Snapshot().Settings;
  next.Net.BlockAds = true;
  ASSERT_EQ(svc_->SetSettings(nullptr, next), nullptr);
  EXPECT_TRUE(local_->starts().empty());
  EXPECT_FALSE(local_->Running());
}

TEST_F(TunnelControl, ConnectWithoutLinkTouchesNothing) {
  base::Err e = svc_->Connect(nullptr);
  EXPECT_EQ(CodeOf(e), "no_account");
  EXPECT_EQ(MsgOf(e), "no account");
  EXPECT_EQ(local_->changes(), 0);
  EXPECT_EQ(local_->dials(), 0);
  // The missing link is noticed before the refresh, so not even a subscription request goes out.
  EXPECT_TRUE(subs_->requests().empty());
}

TEST_F(TunnelControl, ConnectBuildsTheEngineConfiguration) {
  signIn();
  Settings s = svc_->Snapshot().Settings;
  s.Pref = "udp";
  s.Strategy = "stable";
  s.PortHopping = false;
  s.HopIntervalSec = 15;
  s.UpMbps = 20;
  s.DownMbps = 100;
  s.ProxyServices = {"Wi-Fi"};
  s.KillSwitch = true;
  s.UI = base::Json{{"connectOnLaunch", true}};
  // Nothing runs yet, so this only stores the settings. The pins and the descriptor are set by
  // separate calls below, and Connect brings all three together in one configuration.
  ASSERT_EQ(svc_->SetSettings(nullptr, s), nullptr);
  svc_->Select("hy2-0123456789", "Germany");
  svc_->SetTunFD(7);
  ASSERT_EQ(svc_->Connect(nullptr), nullptr);

  // Kept in a local variable so that the reference to its first element below stays valid.
  const auto starts = local_->starts();
  ASSERT_EQ(starts.size(), 1u);
  const auto& started = starts[0];
  ASSERT_NE(started.profile, nullptr);
  EXPECT_EQ(started.profile->Servers.size(), 3u);
  // The expected configuration is written out field by field instead of taken from engineConfig,
  // so that a field forgotten there shows as a difference. The UI record set above has no
  // counterpart here because the engine never receives it.
  core::Config want;
  want.Net = s.Net;
  want.SystemProxy = s.SystemProxy;
  want.Pref = "udp";
  want.Strategy = "stable";
  want.PinnedServer = "hy2-0123456789";
  want.PinnedLocation = "Germany";
  want.PortHopping = false;
  want.HopIntervalSec = 15;
  want.UpMbps = 20;
  want.DownMbps = 100;
  want.ProxyServices = {"Wi-Fi"};
  want.KillSwitch = true;
  // This and the next two values do not come from the settings but from the options the service
  // was made with.
  want.ProbeURL = "http://10.9.8.7/generate_204";
  want.GeoDir = "/opt/velkin/geo";
  want.StateDir = dir_.path();
  want.TunFD = 7;
  EXPECT_EQ(started.cfg, want);

  // "disconnect" forgets the descriptor; the next start has none.
  ASSERT_EQ(svc_->Disconnect(), nullptr);
  EXPECT_FALSE(local_->Running());
  ASSERT_EQ(svc_->Connect(nullptr), nullptr);
  EXPECT_EQ(local_->starts().back().cfg.TunFD, 0);
}

TEST_F(TunnelControl, ConnectRefreshesFirstOnlyWhenDueOrWithoutProfile) {
  signIn();
  // Signing in may download by itself, so later hits are counted from this reading.
  const size_t afterSignIn = subs_->hits("/sub");
  ASSERT_EQ(svc_->Connect(nullptr), nullptr);
  EXPECT_EQ(subs_->hits("/sub"), afterSignIn) << "a fresh subscription is not downloaded again";
  ASSERT_EQ(svc_->Disconnect(), nullptr);

  // A stored account whose last success lies past the interval is refreshed first.
  account a = ServiceTestPeer::acct(*svc_);
  // 13 hours back, or 46,800,000 ms, which puts the last success past the refresh interval.
  a.LastSuccess = base::NowMs() - 13 * 3600 * 1000LL;
  ServiceTestPeer::setAccount(*svc_, a);
  serve(kTwoServers);
  ASSERT_EQ(svc_->Connect(nullptr), nullptr);
  EXPECT_EQ(subs_->hits("/sub"), afterSignIn + 1);
  // The served list has two servers where the one from signing in had three, so a count of 2
  // proves that the tunnel started with the refreshed profile and not the stored one.
  EXPECT_EQ(local_->starts().back().profile->Servers.size(), 2u);
}

TEST_F(TunnelControl, ConnectWithoutProfile) {
  signIn();
  // The stored body no longer parses: signed in, no profile.
  account a = ServiceTestPeer::acct(*svc_);
  // The account keeps its link and only the profile goes. Connect therefore passes its link check
  // and refreshes because the profile is missing, whether or not a refresh is due.
  ServiceTestPeer::setProfile(*svc_, nullptr);

  // A refresh that fails keeps the service without a profile: nothing starts.
  serve("<!DOCTYPE html><html>maintenance</html>");
  base::Err e = svc_->Connect(nullptr);
  EXPECT_EQ(CodeOf(e), "no_account");
  // The code is the same as for a missing link, so the message is what shows that the check after
  // the refresh produced this error.
  EXPECT_EQ(MsgOf(e), "subscription not downloaded yet");
  EXPECT_TRUE(local_->starts().empty());
  // Connect drops the error of the refresh, so the account record is where its cause can still be
  // found.
  EXPECT_EQ(ServiceTestPeer::acct(*svc_).LastError, "html");

  // One that succeeds gives the profile the tunnel starts with.
  serve(kTwoServers);
  ASSERT_EQ(svc_->Connect(nullptr), nullptr);
  ASSERT_EQ(local_->starts().size(), 1u);
  EXPECT_EQ(local_->starts()[0].profile->Servers.size(), 2u);
}

TEST_F(TunnelControl, StartErrorIsTheResult) {
  signIn();
  local_->failStart(core::NewStartError(core::kCodePortInUse, base::New("ports 8000/8001 are in use")));
  base::Err e = svc_->Connect(nullptr);
  // The typed error has to come through Connect unwrapped or at least findable, because its code
  // is read from the StartError itself.
  ASSERT_NE(base::As<core::StartError>(e), nullptr);
  EXPECT_EQ(base::As<core::StartError>(e)->Code(), "port_in_use");
}

// Full-device mode: the helper daemon runs the tunnel when "init" named its
// socket; the service checks that it answers and speaks our protocol first.
TEST_F(TunnelControl, FullDeviceModeChoosesTheTunnel) {
  enum Helper { kNoAddress, kDaemon, kNoDaemon, kOldDaemon };
  struct Case {
    Helper helper;
    const char* code;  // "" = started
    const char* msg;
  };
  const Case cases[] = {
      {kNoAddress, "", ""},  // the local engine runs the TUN inbound itself
      {kDaemon, "", ""},
      {kNoDaemon, "helper_unavailable", "the Velkin helper is not installed or not running"},
      {kOldDaemon, "helper_outdated", "helper speaks version 2, app 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.helper);
    // Replaced before makeService so that the new service is built around this fake and the counts
    // start at zero.
    local_ = std::make_shared<FakeTunnel>();
    // The daemon is handed this tunnel and works on it, so it is declared first and thereby
    // destroyed after the daemon.
    core::FakeTunnel daemonTunnel;
    const std::string sock = dir_.file("helper.sock");
    std::unique_ptr<remote::TestDaemon> daemon;
    std::unique_ptr<remote::ScriptedPeer> oldDaemon;
    if (c.helper == kDaemon) daemon = std::make_unique<remote::TestDaemon>(sock, daemonTunnel, nullptr);
    // The scripted peer gives the same reply to whatever it is asked. Version 2 against the app's
    // 1 shows that the check wants equality.
    if (c.helper == kOldDaemon) {
      oldDaemon = std::make_unique<remote::ScriptedPeer>(
          sock, [](const std::string&) { return std::optional<std::string>(R"({"ok":true,"version":2})"); });
    }
    Options o = options();
    // For kNoDaemon the address is set but nothing listens on the socket, so it is the greeting
    // that fails.
    if (c.helper != kNoAddress) o.HelperAddr = sock;
    svc_ = makeService(o);
    ASSERT_NE(svc_, nullptr);
    signIn();
    Settings s = svc_->Snapshot().Settings;
    s.Net.Mode = "tun";
    ASSERT_EQ(svc_->SetSettings(nullptr, s), nullptr);
    base::Err e = svc_->Connect(nullptr);
    EXPECT_EQ(CodeOf(e), c.code);
    EXPECT_EQ(MsgOf(e), c.msg);
    const bool viaHelper = c.helper != kNoAddress;
    EXPECT_EQ(daemonTunnel.starts().size(), c.helper == kDaemon ? 1u : 0u);
    // With a helper address the local engine stays unused even when the helper fails; there is no
    // falling back to it.
    EXPECT_EQ(local_->starts().size(), viaHelper ? 0u : 1u);
    // A failed check leaves the helper client as the tunnel in use.
    EXPECT_EQ(ServiceTestPeer::inUse(*svc_), viaHelper ? ServiceTestPeer::remote(*svc_) : local_);
    if (c.helper == kDaemon) {
      EXPECT_EQ(daemonTunnel.starts()[0].cfg.Net.Mode, "tun");
      // Back to proxy mode: the helper's tunnel is stopped, the local engine takes over.
      daemonTunnel.setStatus(core::Status{.State = "connected"});
      // The status was set on the daemon's side, so seeing it here shows that the snapshot reads
      // the tunnel in use through the helper client.
      EXPECT_EQ(svc_->Snapshot().Status.State, "connected");
      s.Net.Mode = "proxy";
      // The mode is part of the engine configuration, so this one call reconnects: SetSettings
      // stops the helper's tunnel and Connect then picks the local one.
      ASSERT_EQ(svc_->SetSettings(nullptr, s), nullptr);
      EXPECT_FALSE(daemonTunnel.Running());
      EXPECT_TRUE(local_->Running());
      EXPECT_EQ(ServiceTestPeer::inUse(*svc_), std::shared_ptr<core::Tunnel>(local_));
    }
    // The service goes first, because its helper client may still talk to the daemons that leave
    // scope at the end of this pass.
    svc_.reset();
  }
}

TEST_F(TunnelControl, SelectStoresThePinsAndTellsTheTunnel) {
  connect();
  svc_->Select("hy2-aaaaaaaaaa", "Germany");
  svc_->Select("", "");
  svc_->Select("", "Netherlands");
  using Pair = std::pair<std::string, std::string>;
  // All three calls must arrive in order, including the empty pair that clears both pins.
  EXPECT_EQ(local_->selects(), (std::vector<Pair>{{"hy2-aaaaaaaaaa", "Germany"}, {"", ""}, {"", "Netherlands"}}));
  EXPECT_EQ(svc_->Snapshot().Settings.PinnedLocation, "Netherlands");
  // A second service reads the stored settings, so these checks show that the pins were saved and
  // not just held in memory.
  auto again = makeService();
  EXPECT_EQ(again->Snapshot().Settings.PinnedServer, "");
  EXPECT_EQ(again->Snapshot().Settings.PinnedLocation, "Netherlands");
  EXPECT_EQ(local_->stops(), 0) << "selecting never restarts the tunnel";
}

TEST_F(TunnelControl, TestNowAndDisconnectReachTheTunnelInUse) {
  connect();
  svc_->TestNow();
  EXPECT_EQ(local_->testNows(), 1);
  EXPECT_EQ(svc_->Disconnect(), nullptr);
  EXPECT_FALSE(local_->Running());
  EXPECT_EQ(svc_->Disconnect(), nullptr) << "disconnecting a stopped tunnel is fine";
}

// Another party rewrote the state files; what the running tunnel does about it.
TEST_F(TunnelControl, ReloadState) {
  struct Case {
    const char* what;
    const char* body;         // the new account body; null = unchanged
    bool signOut;             // the new account has no link
    bool netChanged;          // "net" of the settings changed
    const char* expect;       // "nothing", "reload", "stop", "restart"
    size_t servers;           // servers of the profile afterwards (0 = none)
  };
  // A body that does not parse keeps the three old servers. When both settings and servers
  // changed, the restart already picks up the new profile, so exactly one restart and no reload is
  // expected.
  const Case cases[] = {
      {"nothing changed", nullptr, false, false, "nothing", 3},
      {"new server list", kTwoServers, false, false, "reload", 2},
      {"body that does not parse", "<html><head></head></html>", false, false, "nothing", 3},
      {"placeholder body", kPlaceholder, false, false, "stop", 0},
      {"signed out", nullptr, true, false, "stop", 0},
      {"network settings", nullptr, false, true, "restart", 3},
      {"network settings and servers", kTwoServers, false, true, "restart", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new fake for each case makes the counts below absolute: after connect() there is one start
    // and no stop, so a restart gives two starts and one stop.
    local_ = std::make_shared<FakeTunnel>();
    svc_ = makeService();
    connect();

    account a = ServiceTestPeer::acct(*svc_);
    if (c.body) a.Body = c.body;
    // An empty record has neither link nor body. The empty body is not parsed at all; it is the
    // missing link that drops the profile.
    if (c.signOut) a = account{};
    ASSERT_EQ(base::writeJSON(dir_.file("account.json"), a), nullptr);
    Settings s = svc_->Snapshot().Settings;
    if (c.netChanged) s.Net.IPv6 = !s.Net.IPv6;
    // Written in every case, changed or not, so the first case also shows that a rewritten file
    // with equal contents leaves the tunnel alone.
    ASSERT_EQ(base::writeJSON(dir_.file("settings.json"), s), nullptr);

    ASSERT_EQ(svc_->ReloadState(nullptr), nullptr);
    const std::string expect = c.expect;
    EXPECT_EQ(local_->reloads().size(), expect == "reload" ? 1u : 0u);
    EXPECT_EQ(local_->stops(), expect == "stop" || expect == "restart" ? 1 : 0);
    EXPECT_EQ(local_->starts().size(), expect == "restart" ? 2u : 1u);
    EXPECT_EQ(local_->Running(), expect != "stop");
    EXPECT_EQ(svc_->Snapshot().Settings, s);
    auto profile = ServiceTestPeer::profile(*svc_);
    // A missing profile and a placeholder both count as zero servers, since neither can keep a
    // tunnel running.
    EXPECT_EQ(profile && !profile->Placeholder ? profile->Servers.size() : 0u, c.servers);
    if (expect == "reload") {
      // Pointers are compared: the tunnel must have received the very profile the service now
      // holds.
      EXPECT_EQ(local_->reloads()[0], profile);
    }
    if (expect == "restart") {
      EXPECT_EQ(local_->starts().back().profile, profile);
      EXPECT_EQ(local_->starts().back().cfg.Net.IPv6, s.Net.IPv6);
    }
  }
}

TEST_F(TunnelControl, ReloadStateWhileStoppedOnlyReads) {
  signIn();
  Settings s = svc_->Snapshot().Settings;
  s.Net.BlockAds = true;
  ASSERT_EQ(base::writeJSON(dir_.file("settings.json"), s), nullptr);
  account a = ServiceTestPeer::acct(*svc_);
  a.Body = kTwoServers;
  a.URL = "https://velkin.app/s/0123456789abcdefABCD";
  ASSERT_EQ(base::writeJSON(dir_.file("account.json"), a), nullptr);
  ASSERT_EQ(svc_->ReloadState(nullptr), nullptr);
  // Settings, body and link all changed, any of which could affect a running tunnel, yet a stopped
  // one gets no call.
  EXPECT_EQ(local_->changes(), 0);
  EXPECT_EQ(svc_->Snapshot().Settings, s);
  EXPECT_EQ(svc_->Snapshot().Account.Servers.size(), 2u);
  // The new link is the log's secret from now on.
  svc_->Log()->Add("info", "engine", "got https://velkin.app/s/0123456789abcdefABCD");
  EXPECT_EQ(svc_->Log()->Lines(1)[0].Msg, "got [redacted]");
}

// A backup of the system proxy that cannot be restored: logged, and the service
// starts all the same.
TEST_F(TunnelControl, FailedRecoveryOfTheSystemProxyIsLogged) {
  // The broken backup has to exist before the service is made, because recovery runs while it is
  // being created.
  ASSERT_EQ(base::WriteFileAtomic(dir_.file("sysproxy-backup.json"), "{ not a backup"), nullptr);
  auto s = Service::New(options());
  ASSERT_TRUE(s.ok());
  bool found = false;
  for (const auto& l : (*s)->Log()->Lines(0)) {
    // rfind with position 0 tests for a prefix, as the rest of the message is the text of the
    // underlying error.
    found |= l.Level == "error" && l.Src == "engine" && l.Msg.rfind("restoring system proxy after a crash: ", 0) == 0;
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace velkin::api
