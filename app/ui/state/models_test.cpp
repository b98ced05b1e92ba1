// Reading the engine's snapshot: every member has a fallback, wrong kinds never fail.
#include <QTest>

#include "app/ui/state/models.h"
#include "app/ui/testsupport/qtest_std.h"

using namespace velkin::app;

namespace {
// Parsing throws on malformed text, so a typo in a literal fails the test instead of passing as an
// empty snapshot.
Json j(const char* text) { return Json::parse(text); }
}  // namespace

// Qt Test runs each slot once per row of the slot with the same name plus _data, or once if there
// is none. Every slot builds its own snapshots, so the order of the tests does not matter.
class ModelsTest : public QObject {
  Q_OBJECT

 private slots:
  // The rows reach the same defaults by different routes: absent members, a root that the
  // constructor replaces with {}, and members that are present but rejected by their readers.
  void emptySnapshot_data() {
    QTest::addColumn<std::string>("raw");
    QTest::newRow("empty object") << std::string("{}");
    QTest::newRow("not an object") << std::string("[1,2]");
    QTest::newRow("members of the wrong kind") << std::string(
        R"({"status":"connected","account":[1],"settings":3,"hwid":5,"update":{"check":"x","state":7}})");
  }
  void emptySnapshot() {
    QFETCH(std::string, raw);
    Snapshot s(j(raw.c_str()));
    QCOMPARE(s.status().state, std::string("disconnected"));
    QVERIFY(!s.account().has);
    QVERIFY(s.account().servers.empty());
    QVERIFY(s.account().locations.empty());
    // The missing interval reads as 0, and AccountMeta::from() turns anything below 1 into 12.
    QCOMPARE(s.account().meta.updateIntervalHours, int64_t(12));
    QCOMPARE(s.update().state, std::string("idle"));
    QVERIFY(!s.update().busy());
    // Total falls back to 0, which gives no progress value rather than 0.0.
    QVERIFY(!s.update().progress().has_value());
    QVERIFY(s.settings().is_object() && s.settings().empty());
    QVERIFY(s.ui().is_object() && s.net().is_object());
    QCOMPARE(s.hwid(), std::string());
    QVERIFY(!s.advanced());
  }

  // The reading rules, member by member, through the models that use them.
  void readingRules_data() {
    // The first column is the JSON of the status member alone; the rest are the values expected
    // after reading it.
    QTest::addColumn<std::string>("status");
    QTest::addColumn<std::string>("state");
    QTest::addColumn<qint64>("delay");
    QTest::addColumn<bool>("fallback");
    QTest::newRow("full") << std::string(R"({"state":"connected","delayMs":85,"fallback":true})")
                          << std::string("connected") << qint64(85) << true;
    // An empty text passes the text rule, so it is EngineStatus::from() that replaces it with
    // "disconnected".
    QTest::newRow("empty state") << std::string("{\"state\":\"\"}") << std::string("disconnected") << qint64(0)
                                 << false;
    QTest::newRow("state not a text") << std::string(R"({"state":3})") << std::string("disconnected") << qint64(0)
                                      << false;
    // State names are not checked against a list; only an empty one is replaced.
    QTest::newRow("unknown state kept") << std::string(R"({"state":"warp"})") << std::string("warp") << qint64(0)
                                        << false;
    QTest::newRow("fraction truncated") << std::string(R"({"delayMs":12.9})") << std::string("disconnected")
                                        << qint64(12) << false;
    // Rounding down would give -13, so this row tells truncation from floor.
    QTest::newRow("negative fraction towards zero") << std::string(R"({"delayMs":-12.9})")
                                                    << std::string("disconnected") << qint64(-12) << false;
    QTest::newRow("number as text") << std::string(R"({"delayMs":"12"})") << std::string("disconnected")
                                    << qint64(0) << false;
    // Parsed as a floating-point number, so this covers the clamp in the double branch.
    QTest::newRow("huge number clamped") << std::string(R"({"delayMs":1e300})") << std::string("disconnected")
                                         << qint64(INT64_MAX) << false;
    // This is 2^64 - 1, which still fits an unsigned 64-bit integer, so it covers the unsigned
    // branch instead.
    QTest::newRow("above int64 clamped") << std::string(R"({"delayMs":18446744073709551615})")
                                         << std::string("disconnected") << qint64(INT64_MAX) << false;
    QTest::newRow("truth as text") << std::string(R"({"fallback":"true"})") << std::string("disconnected")
                                   << qint64(0) << false;
    // Numbers are not converted to truth values: 1 reads as false just as the text "true" does.
    QTest::newRow("truth as 1") << std::string(R"({"fallback":1})") << std::string("disconnected") << qint64(0)
                                << false;
    QTest::newRow("nulls") << std::string(R"({"state":null,"delayMs":null,"fallback":null})")
                           << std::string("disconnected") << qint64(0) << false;
  }
  void readingRules() {
    QFETCH(std::string, status);
    QFETCH(std::string, state);
    QFETCH(qint64, delay);
    QFETCH(bool, fallback);
    // The inner pair starts with a text, so the braces build the object {"status": ...} and not an
    // array.
    Snapshot s(Json{{"status", j(status.c_str())}});
    QCOMPARE(s.status().state, state);
    // The cast is needed because QCOMPARE wants both sides of one type, and qint64 and int64_t can
    // be different types of the same size.
    QCOMPARE(s.status().delayMs, int64_t(delay));
    QCOMPARE(s.status().fallback, fallback);
  }

  void account() {
    Snapshot s(j(R"({"account":{
      "has":true,"placeholder":false,"placeholderKind":"paused","resumesOn":"1 May","lastError":"http_5xx",
      "lastSuccess":1700000000000,
      "locations":["Tokyo",7,null,{"a":1}],
      "servers":[{"id":"hy2-0123456789","name":"Tokyo 1","location":"Tokyo","protocol":"hysteria2","delayMs":-1},
                 "junk", {"id":5,"delayMs":"9"}],
      "meta":{"upload":10,"download":20.7,"expire":0,"webPageUrl":"page-a","updateIntervalHours":0}}})"));
    const AccountInfo& a = s.account();
    QVERIFY(a.has);
    QCOMPARE(a.placeholderKind, std::string("paused"));
    QCOMPARE(a.resumesOn, std::string("1 May"));
    QCOMPARE(a.lastSuccess, int64_t(1700000000000));
    // Location elements are converted, not filtered: 7, null and the object each keep their place
    // as text.
    QCOMPARE(a.locations, (std::vector<std::string>{"Tokyo", "7", "null", R"({"a":1})"}));
    // The "junk" element counts too, as a blank server between the two objects.
    QCOMPARE(a.servers.size(), size_t(3));
    QCOMPARE(a.servers[0].id, std::string("hy2-0123456789"));
    // A negative delay has a meaning of its own, so it must come through unchanged and not be
    // raised to 0.
    QCOMPARE(a.servers[0].delayMs, int64_t(-1));
    // A server element that is not an object, and one with wrong kinds, read as empty.
    for (size_t i : {1, 2}) {
      // Index 1 is the text "junk"; index 2 is an object whose id is a number and whose delay is a
      // text, so both fields fall back.
      QCOMPARE(a.servers[i].id, std::string());
      QCOMPARE(a.servers[i].delayMs, int64_t(0));
    }
    QCOMPARE(a.meta.download, int64_t(20));
    QCOMPARE(a.meta.webPageUrl, std::string("page-a"));
    // The JSON holds an explicit 0 here, which is replaced just like a missing interval.
    QCOMPARE(a.meta.updateIntervalHours, int64_t(12));
  }

  void listsOfTheWrongKind_data() {
    QTest::addColumn<std::string>("account");
    QTest::newRow("single text") << std::string(R"({"locations":"Tokyo","servers":"x"})");
    // Iterating a JSON object visits its values, so without the array check "Tokyo" would end up
    // in the list.
    QTest::newRow("objects") << std::string(R"({"locations":{"0":"Tokyo"},"servers":{"0":{}}})");
    QTest::newRow("has as text") << std::string(R"({"has":"true","locations":null})");
  }
  void listsOfTheWrongKind() {
    QFETCH(std::string, account);
    Snapshot s(Json{{"account", j(account.c_str())}});
    QVERIFY(s.account().locations.empty());
    QVERIFY(s.account().servers.empty());
    QVERIFY(!s.account().has);
  }

  void update_data() {
    QTest::addColumn<std::string>("update");
    QTest::addColumn<std::string>("state");
    QTest::addColumn<bool>("busy");
    QTest::addColumn<double>("progress");  // -1: none
    QTest::newRow("downloading half") << std::string(R"({"state":{"state":"downloading","done":50,"total":100}})")
                                      << std::string("downloading") << true << 0.5;
    // 150 / 100 is 1.5, which is cut to 1.0.
    QTest::newRow("done beyond total") << std::string(R"({"state":{"state":"ready","done":150,"total":100}})")
                                       << std::string("ready") << true << 1.0;
    // -5 / 100 is -0.05, which is raised to 0.0; a value is still present because total is valid.
    QTest::newRow("negative done") << std::string(R"({"state":{"state":"installing","done":-5,"total":100}})")
                                   << std::string("installing") << true << 0.0;
    // Busy depends on the state name alone, so a download of unknown size is busy without having a
    // progress value.
    QTest::newRow("total zero") << std::string(R"({"state":{"state":"downloading","done":5,"total":0}})")
                                << std::string("downloading") << true << -1.0;
    QTest::newRow("state a number") << std::string(R"({"state":{"state":4}})") << std::string("idle") << false
                                    << -1.0;
    // The missing done reads as 0, so 0 / 10 gives 0.0: progress can exist while busy is false.
    QTest::newRow("failed is not busy") << std::string(R"({"state":{"state":"failed","total":10}})")
                                        << std::string("failed") << false << 0.0;
  }
  void update() {
    QFETCH(std::string, update);
    QFETCH(std::string, state);
    QFETCH(bool, busy);
    QFETCH(double, progress);
    Snapshot s(Json{{"update", j(update.c_str())}});
    QCOMPARE(s.update().state, state);
    QCOMPARE(s.update().busy(), busy);
    // A negative number can stand for "none" because progress() clamps its result to 0 or more.
    if (progress < 0) {
      QVERIFY(!s.update().progress().has_value());
    } else {
      QVERIFY(s.update().progress().has_value());
      QCOMPARE(*s.update().progress(), progress);
    }
  }

  void updateCheck() {
    Snapshot s(j(R"({"update":{"check":{"available":true,"required":true,
                    "latest":{"version":"0.4.0","notes":"Faster"}}}})"));
    QVERIFY(s.update().available);
    QVERIFY(s.update().required);
    QCOMPARE(s.update().version, std::string("0.4.0"));
    QCOMPARE(s.update().notes, std::string("Faster"));
    // Here "latest" is a text, so the object rule gives {} and the version inside it reads as
    // empty.
    Snapshot noLatest(j(R"({"update":{"check":{"available":true,"latest":"0.4.0"}}})"));
    QCOMPARE(noLatest.update().version, std::string());
  }

  void settingsViews() {
    Snapshot s(j(R"({"settings":{"ui":{"advanced":true},"net":{"mode":"tun"}},"hwid":"abc"})"));
    QVERIFY(s.advanced());
    // Indexing a const object requires the key to exist, so this works only because the literal
    // contains "mode".
    QCOMPARE(s.net()["mode"].get<std::string>(), std::string("tun"));
    QCOMPARE(s.hwid(), std::string("abc"));
    Snapshot wrong(j(R"({"settings":{"ui":"dark","net":[1]}})"));
    // Views of the wrong kind come back as empty objects, so callers can look up members without
    // checking the kind first.
    QVERIFY(wrong.ui().is_object() && wrong.ui().empty());
    QVERIFY(wrong.net().is_object() && wrong.net().empty());
  }

  void withStateLeavesTheOriginal() {
    Snapshot s(j(R"({"status":{"state":"connected","location":"Tokyo"},"hwid":"h","settings":{"x":1}})"));
    Snapshot c = s.withState();
    QCOMPARE(c.status().state, std::string("connecting"));
    // Only the state key is overwritten; the other status members and the rest of the document are
    // carried over.
    QCOMPARE(c.status().location, std::string("Tokyo"));
    QCOMPARE(c.hwid(), std::string("h"));
    QCOMPARE(velkin::base::Dump(c.settings()), velkin::base::Dump(s.settings()));
    QCOMPARE(s.status().state, std::string("connected"));
    // The typed status and the raw JSON are checked separately, since a change to the shared
    // document would show only in the latter.
    QCOMPARE(s.raw()["status"]["state"].get<std::string>(), std::string("connected"));
    // A status that is not an object becomes one.
    Snapshot odd(j(R"({"status":"connected"})"));
    // The text is replaced by {} before the state is set, so that key is the only one in the
    // result.
    QCOMPARE(velkin::base::Dump(odd.withState().raw()["status"]), std::string(R"({"state":"connecting"})"));
    QCOMPARE(odd.raw()["status"].get<std::string>(), std::string("connected"));
  }
};

// Runs with a core application and no GUI, so no display is needed. The .moc include has to follow
// because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(ModelsTest)
#include "models_test.moc"
