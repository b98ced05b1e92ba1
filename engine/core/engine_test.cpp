/*
 * Checks the engine without opening a tunnel, and the path of the proxy core's messages into the
 * log buffer. The engine tests compare whole Status values after calls that are refused or have
 * nothing to act on. The log tests feed the handler directly or go through the proxy core's own
 * logging functions, then read the lines back. The installed buffer is shared by the whole
 * process, so a test that depends on it first installs null or creates its own engine.
 */
#include "engine/core/engine.h"

#include <gtest/gtest.h>

#include "engine/core/corelog.h"
#include "engine/core/start_error.h"
#include "proxy/log.h"

namespace velkin::core {
namespace {

TEST(Engine, NewEngineIsDisconnectedAndIdle) {
  auto e = Engine::New();
  Status s = e->Status();
  EXPECT_EQ(s.State, kStateDisconnected);
  Status want;
  want.State = kStateDisconnected;
  EXPECT_EQ(s, want);  // no error, server, ports, rates, rows; not testing
  EXPECT_FALSE(e->Running());
  ASSERT_NE(e->Log(), nullptr);
  EXPECT_TRUE(e->Log()->Lines(0).empty());
}

TEST(Engine, StartRefusesProfilesWithoutServersAndOpensNothing) {
  struct Case {
    const char* name;
    sub::Profile profile;
    const char* code;
    const char* detail;
    const char* error;
  } cases[] = {
      {"no servers", {}, "no_servers", "", "no_servers: no servers"},
      {"paused",
       {.Placeholder = true, .PlaceholderMessages = {"Paused", "Resumes 1 May"}, .PlaceholderKind = "paused",
        .ResumesOn = "1 May"},
       "paused", "1 May", "paused: subscription has only placeholder entries: Paused; Resumes 1 May"},
      {"expired",
       {.Placeholder = true, .PlaceholderMessages = {"Expired"}, .PlaceholderKind = "expired"},
       "expired", "expired", "expired: subscription has only placeholder entries: Expired"},
      {"disabled", {.Placeholder = true, .PlaceholderKind = "disabled"}, "expired", "disabled",
       "expired: subscription has only placeholder entries: "},
  };
  // A fresh engine for each case, so a status left by the previous one cannot satisfy the checks.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = Engine::New();
    Config cfg;
    cfg.Net.LocalPort = 1;  // a port no test could bind: a start that got as far would fail differently
    base::Err err = e->Start(std::make_shared<sub::Profile>(c.profile), cfg);
    ASSERT_NE(err, nullptr);
    // The text is the code, a colon and the inner message. The "disabled" case has no placeholder
    // messages to join, so its text ends right after the second colon and space.
    EXPECT_EQ(base::Text(err), c.error);
    ASSERT_NE(base::As<StartError>(err), nullptr);
    EXPECT_EQ(base::As<StartError>(err)->Code(), c.code);
    Status s = e->Status();
    EXPECT_EQ(s.State, kStateDisconnected);
    EXPECT_EQ(s.Error, c.code);
    EXPECT_EQ(s.ErrorText, c.detail);
    EXPECT_FALSE(e->Running());
  }
}

TEST(Engine, OperationsWithoutATunnelChangeNothing) {
  auto e = Engine::New();
  EXPECT_EQ(e->Stop(), nullptr);
  auto profile = std::make_shared<sub::Profile>();
  profile->Servers.push_back({.ID = "hy2-0000000001", .Protocol = "hysteria2"});
  EXPECT_EQ(e->Reload(profile), nullptr);  // only kept
  e->Select("hy2-0000000001", "Berlin");
  e->TestNow();
  Status want;
  want.State = kStateDisconnected;
  EXPECT_EQ(e->Status(), want);
  // Stop returns before it logs "engine stopped" when no instance exists, and a reload without a
  // tunnel logs nothing either.
  EXPECT_TRUE(e->Log()->Lines(0).empty());
}

TEST(CoreLog, MessagesBeforeAnyEngineAreDroppedThenGoToTheLastEngine) {
  // Engines of earlier tests may have left their buffer installed; null puts the process back to
  // having none.
  installCoreLog(nullptr);  // as in a process where no engine exists yet
  bufHandler{}.Handle({true, CoreLogSeverity::Error, "early"});

  auto first = Engine::New();
  auto second = Engine::New();
  bufHandler h;
  h.Handle({true, CoreLogSeverity::Error, "  failed to dial 123e4567-e89b-12d3-a456-426614174000 \n"});
  h.Handle({true, CoreLogSeverity::Warning, "w"});
  h.Handle({true, CoreLogSeverity::Debug, "d"});
  h.Handle({true, CoreLogSeverity::Info, "i"});
  h.Handle({true, CoreLogSeverity::Unknown, "u"});
  // The severity is ignored when General is false, so this Error is expected as "info", the last
  // of the six levels below.
  h.Handle({false, CoreLogSeverity::Error, "access record"});

  EXPECT_TRUE(first->Log()->Lines(0).empty());
  auto lines = second->Log()->Lines(0);
  // Six lines for six calls after the engines were made: "early" was dropped, not held back for
  // the first buffer to arrive.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0].Msg, "failed to dial [uuid]");
  const char* levels[] = {"error", "warning", "debug", "info", "info", "info"};
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].Level, levels[i]) << i;
    EXPECT_EQ(lines[i].Src, kCoreLogSource);
  }
  std::string word = kCoreLogSource;
  EXPECT_FALSE(word.empty());
  // The source word has to differ from these other words, or the proxy core's lines could not be
  // told apart by source.
  for (const char* taken : {"engine", "hysteria", "update"}) EXPECT_NE(word, taken);
}

// The hook and the local variable each share ownership of the buffer, so a message that comes
// after the engine is gone still has a place to go. The count of one also shows that destroying an
// idle engine logs nothing.
TEST(CoreLog, InstalledBufferOutlivesItsEngine) {
  std::shared_ptr<logbuf::Buffer> log;
  {
    auto e = Engine::New();
    log = e->Log();
  }
  bufHandler{}.Handle({true, CoreLogSeverity::Info, "after the engine"});
  ASSERT_EQ(log->Lines(0).size(), 1u);
}

// Unlike the tests above, this one enters through the proxy core's logging functions, so it also
// covers the registered sink and its mapping of levels.
TEST(CoreLog, TheProxyCoresOwnLogReachesTheNewestEngine) {
  auto e = Engine::New();
  proxy::EmitLog(proxy::LogLevel::Warning, "  outbound hy2-0123456789 failed: /s/0123456789abcdefXYZ \n");
  proxy::EmitLog(proxy::LogLevel::Debug, "d");
  proxy::Logger({proxy::LogLevel::Info, true}).access("from 127.0.0.1:5000 accepted example.test:443");
  auto lines = e->Log()->Lines(0);
  ASSERT_EQ(lines.size(), 3u);
  // The expected line borrows its time from the actual one, because the time of logging cannot be
  // known beforehand; every other field is compared.
  EXPECT_EQ(lines[0], (logbuf::Line{lines[0].Time, "warning", kCoreLogSource,
                                    "outbound hy2-0123456789 failed: /s/[token]"}));
  EXPECT_EQ(lines[1].Level, "debug");
  EXPECT_EQ(lines[2].Level, "info");
  EXPECT_EQ(lines[2].Src, kCoreLogSource);

  installCoreLog(nullptr);
  proxy::EmitLog(proxy::LogLevel::Error, "dropped");
  // The sink is still registered after the null install, but it finds no buffer, so the count
  // stays at three.
  EXPECT_EQ(e->Log()->Lines(0).size(), 3u);
}

}  // namespace
}  // namespace velkin::core
