/*
 * Checks the log buffer's ring, cursors, secrets and thread use, and the Redact function behind
 * its messages. Most ring tests fill a fresh buffer with numbered messages, so a line's text
 * equals its sequence number and gaps or wrong order show up directly. Redact is held to fixed
 * cases and to a slow reference built on regular expressions, which random texts compare it with.
 */
#include "engine/logbuf/buffer.h"

#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.h"

namespace velkin::logbuf {
namespace {

// Keeps the message texts alone, so that comparisons do not depend on the clock.
std::vector<std::string> msgs(const std::vector<Line>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.Msg);
  return out;
}

// Both ends are included. Starting at 1 on a new buffer, and going on without gaps, is what keeps
// text and sequence number equal.
void addNumbered(Buffer& b, int from, int to) {
  for (int i = from; i <= to; ++i) b.Add(kInfo, kSrcEngine, std::to_string(i));
}

TEST(Buffer, EmptyBuffer) {
  Buffer b;
  EXPECT_TRUE(b.Lines(0).empty());
  EXPECT_TRUE(b.Lines(5).empty());
  auto [lines, next] = b.Since(0);
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(next, 0u);
}

TEST(Buffer, LinesNewestN) {
  Buffer b;
  addNumbered(b, 1, 10);
  EXPECT_EQ(msgs(b.Lines(3)), (std::vector<std::string>{"8", "9", "10"}));
  // Zero and negative counts mean all lines, and a count above what is held is cut down to it.
  EXPECT_EQ(b.Lines(0).size(), 10u);
  EXPECT_EQ(b.Lines(-1).size(), 10u);
  EXPECT_EQ(b.Lines(10).size(), 10u);
  EXPECT_EQ(b.Lines(11).size(), 10u);
  EXPECT_EQ(b.Lines(0).front().Msg, "1");
}

TEST(Buffer, RingWrapsAtAThousand) {
  Buffer b;
  addNumbered(b, 1, 1001);
  auto all = b.Lines(0);
  ASSERT_EQ(all.size(), 1000u);
  // The 1001st add overwrites only "1", while Seq goes on counting every add, including lines that
  // are gone.
  EXPECT_EQ(all.front().Msg, "2");
  EXPECT_EQ(all.back().Msg, "1001");
  EXPECT_EQ(b.Seq(), 1001u);
  EXPECT_EQ(msgs(b.Lines(2)), (std::vector<std::string>{"1000", "1001"}));
  addNumbered(b, 1002, 2500);  // wraps again; order stays oldest first
  all = b.Lines(0);
  EXPECT_EQ(all.front().Msg, "1501");
  EXPECT_EQ(all.back().Msg, "2500");
}

TEST(Buffer, SinceCursor) {
  Buffer b;
  addNumbered(b, 1, 5);
  auto [first, cur] = b.Since(0);
  EXPECT_EQ(msgs(first), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  EXPECT_EQ(cur, 5u);
  addNumbered(b, 6, 7);
  // The cursor is the sequence number of the last line seen: after 7 adds, Since(5) gives 6 and 7
  // and returns 7 for the next call.
  auto [more, cur2] = b.Since(cur);
  EXPECT_EQ(msgs(more), (std::vector<std::string>{"6", "7"}));
  EXPECT_EQ(cur2, 7u);

  // A cursor from before a restart (larger than seq) gives nothing until seq passes it.
  auto [none, cur3] = b.Since(100);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(cur3, 7u);
  auto [same, cur4] = b.Since(7);
  EXPECT_TRUE(same.empty());
  EXPECT_EQ(cur4, 7u);
}

TEST(Buffer, SinceGivesAtMostTheNewestThousand) {
  Buffer b;
  addNumbered(b, 1, 1500);
  auto [lines, cur] = b.Since(10);
  ASSERT_EQ(lines.size(), 1000u);
  EXPECT_EQ(lines.front().Msg, "501");
  EXPECT_EQ(cur, 1500u);
  auto [tail, cur2] = b.Since(1497);
  EXPECT_EQ(msgs(tail), (std::vector<std::string>{"1498", "1499", "1500"}));
  EXPECT_EQ(cur2, 1500u);
}

TEST(Buffer, AddTrimsStampsAndKeepsLevelAndSource) {
  Buffer b;
  int64_t before = base::NowMs();
  b.Add(kWarning, "hysteria", "  \t hello world \n");
  // A message of nothing but white space is still stored, as a line with empty text.
  b.Add(kError, kSrcEngine, " \n\t ");
  b.Addf(kInfo, kSrcUpdate, "got %d of %q: %v", 3, "x", base::New("boom"));
  auto lines = b.Lines(0);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].Msg, "hello world");
  EXPECT_EQ(lines[0].Level, "warning");
  EXPECT_EQ(lines[0].Src, "hysteria");
  // The stamp is checked against clock readings taken before and after, since its exact value
  // cannot be known.
  EXPECT_GE(lines[0].Time, before);
  EXPECT_LE(lines[0].Time, base::NowMs());
  EXPECT_EQ(lines[1].Msg, "");
  EXPECT_EQ(lines[2].Msg, "got 3 of \"x\": boom");
}

TEST(Line, JsonFormHasAllFourKeys) {
  Line l{1767225600000, "info", "engine", ""};
  EXPECT_EQ(base::Dump(toJson(l)), R"({"t":1767225600000,"level":"info","src":"engine","msg":""})");
  Line back;
  // A null error means that decoding succeeded.
  ASSERT_EQ(decodeJson(toJson(l), back), nullptr);
  EXPECT_EQ(back, l);
  EXPECT_EQ(base::Dump(toJson(std::vector<Line>{})), "[]");
}

TEST(Redact, Patterns) {
  // The lengths sit on the limits of the token pattern: 16 is the shortest match, 64 the longest,
  // and tok70 runs 6 characters over, which stay in the output.
  const std::string tok16(16, 'a'), tok64(64, 'B'), tok70 = std::string(64, 'c') + "DEF123";
  struct Case {
    std::string in, want;
  };
  // In "/s//s/" the first prefix is followed by a slash, so the search has to start again at the
  // second one. A UUID that lacks one digit or one hyphen is left as it is.
  const Case cases[] = {
      {"https://velkin.app/s/" + tok16 + "?x=1", "https://velkin.app/s/[token]?x=1"},
      {"/s/" + std::string(15, 'a'), "/s/" + std::string(15, 'a')},
      {"/s/" + tok64, "/s/[token]"},
      {"/s/" + tok70, "/s/[token]DEF123"},
      {"/s//s/" + tok16, "/s//s/[token]"},
      {"/S/" + tok16, "/S/" + tok16},
      {"/s/" + tok16 + "-x", "/s/[token]-x"},
      {"id 123e4567-E89B-12d3-a456-426614174000 ok", "id [uuid] ok"},
      {"ff123e4567-e89b-12d3-a456-426614174000ff", "ff[uuid]ff"},  // not anchored
      {"123e4567-e89b-12d3-a456-42661417400", "123e4567-e89b-12d3-a456-42661417400"},
      {"123e4567e89b-12d3-a456-426614174000", "123e4567e89b-12d3-a456-426614174000"},
      {"", ""},
      {"plain text", "plain text"},
  };
  for (const auto& c : cases) EXPECT_EQ(Redact(c.in, {}), c.want) << c.in;
}

// The same redaction written the plain way: one replacement per secret in turn,
// then the two patterns as regular expressions.
std::string referenceRedact(std::string s, const std::vector<std::string>& secrets) {
  // Each secret is searched in the output of the one before, so the order of the list matters.
  // Secrets must not be empty: find would match without moving forward and the inner loop would
  // not end.
  for (const auto& secret : secrets) {
    std::string out;
    size_t from = 0;
    for (size_t pos; (pos = s.find(secret, from)) != std::string::npos; from = pos + secret.size()) {
      out += s.substr(from, pos - from) + "[redacted]";
    }
    s = out + s.substr(from);
  }
  static const std::regex token("/s/[0-9A-Za-z]{16,64}");
  static const std::regex uuid("[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}");
  // Tokens go before UUIDs, and the order shows: in
  // "/s/aaaaaaaa123e4567-e89b-12d3-a456-426614174000" the token takes the first 16 characters, and
  // what remains is no longer a UUID.
  s = std::regex_replace(s, token, "/s/[token]");
  return std::regex_replace(s, uuid, "[uuid]");
}

TEST(Redact, AgreesWithThePlainWayOnRandomTexts) {
  // Fragments of both patterns and of the "[redacted]" marker, so that joined pieces often come
  // close to a match or complete one. Listing "/s/" and "-" twice makes them more frequent.
  const std::vector<std::string> pieces = {"/s/", "/s/", "a", "0f", "Z9", "-", "-", "abcd", "1234", "[redacted]",
                                           "d]", "x", " ", "/", "s", "e89b", "123e4567", "426614174000", "123e4567-e89b-12d3-a456-",
                                           "-12d3", "-a456-", "0123456789AB"};
  // The fixed seed gives the same texts on every run, so a failure can be repeated. The shift
  // drops the low bits, which repeat quickly in a generator that wraps at a power of two.
  uint32_t seed = 7;
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  int tokens = 0, uuids = 0;
  for (int n = 0; n < 3000; ++n) {
    std::string text;
    for (int k = 0, len = 1 + static_cast<int>(next() % 40); k < len; ++k) text += pieces[next() % pieces.size()];
    std::vector<std::string> secrets;
    for (int k = 0, count = static_cast<int>(next() % 4); k < count; ++k) {
      size_t at = next() % text.size();
      // The text has at least one piece, so the modulo is valid and the start lies inside it. Near
      // the end substr may return fewer than 4 bytes, and such a piece is not used.
      std::string piece = text.substr(at, 4 + next() % 8);
      if (piece.size() >= 4) secrets.push_back(piece);
    }
    // This secret can match across the end of a marker written for an earlier secret, when " x"
    // follows it.
    if (next() % 3 == 0) secrets.push_back("d] x");
    std::string got = Redact(text, secrets);
    ASSERT_EQ(got, referenceRedact(text, secrets)) << text;
    // Counts texts with at least one match, not single matches. No piece contains "[token]" or
    // "[uuid]", so these can come only from a replacement.
    tokens += got.find("/s/[token]") != std::string::npos;
    uuids += got.find("[uuid]") != std::string::npos;
  }
  // The generator does reach both patterns.
  EXPECT_GT(tokens, 50);
  EXPECT_GT(uuids, 5);
}

TEST(Redact, SecretsComeFirstAndInOrder) {
  const std::string uuid = "123e4567-e89b-12d3-a456-426614174000";
  EXPECT_EQ(Redact("vless://" + uuid + "@host", {"vless://" + uuid}), "[redacted]@host");
  // "pass" is replaced inside "password" first, so the longer secret finds nothing to match.
  EXPECT_EQ(Redact("pass password", {"pass", "password"}), "[redacted] [redacted]word");
  EXPECT_EQ(Redact("aaaa", {"aa"}), "[redacted][redacted]");
  EXPECT_EQ(Redact("Secret secret", {"secret"}), "Secret [redacted]");
  // A later secret also sees what earlier replacements wrote.
  EXPECT_EQ(Redact("abcd x", {"abcd", "d] x"}), "[redacte[redacted]");
  EXPECT_EQ(Redact("ab", {"abc"}), "ab");
}

TEST(Buffer, SecretsShorterThanFourBytesAreDroppedAndCallsReplace) {
  Buffer b;
  b.SetSecrets({"abc", "abcd", ""});
  // "abc" has 3 bytes and is dropped, while "abcd" has 4 and is kept; it also matches inside
  // "abcde" and leaves the "e".
  b.Add(kInfo, kSrcEngine, "abc abcd abcde");
  EXPECT_EQ(b.Lines(1)[0].Msg, "abc [redacted] [redacted]e");

  // A tunnel's start replaces its own secrets, never the standing ones: a link of
  // another provider, whose token the token pattern does not catch, stays hidden.
  const std::string link = "https://sub.example.net/api?token=0123456789abcdefXYZ";
  b.SetStandingSecrets({link});
  b.SetSecrets({"hy2-password"});
  b.Add(kInfo, kSrcEngine, "fetch " + link + " with hy2-password");
  EXPECT_EQ(b.Lines(1)[0].Msg, "fetch [redacted] with [redacted]");
  b.SetSecrets({"other-password"});
  // The second SetSecrets call discarded "hy2-password", and the first one "abcd", so both show
  // again; the standing link is still hidden.
  EXPECT_EQ(b.Redact(link + " hy2-password other-password abcd"), "[redacted] hy2-password [redacted] abcd");
  b.SetStandingSecrets({});
  EXPECT_EQ(b.Redact(link), link);
}

TEST(Buffer, ConcurrentAddersLoseNothing) {
  Buffer b;
  b.SetSecrets({"secret-value"});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop changes it while threads run. The
    // buffer is captured by reference and outlives them, as they are joined below.
    threads.emplace_back([&b, t] {
      for (int i = 0; i < 300; ++i) {
        b.Addf(kInfo, kSrcEngine, "t%d i%d secret-value", t, i);
        if (i % 50 == 0) {
          (void)b.Lines(10);
          (void)b.Since(static_cast<uint64_t>(i));
          // Setting the same list again must not leave a moment in which an add sees no secrets;
          // the check on the messages at the end would show it.
          b.SetSecrets({"secret-value"});
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // 8 threads with 300 adds each make 2400, so a lost update of the counter would give less.
  EXPECT_EQ(b.Seq(), 2400u);
  auto lines = b.Lines(0);
  ASSERT_EQ(lines.size(), 1000u);
  for (const auto& l : lines) EXPECT_EQ(l.Msg.find("secret-value"), std::string::npos) << l.Msg;
}

}  // namespace
}  // namespace velkin::logbuf
