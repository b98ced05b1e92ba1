// The user-facing texts: the home view table, labels, error texts, formatters.
#include <cstdlib>
#include <ctime>

#include <QTest>

#include "app/ui/state/copy.h"
#include "app/ui/testsupport/qtest_std.h"

using namespace velkin::app;

// Lets ButtonKind be stored in a QVariant, which the test table needs for a column of that type.
// The macro has to stand at global scope, outside any namespace.
Q_DECLARE_METATYPE(ButtonKind)

namespace {

// A snapshot with the given status, account and settings members (JSON texts).
Snapshot snap(const char* status, const char* account = "{}", const char* settings = "{}") {
  // The defaults of "{}" leave the account and the settings without members, so a row that gives
  // only a status tests the engine state alone.
  return Snapshot(Json{{"status", Json::parse(status)}, {"account", Json::parse(account)},
                       {"settings", Json::parse(settings)}});
}

// Joins the actions with commas so that a row can state them as one text. The order is part of the
// check: "manage,help" and "help,manage" differ.
std::string actionsText(const std::vector<HomeAction>& actions) {
  // Indexed by the enum's numeric value, so the names must keep the order of HomeAction; a new or
  // moved enumerator needs the same change here, or the index is wrong or out of range.
  static const char* names[] = {"retry", "help", "manage", "signInAgain"};
  std::string out;
  for (HomeAction a : actions) out += std::string(out.empty() ? "" : ",") + names[static_cast<int>(a)];
  return out;
}

// Two servers in different places, so that a label taken from the pinned id can be told from one
// taken from the engine's location.
const char* kServers = R"({"has":true,"servers":[{"id":"hy2-aaaaaaaaaa","location":"Tokyo"},
                                                 {"id":"vl-bbbbbbbbbb","location":"Seoul"}]})";

}  // namespace

// Qt Test runs the private slots as tests. A slot ending in _data fills a table, and the slot
// without the suffix then runs once per row. Several slots share their name with the function
// under test, so inside the class the plain name would find the slot; that is why those calls are
// written with velkin::app::.
class CopyTest : public QObject {
  Q_OBJECT

 private slots:
  void homeView_data() {
    // The column names must equal the variable names in the QFETCH lines of homeView, and the
    // order must equal the one in which row() streams its values.
    QTest::addColumn<std::string>("status");
    QTest::addColumn<std::string>("account");
    QTest::addColumn<std::string>("wantStatus");
    QTest::addColumn<std::string>("wantSub");
    QTest::addColumn<ButtonKind>("button");
    QTest::addColumn<std::string>("actions");
    QTest::addColumn<std::string>("badge");
    // Wraps each text in std::string because the streamed type has to be the column's type; a bare
    // const char* would be stored as a QString.
    auto row = [](const char* name, const char* st, const char* acct, const char* s, const char* sub, ButtonKind b,
                  const char* actions, const char* badge) {
      QTest::newRow(name) << std::string(st) << std::string(acct) << std::string(s) << std::string(sub) << b
                          << std::string(actions) << std::string(badge);
    };
    using B = ButtonKind;
    // Proves the precedence: the state is "connected", yet the account's placeholder decides the
    // text and the button.
    row("paused with date, even while connected", R"({"state":"connected"})",
        R"({"placeholder":true,"placeholderKind":"paused","resumesOn":"1 June"})", "Fair-use limit reached",
        "You've used this month's fair-use allowance. Service resumes on 1 June.", B::disabled, "manage", "");
    // Without resumesOn the sentence falls back to the 1st of next month.
    row("paused without date", "{}", R"({"placeholder":true,"placeholderKind":"paused"})", "Fair-use limit reached",
        "You've used this month's fair-use allowance. Service resumes on the 1st of next month.", B::disabled,
        "manage", "");
    row("disabled", "{}", R"({"placeholder":true,"placeholderKind":"disabled"})", "Your account is disabled",
        "Visit your account page or contact support.", B::disabled, "manage,help", "");
    // The same precedence against "connecting": neither the busy button nor a location appears.
    row("invalid", R"({"state":"connecting"})", R"({"placeholder":true,"placeholderKind":"invalid"})",
        "This link no longer works", "Sign in again to get a new one.", B::disabled, "signInAgain", "");
    // A kind with no branch of its own still disables the button and offers both the account page
    // and help.
    row("unknown placeholder kind", "{}", R"({"placeholder":true,"placeholderKind":"gone"})",
        "Your account can't be used right now", "Visit your account page or contact support.", B::disabled,
        "manage,help", "");
    // The kind alone has no effect while the placeholder flag is missing, so the ordinary idle
    // view is expected.
    row("kind without placeholder flag", "{}", R"({"placeholderKind":"paused"})", "", "Tap to connect", B::idle, "",
        "");
    // The engine already names Tokyo, but the label does not show it before the connection is up.
    row("connecting", R"({"state":"connecting","location":"Tokyo"})", "{}", "Connecting…", "Auto · Fastest",
        B::busy, "", "");
    // The base case for the next two rows: no fallback and a protocol other than "vless", hence no
    // badge.
    row("connected fast", R"({"state":"connected","location":"Tokyo","protocol":"hysteria2"})", "{}", "Connected",
        "Tokyo · Auto", B::on, "", "");
    // The protocol alone is enough for the badge.
    row("connected vless", R"({"state":"connected","location":"Tokyo","protocol":"vless"})", "{}", "Connected",
        "Tokyo · Auto", B::on, "", "Compatibility mode");
    // The fallback flag alone is enough too, here with the same protocol as the row without a
    // badge.
    row("connected fallback", R"({"state":"connected","location":"Tokyo","protocol":"hysteria2","fallback":true})",
        "{}", "Connected", "Tokyo · Auto", B::on, "", "Compatibility mode");
    row("reconnecting", R"({"state":"reconnecting"})", "{}", "Trying another route…",
        "Your network is slowing fast mode down", B::busy, "", "");
    // Differs from the next row only in the error, which changes the subtitle but not the button
    // or the actions.
    row("no route, auth", R"({"state":"no_route","error":"auth_rejected"})", "{}", "Can't connect right now",
        "Velkin couldn't verify your account. We're refreshing it.", B::warn, "retry,help", "");
    row("no route, other", R"({"state":"no_route","error":"timeout"})", "{}", "Can't connect right now",
        "We can't reach Velkin from this network. We'll keep trying.", B::warn, "retry,help", "");
    row("disconnecting", R"({"state":"disconnecting"})", "{}", "Disconnecting…", "", B::busy, "", "");
    row("disconnected", R"({"state":"disconnected"})", "{}", "", "Tap to connect", B::idle, "", "");
    // A state the code has no branch for looks the same as "disconnected".
    row("unknown state", R"({"state":"warp"})", "{}", "", "Tap to connect", B::idle, "", "");
  }
  void homeView() {
    QFETCH(std::string, status);
    QFETCH(std::string, account);
    QFETCH(std::string, wantStatus);
    QFETCH(std::string, wantSub);
    QFETCH(ButtonKind, button);
    QFETCH(std::string, actions);
    QFETCH(std::string, badge);
    // No settings are passed, so the location in the subtitle is the automatic one; pinned choices
    // are covered by the locationLabel rows.
    HomeView v = velkin::app::homeView(snap(status.c_str(), account.c_str()));
    QCOMPARE(v.status, wantStatus);
    QCOMPARE(v.sub, wantSub);
    // Compared as int, so a mismatch is reported with numbers in enum order, from 0 for idle to 4
    // for disabled.
    QCOMPARE(static_cast<int>(v.button), static_cast<int>(button));
    QCOMPARE(actionsText(v.actions), actions);
    QCOMPARE(v.badge, badge);
  }

  void locationLabel_data() {
    QTest::addColumn<std::string>("status");
    QTest::addColumn<std::string>("settings");
    QTest::addColumn<std::string>("want");
    // All three sources are present and disagree: the pinned id leads to Seoul, while the pinned
    // location and the engine both say Tokyo. Seoul shows that the server pin wins.
    QTest::newRow("pinned server") << std::string(R"({"state":"connected","location":"Tokyo"})")
                                   << std::string(R"({"pinnedServer":"vl-bbbbbbbbbb","pinnedLocation":"Tokyo"})")
                                   << std::string("Seoul");
    // The id is not in kServers, so no location can be found for it.
    QTest::newRow("pinned server gone") << std::string("{}") << std::string(R"({"pinnedServer":"hy2-zzzzzzzzzz"})")
                                        << std::string("Chosen server");
    // Osaka is neither the engine's location nor in kServers, which shows that a pinned location
    // is passed through unchecked.
    QTest::newRow("pinned location") << std::string(R"({"state":"connected","location":"Tokyo"})")
                                     << std::string(R"({"pinnedLocation":"Osaka"})") << std::string("Osaka");
    // Pins of the wrong JSON type, a number and a null, count as not set, so the label is the
    // automatic one.
    QTest::newRow("pinned not texts") << std::string(R"({"state":"connected","location":"Tokyo"})")
                                      << std::string(R"({"pinnedServer":5,"pinnedLocation":null})")
                                      << std::string("Tokyo · Auto");
    // The next three rows keep the same location and change only the state: it is hidden while
    // connecting and shown in the other two.
    QTest::newRow("auto connecting") << std::string(R"({"state":"connecting","location":"Tokyo"})")
                                     << std::string("{}") << std::string("Auto · Fastest");
    QTest::newRow("auto connected") << std::string(R"({"state":"connected","location":"Tokyo"})")
                                    << std::string("{}") << std::string("Tokyo · Auto");
    QTest::newRow("auto reconnecting") << std::string(R"({"state":"reconnecting","location":"Tokyo"})")
                                       << std::string("{}") << std::string("Tokyo · Auto");
    // Being connected is not enough; without a reported location the label stays general.
    QTest::newRow("auto connected, no location") << std::string(R"({"state":"connected"})") << std::string("{}")
                                                 << std::string("Auto · Fastest");
  }
  void locationLabel() {
    QFETCH(std::string, status);
    QFETCH(std::string, settings);
    QFETCH(std::string, want);
    // Each row uses the same account, so only the status and the settings decide the result.
    QCOMPARE(velkin::app::locationLabel(snap(status.c_str(), kServers, settings.c_str())), want);
  }

  // One table serves two functions, because the spoken sentence and the button label should be
  // looked at together for the same snapshot: they use different wording and different precedence.
  void spokenAndButtonLabels_data() {
    QTest::addColumn<std::string>("status");
    QTest::addColumn<std::string>("account");
    QTest::addColumn<std::string>("spoken");
    QTest::addColumn<std::string>("button");
    QTest::newRow("connected fast") << std::string(R"({"state":"connected","location":"Tokyo"})") << std::string("{}")
                                    << std::string("Connected to Tokyo") << std::string("connected");
    // The badge text is expected in lower case here, while homeView shows it with a capital.
    QTest::newRow("connected compatibility") << std::string(R"({"state":"connected","location":"Tokyo","fallback":true})")
                                             << std::string("{}") << std::string("Connected to Tokyo, compatibility mode")
                                             << std::string("connected");
    // With no place to name, the sentence is not built and the status line of the home view is
    // spoken.
    QTest::newRow("connected without location") << std::string(R"({"state":"connected"})") << std::string("{}")
                                                << std::string("Connected") << std::string("connected");
    QTest::newRow("connecting") << std::string(R"({"state":"connecting"})") << std::string("{}")
                                << std::string("Connecting…") << std::string("connecting");
    QTest::newRow("reconnecting") << std::string(R"({"state":"reconnecting"})") << std::string("{}")
                                  << std::string("Trying another route…") << std::string("trying another route");
    QTest::newRow("no route") << std::string(R"({"state":"no_route"})") << std::string("{}")
                              << std::string("Can't connect right now") << std::string("can't connect");
    QTest::newRow("disconnecting") << std::string(R"({"state":"disconnecting"})") << std::string("{}")
                                   << std::string("Disconnecting…") << std::string("disconnecting");
    // The state is not given, so both functions end in their defaults.
    QTest::newRow("disconnected") << std::string("{}") << std::string("{}")
                                  << std::string("Not connected. Tap to connect") << std::string("not connected");
    // With no engine state to report, the account shows through in both texts.
    QTest::newRow("placeholder") << std::string("{}") << std::string(R"({"placeholder":true,"placeholderKind":"invalid"})")
                                 << std::string("This link no longer works") << std::string("unavailable");
    // The same kind of account, now connected: both functions let the engine state win, although
    // homeView would show the fair-use text for this snapshot.
    QTest::newRow("placeholder while connected")
        << std::string(R"({"state":"connected","location":"Tokyo"})")
        << std::string(R"({"placeholder":true,"placeholderKind":"paused"})") << std::string("Connected to Tokyo")
        << std::string("connected");
  }
  void spokenAndButtonLabels() {
    QFETCH(std::string, status);
    QFETCH(std::string, account);
    QFETCH(std::string, spoken);
    QFETCH(std::string, button);
    Snapshot s = snap(status.c_str(), account.c_str());
    QCOMPARE(spokenState(s), spoken);
    QCOMPARE(buttonStateLabel(s), button);
  }

  void connectionCheck_data() {
    QTest::addColumn<std::string>("status");
    // The kind is an int column, so the rows cast the enum and CheckKind needs no metatype
    // declaration.
    QTest::addColumn<int>("kind");
    QTest::addColumn<std::string>("title");
    // Only this combination, connected with neither "vless" nor a fallback, is reported as ok.
    QTest::newRow("ok") << std::string(R"({"state":"connected","protocol":"hysteria2"})") << int(CheckKind::ok)
                        << std::string("Your connection is working");
    QTest::newRow("vless") << std::string(R"({"state":"connected","protocol":"vless"})") << int(CheckKind::switched)
                           << std::string("We switched you to a steadier route");
    // No protocol is given, so the switched result can come only from the fallback flag.
    QTest::newRow("fallback") << std::string(R"({"state":"connected","fallback":true})") << int(CheckKind::switched)
                              << std::string("We switched you to a steadier route");
    // Shares its kind with the two rows before it; the title is what tells searching apart from
    // having switched.
    QTest::newRow("connecting") << std::string(R"({"state":"connecting"})") << int(CheckKind::switched)
                                << std::string("Finding the best route");
    QTest::newRow("reconnecting") << std::string(R"({"state":"reconnecting"})") << int(CheckKind::switched)
                                  << std::string("Finding the best route");
    QTest::newRow("no route") << std::string(R"({"state":"no_route"})") << int(CheckKind::blocked)
                              << std::string("We can't reach Velkin from this network");
    // A connection being closed already counts as not connected here, while the home view still
    // shows it as busy.
    QTest::newRow("disconnecting") << std::string(R"({"state":"disconnecting"})") << int(CheckKind::idle)
                                   << std::string("Not connected");
  }
  void connectionCheck() {
    QFETCH(std::string, status);
    QFETCH(int, kind);
    QFETCH(std::string, title);
    CheckView v = velkin::app::connectionCheck(snap(status.c_str()));
    QCOMPARE(static_cast<int>(v.kind), kind);
    QCOMPARE(v.title, title);
    // The body's wording is not fixed by the table, only that each row gives one.
    QVERIFY(!v.body.empty());
  }

  void errorMessage_data() {
    QTest::addColumn<std::string>("code");
    QTest::addColumn<std::string>("want");
    // The expected sentences are repeated here on purpose of comparison, so a change of wording in
    // copy.cpp must be made here as well or the rows fail.
    const std::string unreachable = "We couldn't reach Velkin. Check your connection and try again.";
    const std::string fallback = "Something went wrong. Try again, or send diagnostics from Help.";
    // Built with webDomain because the domain depends on the build; the row checks the sentence
    // around it, and webDomainHasNoScheme checks the domain itself.
    const std::string update = "We couldn't install the update. Download the latest Velkin from " + webDomain() + ".";
    QTest::newRow("too_soon") << std::string("too_soon")
                              << std::string("We just sent you a code. Wait a minute before asking for another.");
    QTest::newRow("bad_link") << std::string("bad_link") << std::string("This doesn't look like an Velkin link.");
    // Seven different causes must give one and the same sentence. The code also serves as the row
    // name, so a failure names the code.
    for (const char* c : {"offline", "network", "dns", "timeout", "refused", "reset", "tls"})
      QTest::newRow(c) << std::string(c) << unreachable;
    QTest::newRow("http_404") << std::string("http_404")
                              << std::string("This link isn't valid any more. Get a new one from your account page.");
    QTest::newRow("no_servers") << std::string("no_servers")
                                << std::string("This link didn't return your servers. Get a new one from your account page.");
    QTest::newRow("port_in_use")
        << std::string("port_in_use")
        << std::string("Another app is using the port Velkin needs. Close it or change the port in Advanced.");
    // Both update codes bypass the table in errorMessage, so each has its own row.
    QTest::newRow("update_install") << std::string("update_install") << update;
    QTest::newRow("update_none") << std::string("update_none") << update;
    QTest::newRow("unauthorized") << std::string("unauthorized")
                                  << std::string("We couldn't confirm your account. Sign in again.");
    QTest::newRow("unknown") << std::string("quantum_flux") << fallback;
    // The x's in "http_5xx" are not a pattern: errorMessage expects that exact code and does not
    // sort status numbers itself.
    QTest::newRow("http_500 is not http_5xx") << std::string("http_500") << fallback;
    QTest::newRow("internal") << std::string("internal") << fallback;
    QTest::newRow("empty") << std::string("") << fallback;
    // The same code in lower case has its own text, so this row would fail if the lookup ignored
    // case.
    QTest::newRow("letter case counts") << std::string("TOO_SOON") << fallback;
  }
  void errorMessage() {
    QFETCH(std::string, code);
    QFETCH(std::string, want);
    QCOMPARE(velkin::app::errorMessage(code), want);
  }

  void webDomainHasNoScheme() {
    std::string d = webDomain();
    // Must come first: a failed QVERIFY leaves the function, so back() below is never called on an
    // empty string, which would be undefined.
    QVERIFY(!d.empty());
    QVERIFY(d.find("://") == std::string::npos);
    QVERIFY(d.back() != '/');
  }

  void telemetryFailCategory_data() {
    QTest::addColumn<std::string>("code");
    QTest::addColumn<std::string>("want");  // "-" for none
    // These codes are listed in the table without a category, so no value at all is expected, as
    // opposed to "other".
    for (const char* c : {"paused", "no_account", "no_servers", "bad_link", "vpn_permission", "helper_cancelled"})
      QTest::newRow(c) << std::string(c) << std::string("-");
    QTest::newRow("auth_rejected") << std::string("auth_rejected") << std::string("auth");
    QTest::newRow("timeout") << std::string("timeout") << std::string("timeout");
    QTest::newRow("dns") << std::string("dns") << std::string("unreachable");
    QTest::newRow("tls") << std::string("tls") << std::string("unreachable");
    // Causes on the device itself, as opposed to the network ones above.
    for (const char* c : {"config", "port_in_use", "system_proxy", "start", "helper_unavailable",
                          "service_unavailable", "helper_outdated", "helper_install"})
      QTest::newRow(c) << std::string(c) << std::string("local");
    // This code has a user text of its own in errorMessage but no entry in the category table, so
    // it ends in "other" like a wholly unknown one.
    QTest::newRow("cert") << std::string("cert") << std::string("other");
    QTest::newRow("internal") << std::string("internal") << std::string("other");
  }
  void telemetryFailCategory() {
    QFETCH(std::string, code);
    QFETCH(std::string, want);
    auto got = velkin::app::telemetryFailCategory(code);
    // value_or turns a missing category into the "-" used by the rows; that works because no real
    // category is spelled that way.
    QCOMPARE(got.value_or("-"), want);
  }

  void formatBytes_data() {
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<std::string>("want");
    QTest::newRow("0") << qint64(0) << std::string("0 B");
    // This row and the next sit on both sides of the unit change: 999 stays in bytes without a
    // decimal, 1000 becomes 1.0 of the next unit.
    QTest::newRow("999") << qint64(999) << std::string("999 B");
    QTest::newRow("1000") << qint64(1000) << std::string("1.0 KB");
    QTest::newRow("1536") << qint64(1536) << std::string("1.5 KB");
    // 99.949 is still below 100, so it keeps its decimal and rounds to 99.9.
    QTest::newRow("99949") << qint64(99949) << std::string("99.9 KB");
    QTest::newRow("123456") << qint64(123456) << std::string("123 KB");
    // 999.999 is below 1000 when the loop tests it, and only the printing rounds it up, so the
    // unit does not change.
    QTest::newRow("999999") << qint64(999999) << std::string("1000 KB");
    QTest::newRow("2.5 GB") << qint64(2500000000) << std::string("2.5 GB");
    // Near the top of the 64-bit range the value is divided four times and then stays in the last
    // unit: 5e18 / 1e12 = 5000000.
    QTest::newRow("5e18 stays in TB") << qint64(5000000000000000000) << std::string("5000000 TB");
    QTest::newRow("5e15") << qint64(5000000000000000) << std::string("5000 TB");
  }
  void formatBytes() {
    QFETCH(qint64, bytes);
    QFETCH(std::string, want);
    QCOMPARE(velkin::app::formatBytes(bytes), want);
    // Speeds are checked with the same rows, since they are the byte text plus a suffix.
    QCOMPARE(formatSpeed(bytes), want + "/s");
  }

  void formatElapsed_data() {
    QTest::addColumn<qint64>("ms");
    QTest::addColumn<std::string>("want");
    QTest::newRow("zero") << qint64(0) << std::string("00:00:00");
    // The extra 999 ms must not round up to the next second. The LL makes the multiplication by
    // 1000 a 64-bit one.
    QTest::newRow("25h 3m 9s") << qint64(((25 * 60 + 3) * 60 + 9) * 1000LL + 999) << std::string("25:03:09");
    QTest::newRow("59s") << qint64(59999) << std::string("00:00:59");
    // Hours go past two digits and do not turn into days.
    QTest::newRow("100h") << qint64(100 * 3600 * 1000LL) << std::string("100:00:00");
  }
  void formatElapsed() {
    QFETCH(qint64, ms);
    QFETCH(std::string, want);
    QCOMPARE(velkin::app::formatElapsed(ms), want);
  }

  void updatedAgo_data() {
    // The rows give an age, not a time stamp; the test subtracts it from a fixed moment, so a
    // negative age lies in the future.
    QTest::addColumn<qint64>("ago");
    QTest::addColumn<std::string>("want");
    const qint64 min = 60000, hour = 60 * min, day = 24 * hour;
    QTest::newRow("59s") << qint64(59999) << std::string("Updated just now");
    QTest::newRow("in the future") << qint64(-5 * min) << std::string("Updated just now");
    QTest::newRow("1 min") << min << std::string("Updated 1 min ago");
    // One millisecond short of an hour: 3599999 / 60000 = 59, so the last minute step is not
    // rounded up.
    QTest::newRow("59 min") << qint64(60 * min - 1) << std::string("Updated 59 min ago");
    QTest::newRow("60 min") << hour << std::string("Updated 1 h ago");
    // One millisecond short of a day: 86399999 / 3600000 = 23.
    QTest::newRow("23 h") << qint64(day - 1) << std::string("Updated 23 h ago");
    // One and a half days is cut to 1, which also checks the singular "day"; the next row checks
    // the plural.
    QTest::newRow("36 h") << qint64(36 * hour) << std::string("Updated 1 day ago");
    QTest::newRow("2 days") << qint64(2 * day) << std::string("Updated 2 days ago");
  }
  void updatedAgo() {
    QFETCH(qint64, ago);
    QFETCH(std::string, want);
    // A fixed moment, so the result does not depend on when the test runs; only the difference to
    // it matters.
    const int64_t now = 1767225600000;
    QCOMPARE(velkin::app::updatedAgo(now - ago, now), want);
  }

  void usageAndDate() {
    // Upload and download are added before formatting: 400000 + 1100000 = 1500000, shown as 1.5
    // MB.
    AccountInfo a = AccountInfo::from(Json::parse(R"({"meta":{"upload":400000,"download":1100000}})"));
    QCOMPARE(usageLine(a), std::string("1.5 MB used this month"));
    // formatDate uses local time: pin the zone for the check.
    QByteArray tz = qgetenv("TZ");
    qputenv("TZ", "UTC");
    // tzset makes the C library read the changed TZ. localtime_r is not required to do that
    // itself, so without this call the old zone could stay in use.
    tzset();
    std::string d1 = formatDate(1767225599000);  // 2025-12-31 23:59:59 UTC
    std::string d2 = formatDate(1709251200000);  // 2024-03-01 00:00:00 UTC
    // The same instant as d1 is formatted again in a zone 9 hours ahead, where it is already
    // 08:59:59 on the next day, in the next year.
    qputenv("TZ", "Asia/Tokyo");
    tzset();
    std::string d3 = formatDate(1767225599000);  // already 1 Jan 2026 in Tokyo
    // The zone is put back before any comparison, because a failed QCOMPARE returns at once and
    // would leave the changed zone to the tests that follow. isNull tells a variable that was not
    // set from one set to an empty value, so an unset TZ is removed again.
    if (tz.isNull()) qunsetenv("TZ"); else qputenv("TZ", tz);
    tzset();
    QCOMPARE(d1, std::string("31 Dec 2025"));
    QCOMPARE(d2, std::string("1 Mar 2024"));
    QCOMPARE(d3, std::string("1 Jan 2026"));
  }

  void looksAbroad_data() {
    QTest::addColumn<qint64>("offset");
    QTest::addColumn<bool>("want");
    QTest::newRow("+8") << qint64(8 * 3600) << false;
    // Half an hour off is enough: 28800 + 1800 = 30600 is not the one accepted value.
    QTest::newRow("+8:30") << qint64(8 * 3600 + 1800) << true;
    QTest::newRow("UTC") << qint64(0) << true;
    // Guards the sign: the same distance west of UTC must not be taken for +8.
    QTest::newRow("-8") << qint64(-8 * 3600) << true;
  }
  void looksAbroad() {
    QFETCH(qint64, offset);
    QFETCH(bool, want);
    QCOMPARE(velkin::app::looksAbroad(offset), want);
  }

  void flagFor_data() {
    QTest::addColumn<std::string>("name");
    QTest::addColumn<std::string>("want");
    // The number after the name must not prevent the match. The two escapes are the regional
    // indicators for J and P, which together display as one flag.
    QTest::newRow("Tokyo") << std::string("Tokyo 2") << std::string("\U0001F1EF\U0001F1F5");
    // Shows that the name is lowered before it is compared with the lower-case keys.
    QTest::newRow("capitals") << std::string("LOS ANGELES") << std::string("\U0001F1FA\U0001F1F8");
    QTest::newRow("Busan reads as US") << std::string("Busan, Korea") << std::string("\U0001F1FA\U0001F1F8");
    QTest::newRow("Hong Kong") << std::string("Hong Kong") << std::string("\U0001F1ED\U0001F1F0");
    QTest::newRow("London") << std::string("london") << std::string("\U0001F1EC\U0001F1E7");
    QTest::newRow("Vancouver") << std::string("Vancouver") << std::string("\U0001F1E8\U0001F1E6");
    // A place without a key in the table gives an empty text rather than a substitute flag.
    QTest::newRow("unknown") << std::string("Reykjavik") << std::string("");
    QTest::newRow("empty") << std::string("") << std::string("");
  }
  void flagFor() {
    QFETCH(std::string, name);
    QFETCH(std::string, want);
    QCOMPARE(velkin::app::flagFor(name), want);
  }
};

// Supplies main() with a QCoreApplication and no GUI, so these tests run without a display.
QTEST_GUILESS_MAIN(CopyTest)
#include "copy_test.moc"
