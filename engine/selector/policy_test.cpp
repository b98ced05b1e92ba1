/*
 * Drives the server selection policy through scripted probe rounds and compares its state after
 * each one. The runner applies a scenario's settings and server list, makes the initial choice,
 * then repeats reload, probe target query and round on one policy object, so a step starts from
 * whatever the step before it left behind. Answers scripted for servers that were not named as
 * probe targets never reach the policy, which is how scenarios show that a server is left out. The
 * last two tests call the policy directly, because they need input the runner cannot express, such
 * as results for unknown servers or a round without an initial choice.
 */
#include "engine/selector/policy.h"

#include <map>
#include <optional>

#include <gtest/gtest.h>

namespace velkin::selector {
namespace {

using std::chrono::milliseconds;

Server U(const std::string& id, const std::string& loc = "DE") { return {id, kFamilyUDP, loc}; }
Server T(const std::string& id, const std::string& loc = "DE") { return {id, kFamilyTCP, loc}; }

// One probe round. `net` says how each server would answer (delay in ms; a server
// that is missing or 0 fails); the runner probes exactly ProbeTargets(full) and
// feeds only those results to Round, as the health monitor does.
struct Step {
  std::map<std::string, int> net;
  bool full = false;
  // Left unset, the targets are not checked; an empty list is a real expectation, namely that
  // nothing is probed.
  std::optional<std::vector<std::string>> probes;  // expected ProbeTargets(full)
  std::string current;
  // The three flags are compared in every round, so a step that leaves one out asserts that it is
  // false.
  bool changed = false;
  bool healthy = false;
  bool fallback = false;
  // Applied before the round: a new server list (a reload) or a new preference.
  std::optional<std::vector<Server>> reload;
  // Set after the reload and before the targets are asked for; it stays in force for the later
  // rounds of the scenario.
  std::optional<std::string> pref;
};

// Designated initializers must follow declaration order, so a field moved here or in Step breaks
// the scenarios that name it.
struct Scenario {
  const char* name;
  std::vector<Server> servers;
  std::string pref = kPrefAuto;
  std::string strategy = kStrategyFastest;
  std::string pinned;
  std::string pinnedLocation;
  // Expected result of Initial(); empty means that no server qualifies.
  std::string initial;
  std::vector<Step> steps;
};

// Keeps order and duplicates, so comparing the result also checks the order in which servers are
// probed.
std::vector<std::string> ids(const std::vector<Server>& v) {
  std::vector<std::string> out;
  for (const auto& s : v) out.push_back(s.ID);
  return out;
}

void run(const Scenario& sc) {
  SCOPED_TRACE(sc.name);
  Policy p;
  p.Pref = sc.pref;
  p.Strategy = sc.strategy;
  p.Pinned = sc.pinned;
  p.PinnedLocation = sc.pinnedLocation;
  p.SetServers(sc.servers);
  // This call is part of the setup as well as a check: it makes the choice that the first round
  // starts from, as the Current() check after it confirms.
  EXPECT_EQ(p.Initial(), sc.initial);
  EXPECT_EQ(p.Current(), sc.initial);
  int n = 0;
  for (const auto& st : sc.steps) {
    SCOPED_TRACE("round " + std::to_string(++n));
    // The reload has to come before ProbeTargets(), so that the targets and the results already
    // belong to the new list.
    if (st.reload) p.SetServers(*st.reload);
    if (st.pref) p.Pref = *st.pref;
    auto targets = p.ProbeTargets(st.full);
    if (st.probes) {
      EXPECT_EQ(ids(targets), *st.probes);
    }
    ResultMap results;
    for (const auto& s : targets) {
      auto it = st.net.find(s.ID);
      // A probed server without an entry in net gets a result of 0, a failure, which is not the
      // same as having no result for this round.
      results[s.ID] = Result{it == st.net.end() ? milliseconds(0) : milliseconds(it->second)};
    }
    auto [cur, changed] = p.Round(results);
    EXPECT_EQ(cur, st.current);
    EXPECT_EQ(p.Current(), st.current);
    EXPECT_EQ(changed, st.changed);
    EXPECT_EQ(p.Healthy(), st.healthy);
    EXPECT_EQ(p.Fallback(), st.fallback);
  }
}

using All = std::vector<std::string>;

TEST(PolicyTest, FallbackAfterTwoFailingUDPRoundsAndBack) {
  run({.name = "auto fallback",
       .servers = {U("U1"), U("U2"), T("T1")},
       .initial = "U1",
       .steps = {
           // The TCP server answers, but a TCP server is not taken in the round the UDP ones fail.
           {.net = {{"T1", 50}}, .probes = All{"U1", "U2", "T1"}, .current = "U1"},
           {.net = {{"T1", 50}}, .current = "T1", .changed = true, .healthy = true, .fallback = true},
           // While fallen back, UDP servers are probed only in full rounds.
           {.net = {{"U1", 30}, {"T1", 50}}, .probes = All{"T1"}, .current = "T1", .healthy = true,
            .fallback = true},
           // The first answering UDP server ends fallback and takes over at once.
           {.net = {{"U2", 30}, {"T1", 50}}, .full = true, .probes = All{"U1", "U2", "T1"}, .current = "U2",
            .changed = true, .healthy = true},
       }});
  // U1 answers in round 2, so round 3 counts as the first failure again and round 4 as the second.
  // Without the reset, the fallback would already show in round 3.
  run({.name = "a UDP answer between failing rounds resets the count",
       .servers = {U("U1"), T("T1")},
       .initial = "U1",
       .steps = {
           {.net = {{"T1", 50}}, .current = "U1"},
           {.net = {{"U1", 40}, {"T1", 50}}, .current = "U1", .healthy = true},
           {.net = {{"T1", 50}}, .current = "U1"},
           {.net = {{"T1", 50}}, .current = "T1", .changed = true, .healthy = true, .fallback = true},
       }});
  // T1 is outside DE and never probed. The third failing round goes one past the two that would
  // start a fallback if a TCP server were eligible.
  run({.name = "no fallback without a TCP server in the pinned location",
       .servers = {U("U1", "DE"), T("T1", "US")},
       .pinnedLocation = "DE",
       .initial = "U1",
       .steps = {
           {.net = {{"T1", 50}}, .probes = All{"U1"}, .current = "U1"},
           {.net = {{"T1", 50}}, .probes = All{"U1"}, .current = "U1"},
           {.net = {{"T1", 50}}, .probes = All{"U1"}, .current = "U1"},
       }});
  // In round 3 nothing answers: T2 stays current and only the healthy flag drops. In round 4 T1
  // answers while T2 still fails, so T1 takes over in a single round, without having to win twice.
  run({.name = "fallen back with every server failing keeps the current server",
       .servers = {U("U1"), T("T1"), T("T2")},
       .initial = "U1",
       .steps = {
           {.net = {{"T2", 50}}, .current = "U1"},
           {.net = {{"T2", 50}}, .current = "T2", .changed = true, .healthy = true, .fallback = true},
           {.net = {}, .probes = All{"T1", "T2"}, .current = "T2", .fallback = true},
           {.net = {{"T1", 70}}, .probes = All{"T1", "T2"}, .current = "T1", .changed = true, .healthy = true,
            .fallback = true},
       }});
}

TEST(PolicyTest, FamilyPreferences) {
  // T1 would answer in 10 ms, but even a full round does not ask it. U2 is taken in round 4
  // although it needs 90 ms, because U1 fails.
  run({.name = "udp only: never falls back, never touches TCP",
       .servers = {U("U1"), U("U2"), T("T1")},
       .pref = kPrefUDP,
       .initial = "U1",
       .steps = {
           {.net = {{"T1", 10}}, .probes = All{"U1", "U2"}, .current = "U1"},
           {.net = {{"T1", 10}}, .probes = All{"U1", "U2"}, .current = "U1"},
           {.net = {{"T1", 10}}, .full = true, .probes = All{"U1", "U2"}, .current = "U1"},
           {.net = {{"U2", 90}, {"T1", 10}}, .current = "U2", .changed = true, .healthy = true},
       }});
  // Had the two TCP-only rounds counted as UDP failures, round 3 would already be a fallback.
  // Round 4 starts the fallback with T2 in use before and after, so the fallback flag turns on
  // while changed stays false.
  run({.name = "tcp only: UDP servers are not probed and do not count as failing",
       .servers = {U("U1"), T("T1"), T("T2")},
       .pref = kPrefTCP,
       .initial = "T1",
       .steps = {
           {.net = {{"U1", 5}, {"T2", 60}}, .probes = All{"T1", "T2"}, .current = "T2", .changed = true,
            .healthy = true},
           {.net = {{"U1", 5}, {"T2", 60}}, .probes = All{"T1", "T2"}, .current = "T2", .healthy = true},
           // Back to "auto": one failing UDP round is the first, not the third.
           // Under "auto" a TCP server does not count as healthy in a round the UDP ones fail.
           {.net = {{"T2", 60}}, .probes = All{"U1", "T1", "T2"}, .current = "T2",
            .pref = std::string(kPrefAuto)},
           {.net = {{"T2", 60}}, .current = "T2", .healthy = true, .fallback = true},
       }});
  // UDP servers remain targets in ordinary rounds here, unlike during a fallback. That is how U1
  // gets its answer in round 4, where it wins at once with 80 ms against 50 ms because UDP is
  // ordered before TCP.
  run({.name = "an unknown preference orders like auto, never falls back, never holds TCP back",
       .servers = {U("U1"), T("T1")},
       .pref = "any",
       .initial = "U1",
       .steps = {
           {.net = {{"T1", 50}}, .probes = All{"U1", "T1"}, .current = "T1", .changed = true, .healthy = true},
           {.net = {{"T1", 50}}, .current = "T1", .healthy = true},
           {.net = {{"T1", 50}}, .probes = All{"U1", "T1"}, .current = "T1", .healthy = true},
           {.net = {{"U1", 80}, {"T1", 50}}, .current = "U1", .changed = true, .healthy = true},
       }});
  // T1 fails and T2 replaces it without the one-round delay that applies when UDP servers exist
  // and fail. This does not count as a fallback.
  run({.name = "no UDP servers at all: TCP is chosen in the first round",
       .servers = {T("T1"), T("T2")},
       .initial = "T1",
       .steps = {
           {.net = {{"T2", 50}}, .current = "T2", .changed = true, .healthy = true},
       }});
}

TEST(PolicyTest, SwitchingNeedsAClearWinTwiceInARow) {
  const std::vector<Server> three = {U("U1"), U("U2"), U("U3")};
  // 250 - 140 = 110 ms, above the 100 ms margin. Round 2 is the first win and round 3 the second,
  // which switches.
  run({.name = "110 ms faster twice takes over",
       .servers = three,
       .initial = "U1",
       .steps = {
           {.net = {{"U1", 250}}, .current = "U1", .healthy = true},
           {.net = {{"U1", 250}, {"U2", 140}}, .current = "U1", .healthy = true},
           {.net = {{"U1", 250}, {"U2", 140}}, .current = "U2", .changed = true, .healthy = true},
           {.net = {{"U1", 250}, {"U2", 140}}, .current = "U2", .healthy = true},
       }});
  // The lead alternates between 110 ms and 90 ms (250 - 160), and each 90 ms round wipes out the
  // win before it. Only rounds 5 and 6 are two wins in a row.
  run({.name = "90 ms faster never switches and clears the challenger",
       .servers = three,
       .initial = "U1",
       .steps = {
           {.net = {{"U1", 250}, {"U2", 140}}, .current = "U1", .healthy = true},
           {.net = {{"U1", 250}, {"U2", 160}}, .current = "U1", .healthy = true},
           {.net = {{"U1", 250}, {"U2", 140}}, .current = "U1", .healthy = true},
           {.net = {{"U1", 250}, {"U2", 160}}, .current = "U1", .healthy = true},
           {.net = {{"U1", 250}, {"U2", 140}}, .current = "U1", .healthy = true},
           {.net = {{"U1", 250}, {"U2", 140}}, .current = "U2", .changed = true, .healthy = true},
       }});
  // 250 - 150 is exactly the margin, so the comparison has to be strictly greater. The third round
  // shows that the wins do not add up later either.
  run({.name = "exactly 100 ms faster is not enough",
       .servers = three,
       .initial = "U1",
       .steps = {
           {.net = {{"U1", 250}, {"U2", 150}}, .current = "U1", .healthy = true},
           {.net = {{"U1", 250}, {"U2", 150}}, .current = "U1", .healthy = true},
           {.net = {{"U1", 250}, {"U2", 150}}, .current = "U1", .healthy = true},
       }});
  // U2 beats U1 by more than 100 ms in all four rounds, but in round 2 U3 is the best and takes
  // its place as challenger. U2 therefore starts again at one in round 3 and switches in round 4.
  run({.name = "a replaced challenger starts again at one",
       .servers = three,
       .initial = "U1",
       .steps = {
           {.net = {{"U1", 250}, {"U2", 140}}, .current = "U1", .healthy = true},
           {.net = {{"U1", 250}, {"U2", 140}, {"U3", 100}}, .current = "U1", .healthy = true},
           {.net = {{"U1", 250}, {"U2", 100}, {"U3", 120}}, .current = "U1", .healthy = true},
           {.net = {{"U1", 250}, {"U2", 100}, {"U3", 120}}, .current = "U2", .changed = true, .healthy = true},
       }});
  // U3 leads by only 10 ms, which would never pass the margin. Margin and repeat count protect a
  // current server only while it answers.
  run({.name = "a failing current server is left at once",
       .servers = three,
       .initial = "U1",
       .steps = {
           {.net = {{"U1", 250}, {"U3", 240}}, .current = "U1", .healthy = true},
           {.net = {{"U3", 240}}, .current = "U3", .changed = true, .healthy = true},
       }});
  // A lead of 880 ms over three rounds changes nothing. Once U1 fails, the choice still goes by
  // delay: U3 with 10 ms wins over U2 with 20 ms.
  run({.name = "stable stays while the current server answers",
       .servers = three,
       .strategy = kStrategyStable,
       .initial = "U1",
       .steps = {
           {.net = {{"U1", 900}, {"U2", 20}}, .current = "U1", .healthy = true},
           {.net = {{"U1", 900}, {"U2", 20}}, .current = "U1", .healthy = true},
           {.net = {{"U1", 900}, {"U2", 20}}, .current = "U1", .healthy = true},
           {.net = {{"U2", 20}, {"U3", 10}}, .current = "U3", .changed = true, .healthy = true},
       }});
}

TEST(PolicyTest, EqualDelaysFavourSubscriptionOrder) {
  // Round 1 has a tie between U2 and U3, settled by the server list and not by the order written
  // in net. In round 2 U1 comes earlier in the list with the same delay, but a tie is no win over
  // the current server.
  run({.name = "equal best",
       .servers = {U("U1"), U("U2"), U("U3")},
       .initial = "U1",
       .steps = {
           {.net = {{"U3", 50}, {"U2", 50}}, .current = "U2", .changed = true, .healthy = true},
           {.net = {{"U1", 50}, {"U2", 50}, {"U3", 50}}, .current = "U2", .healthy = true},
       }});
}

TEST(PolicyTest, PinnedServer) {
  // The pin overrides the UDP preference, and T1 stays current while it fails, with the healthy
  // flag off. In round 3 it is kept although U1 is 290 ms faster.
  run({.name = "a pinned server is never left, and every family is probed",
       .servers = {U("U1"), U("U2", "US"), T("T1")},
       .pref = kPrefUDP,
       .pinned = "T1",
       .initial = "T1",
       .steps = {
           {.net = {{"U1", 10}}, .probes = All{"U1", "U2", "T1"}, .current = "T1"},
           {.net = {{"U1", 10}}, .current = "T1"},
           {.net = {{"U1", 10}, {"T1", 300}}, .current = "T1", .healthy = true},
       }});
  // The targets are the DE servers plus the pinned one, in list order. T1 shares the pinned
  // server's location but is left out.
  run({.name = "pinned server outside the pinned location is still probed",
       .servers = {U("U1", "DE"), U("U2", "US"), T("T1", "US")},
       .pinned = "U2",
       .pinnedLocation = "DE",
       .initial = "U2",
       .steps = {
           {.net = {{"U2", 40}}, .probes = All{"U1", "U2"}, .current = "U2", .healthy = true},
       }});
  // Pinned still holds U3 after the reload, but an ID missing from the list no longer binds the
  // choice. U2 wins with 30 ms against 40 ms in the same round, with no second win needed because
  // the current server is gone.
  run({.name = "a pinned server dropped by a reload gives way to the automatic choice",
       .servers = {U("U1"), U("U2"), U("U3")},
       .pinned = "U3",
       .initial = "U3",
       .steps = {
           {.net = {{"U1", 40}, {"U3", 300}}, .current = "U3", .healthy = true},
           {.net = {{"U1", 40}, {"U2", 30}},
            .probes = All{"U1", "U2"},
            .current = "U2",
            .changed = true,
            .healthy = true,
            .reload = std::vector<Server>{U("U1"), U("U2")}},
       }});
}

TEST(PolicyTest, PinnedLocation) {
  // Round() gets an empty result map here and has to leave the current server empty without
  // reporting a change.
  run({.name = "no server in the pinned location",
       .servers = {U("U1", "DE"), T("T1", "US")},
       .pinnedLocation = "JP",
       .initial = "",
       .steps = {
           {.net = {{"U1", 10}, {"T1", 10}}, .probes = All{}, .current = ""},
           {.net = {{"U1", 10}, {"T1", 10}}, .full = true, .probes = All{}, .current = ""},
       }});
  // U1 would be the fastest with 5 ms but is never asked; U2 fails, so U3 is taken at once.
  run({.name = "only servers of the pinned location are probed and chosen",
       .servers = {U("U1", "DE"), U("U2", "US"), U("U3", "US")},
       .pinnedLocation = "US",
       .initial = "U2",
       .steps = {
           {.net = {{"U1", 5}, {"U3", 60}}, .probes = All{"U2", "U3"}, .current = "U3", .changed = true,
            .healthy = true},
       }});
}

TEST(PolicyTest, ReloadKeepsRunStateAndForgetsMissingCurrent) {
  // Round 3 is an ordinary round and probes only T1, which shows that the fallback itself also
  // survives a reload.
  run({.name = "reload",
       .servers = {U("U1"), U("U2"), T("T1")},
       .initial = "U1",
       .steps = {
           {.net = {{"T1", 50}}, .current = "U1"},
           // The failure count survives a reload: the second failing round falls back.
           {.net = {{"T1", 50}, {"T2", 20}},
            .current = "T2",
            .changed = true,
            .healthy = true,
            .fallback = true,
            .reload = std::vector<Server>{U("U2"), T("T1"), T("T2")}},
           // The server in use disappears: the next round picks again.
           {.net = {{"T1", 50}},
            .probes = All{"T1"},
            .current = "T1",
            .changed = true,
            .healthy = true,
            .fallback = true,
            .reload = std::vector<Server>{U("U2"), T("T1")}},
       }});
}

TEST(PolicyTest, InitialAndResultsBookkeeping) {
  Policy p;
  p.SetServers({T("T1"), U("U1"), U("U2")});
  EXPECT_EQ(p.Initial(), "U1");  // UDP first, even when a TCP server is listed first

  // Results of servers not probed in a round keep their older entry.
  p.Round({{"U1", Result{milliseconds(30)}}, {"T1", Result{milliseconds(70)}}});
  // Reports U2 alone, as a failure, so that the checks below can tell merging results from
  // replacing the whole map.
  p.Round({{"U2", Result{milliseconds(0)}}});
  // Stops the test here if an entry is missing, since the at() calls below would throw.
  ASSERT_EQ(p.Results().size(), 3u);
  EXPECT_EQ(p.Results().at("U1").Delay, milliseconds(30));
  EXPECT_EQ(p.Results().at("U2").Delay, milliseconds(0));
  EXPECT_EQ(p.Results().at("T1").Delay, milliseconds(70));
  // U2 failed but U1's older answer still makes it the healthy current server;
  // UDP health counts only this round, in which no UDP server answered.
  EXPECT_EQ(p.Current(), "U1");
  EXPECT_TRUE(p.Healthy());

  // Health belongs to the server in use: a reload that drops it, or a new
  // initial choice, leaves nothing known healthy until the next round.
  p.SetServers({T("T1"), U("U2")});
  // Checked before any further round: SetServers() itself drops a current server that the new list
  // lacks.
  EXPECT_EQ(p.Current(), "");
  EXPECT_FALSE(p.Healthy());
  p.SetServers({U("U1")});
  // Makes U1 known healthy first; otherwise the check after Initial() could not tell keeping the
  // flag from never having set it.
  p.Round({{"U1", Result{milliseconds(30)}}});
  ASSERT_TRUE(p.Healthy());
  p.Pinned = "U1";
  p.Initial();  // same server: still healthy
  EXPECT_TRUE(p.Healthy());

  // A round with no current server at all and nothing answering falls back to Initial.
  Policy q;
  q.SetServers({U("U1"), T("T1")});
  auto [cur, changed] = q.Round({});
  EXPECT_EQ(cur, "U1");
  // Going from no server to the initial choice counts as a change, even though nothing answered.
  EXPECT_TRUE(changed);
  EXPECT_FALSE(q.Healthy());
}

TEST(PolicyTest, OddInputDoesNotConfuseIt) {
  Policy p;
  // Unknown families, empty and duplicate IDs, results for unknown servers, negative delays.
  p.SetServers({{"", kFamilyUDP, "DE"}, {"X", "sctp", "DE"}, U("U1"), U("U1"), T("T1")});
  // A server without an ID cannot be told apart from "none": it is never probed or chosen.
  EXPECT_EQ(p.Initial(), "U1");
  // A family that is neither UDP nor TCP is still probed, and a duplicate ID is listed as often as
  // it occurs.
  EXPECT_EQ(ids(p.ProbeTargets(true)), (std::vector<std::string>{"X", "U1", "U1", "T1"}));
  // None of the positive delays may win: the empty and unknown IDs are no candidates, X does not
  // displace U1, and T1 is held back because this is only the first failing UDP round.
  auto [cur, changed] = p.Round({{"", Result{milliseconds(5)}},
                                 {"U1", Result{milliseconds(-5)}},
                                 {"ghost", Result{milliseconds(1)}},
                                 {"X", Result{milliseconds(1)}},
                                 {"T1", Result{milliseconds(9)}}});
  EXPECT_EQ(cur, "U1");
  EXPECT_FALSE(changed);
  EXPECT_FALSE(p.Healthy());
  EXPECT_FALSE(p.Fallback());

  Policy q;
  q.SetServers({U("U1"), U("U1"), T("T1")});
  q.Initial();
  q.Round({{"U1", Result{milliseconds(-5)}}});
  // The second failing UDP round, after -5 ms in the first. T1 has no result in either, so the
  // fallback rests on the failure count and on a TCP server being in the list, not on its having
  // answered.
  q.Round({{"U1", Result{std::chrono::nanoseconds::min()}}});
  EXPECT_TRUE(q.Fallback());  // negative delays are failures
  // The largest delay is still an answer, so U1 ends the fallback. The two extremes also test the
  // arithmetic: max() - min() does not fit in the signed count, so failures must be sorted out
  // before delays are subtracted.
  q.Round({{"U1", Result{std::chrono::nanoseconds::max()}}, {"T1", Result{std::chrono::nanoseconds::min()}}});
  EXPECT_EQ(q.Current(), "U1");
  EXPECT_TRUE(q.Healthy());
  EXPECT_FALSE(q.Fallback());
}

}  // namespace
}  // namespace velkin::selector
