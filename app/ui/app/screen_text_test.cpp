// What the screens compute beyond the shared texts: tables of inputs and outputs.
#include <QTest>

#include "app/ui/app/screen_text.h"
#include "app/ui/testsupport/qtest_std.h"

// Checks the pure text and number helpers of screen_text.h by comparing their results with fixed
// expected values, with no window and no engine. Most tests run a small table through one or more
// helpers. The two log-related tests set the process time zone to UTC first, because their output
// contains clock times. QCOMPARE_JSON compares with == and dumps both sides as JSON on a mismatch,
// which lets it take Json values and plain strings alike.
#define QCOMPARE_JSON(a, b) \
  QVERIFY2((a) == (b), (velkin::base::Dump(a) + " != " + velkin::base::Dump(b)).c_str())

using namespace velkin::app;

class ScreenTextTest : public QObject {
  Q_OBJECT
 private slots:
  // Of the five input lines only two have exactly three words. The blank line, the four-word "ip"
  // line and the two-word "port" line are dropped, and runs of blanks count as one separator.
  // Writing the rules back therefore gives normalised text, not the text that was typed. An empty
  // list and a value that is not a list both give empty text.
  void rulesRoundTripAndDropOtherLines() {
    Json rules = parseRules("suffix example.com proxy\n\n  domain  a.b   direct \nip 1.2.3.4 block extra\nport 22");
    QCOMPARE_JSON(rules, Json::parse(R"([{"type":"suffix","value":"example.com","action":"proxy"},
                                    {"type":"domain","value":"a.b","action":"direct"}])"));
    QCOMPARE(rulesText(rules), std::string("suffix example.com proxy\ndomain a.b direct"));
    QCOMPARE_JSON(rulesText(Json::array()), std::string());
    QCOMPARE_JSON(rulesText(Json("x")), std::string());
  }

  // Empty pieces between commas vanish, so four commas here still yield just two entries. No entry
  // is checked to be a valid network: "a" and "b" pass through routesText as they are.
  void routesSplitAtCommasAndBlanks() {
    QCOMPARE_JSON(parseRoutes(" 100.64.0.0/10 ,  10.0.0.0/8 ,, , "), Json::parse(R"(["100.64.0.0/10","10.0.0.0/8"])"));
    QCOMPARE_JSON(routesText(Json::parse(R"(["a","b"])")), std::string("a, b"));
    QCOMPARE_JSON(parseRoutes(""), Json::array());
  }

  // Shows how three readings of one text differ. "45 s" is no whole decimal, so decimalOr falls
  // back to 0 and mtuFrom to 1500, while digitsNumber picks out 45. "-5" is a valid decimal, so
  // its MTU is clamped up to 1280 instead of falling back to 1500.
  void numbersFromTextRows() {
    struct {
      const char* text;
      int64_t decimal, digits, mtu;
    } cases[] = {
        {"45 s", 0, 45, 1500}, {"100", 100, 100, 1280}, {"fast", 0, 0, 1500}, {"", 0, 0, 1500},
        {"1000", 1000, 1000, 1280}, {"20000", 20000, 20000, 9000}, {"1400", 1400, 1400, 1400}, {"-5", -5, 5, 1280},
    };
    for (const auto& c : cases) {
      QCOMPARE(decimalOr(c.text, 0), c.decimal);
      QCOMPARE(digitsNumber(c.text), c.digits);
      QCOMPARE(mtuFrom(c.text), c.mtu);
    }
  }

  // Live ports win. Without them the configured port is used, as a number or as numeric text, and
  // HTTP takes the next port up: 7890 gives 7891. A null or non-numeric setting leaves only the
  // hint.
  void portsLineByState() {
    QCOMPARE_JSON(portsLine(17890, 17891, Json(0)), std::string("SOCKS5 127.0.0.1:17890 · HTTP 127.0.0.1:17891"));
    QCOMPARE_JSON(portsLine(0, 0, Json(7890)), std::string("SOCKS5 127.0.0.1:7890 · HTTP 127.0.0.1:7891 (when connected)"));
    QCOMPARE_JSON(portsLine(0, 0, Json("7890")), std::string("SOCKS5 127.0.0.1:7890 · HTTP 127.0.0.1:7891 (when connected)"));
    QCOMPARE_JSON(portsLine(0, 0, Json()), std::string("Shown when connected"));
    QCOMPARE_JSON(portsLine(0, 0, Json("auto")), std::string("Shown when connected"));
  }

  // A total of 0 gives no percentage, which avoids a division by zero. Percentages round to the
  // nearest whole number: 425 of 1000 is 42.5 and shows 43%, and 995 of 1000 already shows 100%.
  void updateProgressText() {
    struct {
      const char* update;
      const char* text;
    } cases[] = {
        {R"({"state":{"state":"downloading","done":0,"total":0}})", "Downloading…"},
        {R"({"state":{"state":"downloading","done":995,"total":1000}})", "Downloading… 100%"},
        {R"({"state":{"state":"downloading","done":425,"total":1000}})", "Downloading… 43%"},
        {R"({"state":{"state":"ready"}})", "Installing… Velkin will reopen in a moment."},
        {R"({"state":{"state":"installing"}})", "Installing… Velkin will reopen in a moment."},
        {R"({"state":{"state":"error"}})", ""},
    };
    for (const auto& c : cases) QCOMPARE_JSON(progressText(UpdateView::from(Json::parse(c.update))), std::string(c.text));
  }

  void signalBarsAndBestDelay() {
    struct {
      int64_t delay;
      int lit;
      // The rows sit on both sides of each limit: 299 and 300 ms part Good from Fair, 799 and 800
      // ms part Fair from Weak.
      const char* label;
    } cases[] = {{0, 0, "Not tested"}, {-1, 0, "Not tested"}, {1, 3, "Good"}, {299, 3, "Good"},
                 {300, 2, "Fair"}, {799, 2, "Fair"}, {800, 1, "Weak"}};
    for (const auto& c : cases) {
      QCOMPARE(signalBars(c.delay).lit, c.lit);
      QCOMPARE(signalBars(c.delay).label, std::string(c.label));
    }
    // Zero and negative delays mean there is no measurement, so Tokyo's -1 must not beat 80, and
    // Osaka, with no positive delay at all, gives 0 just like an unknown location.
    AccountInfo acct = AccountInfo::from(Json::parse(R"({"servers":[
      {"location":"Tokyo","delayMs":120},{"location":"Tokyo","delayMs":80},{"location":"Tokyo","delayMs":-1},
      {"location":"Osaka","delayMs":0},{"location":"Osaka","delayMs":-5}]})"));
    QCOMPARE(bestDelay(acct, "Tokyo"), int64_t(80));
    QCOMPARE(bestDelay(acct, "Osaka"), int64_t(0));
    QCOMPARE(bestDelay(acct, "Paris"), int64_t(0));
  }

  void logsFilterBySearchAndLevel() {
    // The log lines are printed in local time. tzset makes the C library take up the changed
    // variable, so the expected hours hold on a machine in any zone.
    setenv("TZ", "UTC", 1);
    tzset();
    std::vector<Json> lines;
    for (const char* level : {"debug", "info", "warning", "error", "trace"})
      lines.push_back(Json{{"t", 3723000}, {"level", level}, {"src", "engine"}, {"msg", std::string("Line ") + level}});
    // Reduces the log text to the levels that survived, in a fixed order, by looking for " level
    // engine:" in it. The filter checks below thus do not depend on the time format.
    auto kept = [&](const std::string& filter, const std::string& search) {
      std::string text = logsText(lines, filter, search);
      std::string out;
      for (const char* level : {"debug", "info", "warning", "error", "trace"})
        if (text.find(std::string(" ") + level + " engine:") != std::string::npos) out += std::string(level) + " ";
      return out;
    };
    QCOMPARE(kept("all", ""), std::string("debug info warning error trace "));
    // The unlisted level "trace" passes "info" but not "warning", so it ranks like info. An
    // unknown filter such as "bogus" lets everything through.
    QCOMPARE(kept("info", ""), std::string("info warning error trace "));
    QCOMPARE(kept("warning", ""), std::string("warning error "));
    QCOMPARE(kept("error", ""), std::string("error "));
    QCOMPARE(kept("bogus", ""), std::string("debug info warning error trace "));
    QCOMPARE(kept("all", "LINE E"), std::string("error "));
    QCOMPARE(kept("all", "engine"), std::string());  // the search looks only at the message
    // 3723000 ms is 3600 + 120 + 3 seconds after midnight, hence 01:02:03.
    QCOMPARE(logsText({lines[1]}, "all", ""), std::string("01:02:03 info engine: Line info"));
  }

  // Pins the report byte for byte, since people read it outside the app. The version in the first
  // line is not among the inputs, so changing it means changing this text too.
  void diagnosticsText() {
    setenv("TZ", "UTC", 1);
    tzset();
    Snapshot s(Json::parse(R"({"status":{"state":"connected","protocol":"vless","fallback":true,"delayMs":80},
      "account":{"placeholder":false,"servers":[{"id":"vl-1","protocol":"vless","location":"Tokyo","delayMs":80}],"lastError":"dns"},
      "settings":{"net":{"mode":"proxy"},"systemProxy":true}})"));
    std::string d = diagnostics(s, "linux", "6.1.0", {Json::parse(R"({"t":0,"level":"info","src":"engine","msg":"hi"})")});
    QCOMPARE(d, std::string("Velkin 0.3.1 on linux 6.1.0\n"
                            "state=connected error= protocol=vless fallback=true delay=80ms mode=proxy systemProxy=true\n"
                            "account: placeholder=false  servers=1 lastError=dns\n"
                            "  vl-1 vless Tokyo delay=80\n"
                            "1970-01-01T00:00:00 info engine hi\n"));
    // Settings absent from an empty snapshot are printed as null; they are not left out.
    QVERIFY(diagnostics(Snapshot(), "linux", "", {}).find("mode=null systemProxy=null") != std::string::npos);
  }

  void smallInputChecks() {
    struct {
      const char* email;
      bool valid;
    } emails[] = {{"a@b.co", true}, {"  a@b.co \n", true}, {"a b@c.de", false}, {"a@@b.de", false},
                  {"a@b@c.de", false}, {"a@bcde", false}, {"a@b.", false}, {"", false}};
    for (const auto& c : emails) QCOMPARE(validEmail(c.email), c.valid);
    QCOMPARE(digitsOf("12 34-56"), std::string("123456"));
    QCOMPARE(deviceName("mac-mini.local"), std::string("mac-mini"));
    QCOMPARE(deviceName(""), std::string("This device"));
    // 0.44 of 200 is 88, raised to 150; of 400 it is 176, within the range; of 1000 it is 440, cut
    // to 210.
    QCOMPARE(connectButtonSize(200), 150.0);
    QCOMPARE(connectButtonSize(400), 176.0);
    QCOMPARE(connectButtonSize(1000), 210.0);
  }
};

QTEST_GUILESS_MAIN(ScreenTextTest)
#include "screen_text_test.moc"
