/*
 * Checks ParseBody from the outside: text goes in, and the returned profile or error is compared
 * with literal expectations. Tables cover the forms a body can take, its errors, placeholder
 * detection and the server limit, while fixture files supply larger bodies whose server and
 * metadata fields are examined one by one. Server lists are often compared as one-line summaries,
 * so a wrong host, port, name or order shows up in a single diff. The Base64 helpers can be
 * chained to build URL-safe, unpadded and line-wrapped inputs. Fixture paths are relative, so the
 * tests must run from the directory that contains engine/sub/testdata.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/encoding.h"
#include "engine/sub/parse.h"

namespace velkin::sub {
namespace {

// Uses EXPECT because the fatal ASSERT macros need a function returning void. A file that can't be
// opened therefore records a failure and yields an empty string, which ParseBody then rejects as
// empty.
std::string readFixture(const std::string& name) {
  std::ifstream in("engine/sub/testdata/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One line per server: what a reader of the list sees and what keys it.
std::vector<std::string> summary(const Profile& p) {
  std::vector<std::string> out;
  for (const Server& s : p.Servers) {
    // Gives, for example, "vless b.example 8443 [B] [B]". The brackets keep an empty name, or
    // blanks at its ends, visible in a failed comparison. IPv6 hosts appear without brackets of
    // their own.
    out.push_back(s.Protocol + " " + s.Host + " " + std::to_string(s.Port) + " [" + s.Name + "] [" + s.Location + "]");
  }
  return out;
}

using Lines = std::vector<std::string>;

// One row of the main table. When `err` is set, the test stops at the error text, so `servers` and
// `unsupported` matter only for rows that expect a profile.
struct BodyCase {
  const char* what;
  std::string body;
  Headers headers;
  const char* err;  // nullptr: a profile
  Lines servers;
  Lines unsupported;
};

// Standard alphabet, padded, no line breaks. Whole groups of three bytes become four characters; a
// remainder of one or two bytes is padded, so "A" gives "QQ==" and "AB" gives "QUI=".
std::string b64(const std::string& plain) {
  static const char* kAlpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < plain.size(); i += 3) {
    // The uint8_t casts matter where char is signed: a byte such as 0xFF, used in the invalid
    // UTF-8 row, would otherwise sign-extend and spoil the other bits of the group.
    const uint32_t v = (uint8_t(plain[i]) << 16) | (uint8_t(plain[i + 1]) << 8) | uint8_t(plain[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += kAlpha[(v >> k) & 63];
  }
  // One byte left: its 8 bits fill one character and the top 2 bits of the next, the rest being
  // zeros.
  if (i + 1 == plain.size()) {
    const uint32_t v = uint8_t(plain[i]) << 16;
    out += kAlpha[(v >> 18) & 63];
    out += kAlpha[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == plain.size()) {
    // Two bytes left: 16 bits need three characters, the last one carrying 4 data bits and 2
    // zeros.
    const uint32_t v = (uint8_t(plain[i]) << 16) | (uint8_t(plain[i + 1]) << 8);
    out += kAlpha[(v >> 18) & 63];
    out += kAlpha[(v >> 12) & 63];
    out += kAlpha[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Swaps only the two characters that differ between the alphabets; padding stays, so chain with
// unpadded to drop it.
std::string urlSafe(std::string s) {
  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return s;
}

std::string unpadded(std::string s) {
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// The last piece gets a CRLF too, even when shorter than `width`, so a decoder has to accept line
// breaks both inside the text and at its end.
std::string wrapped(const std::string& s, size_t width) {
  std::string out;
  for (size_t i = 0; i < s.size(); i += width) out += s.substr(i, width) + "\r\n";
  return out;
}

TEST(ParseBody, Table) {
  // "<~?>?~>>" makes "/" and "+" appear in the standard encoding, so each alphabet
  // really is exercised.
  const std::string list = "hy2://pw@a.example:443#A<~?>?~>>\nvless://id@b.example:8443#B";
  // The "hy2" scheme is reported as "hysteria2". With no separator in the link's name, the
  // location equals the name.
  const Lines listServers = {"hysteria2 a.example 443 [A<~?>?~>>] [A<~?>?~>>]", "vless b.example 8443 [B] [B]"};
  // The link up to '#' takes 19 bytes, so with 600 letters and a newline "<head>" starts at offset
  // 620, beyond the 512 bytes searched for HTML. It then counts as a line that doesn't parse and
  // is dropped.
  const std::string head600 = "hy2://pw@h.example#" + std::string(600, 'x') + "\n<head>\n";
  // Rows without links end in "no_servers" whether or not their text decodes as Base64. In the
  // mixed row, "SS" is reported in lower case, and of the two vless lines only one is counted as
  // unsupported; the other is dropped without trace, like port 0 and the bad escape "%zz".
  const BodyCase cases[] = {
      {"only a byte-order mark and blanks", "\xEF\xBB\xBF  \r\n\t ", {}, "empty", {}, {}},
      {"upper-case doctype", "  <!DOCTYPE HTML><html><body>Login</body></html>", {}, "html", {}, {}},
      {"html tag", "<HTML lang=en>", {}, "html", {}, {}},
      {"head within 512 bytes", "hy2://pw@h.example\n<head>", {}, "html", {}, {}},
      {"head after 512 bytes", head600, {}, nullptr, {"hysteria2 h.example 443 [" + std::string(600, 'x') + "] [" + std::string(600, 'x') + "]"}, {}},
      {"plain list with a BOM", "\xEF\xBB\xBF" + list, {}, nullptr, listServers, {}},
      {"standard Base64", b64(list), {}, nullptr, listServers, {}},
      {"standard Base64 unpadded, wrapped", wrapped(unpadded(b64(list)), 76), {}, nullptr, listServers, {}},
      {"URL-safe Base64", urlSafe(b64(list)), {}, nullptr, listServers, {}},
      {"URL-safe Base64 unpadded, wrapped", wrapped(unpadded(urlSafe(b64(list))), 20), {}, nullptr, listServers, {}},
      {"Base64 of invalid UTF-8", b64("hy2://pw@h.example#\xFF\xFE"), {}, "no_servers", {}, {}},
      {"not Base64, no links", "just some words", {}, "no_servers", {}, {}},
      {"Base64 of text without links", b64("hello world"), {}, "no_servers", {}, {}},
      {"only comments", "# profile-title: X\n// announce: y", {}, "no_servers", {}, {}},
      {"unsupported schemes counted, bad lines dropped",
       "SS://abc@h:1#s\nvmess://eyJ2IjoiMiJ9\nvless://id@h:443?type=ws\nvless://id@h:443?security=reality\n"
       "hy2://pw@h:0\nnot a link\ntrojan://%zz@h:1\nhy2://pw@ok.example:8443",
       {}, nullptr, {"hysteria2 ok.example 8443 [ok.example:8443] [ok.example:8443]"}, {"ss", "vmess", "vless"}},
      {"only unsupported", "ss://abc@h:1", {}, "no_servers", {}, {}},
      {"CRLF lines and indentation", "  hy2://pw@a.example:1#A \r\n\r\n\t vless://id@b.example:2#B\r\n", {}, nullptr,
       {"hysteria2 a.example 1 [A] [A]", "vless b.example 2 [B] [B]"}, {}},
      {"duplicates kept", "hy2://pw@d.example#D\nhy2://pw@d.example#D", {}, nullptr,
       {"hysteria2 d.example 443 [D] [D]", "hysteria2 d.example 443 [D] [D]"}, {}},
      {"'proxies:' inside a line is not YAML",
       "hy2://pw@p.example#has proxies: in it\nx\n", {}, nullptr,
       {"hysteria2 p.example 443 [has proxies: in it] [has proxies: in it]"}, {}},
      {"a line starting with 'proxies:' makes it YAML",
       "# a comment\nmode: rule\nproxies:\n  - {type: hy2, server: y.example, port: 1, name: Y}\n", {}, nullptr,
       {"hysteria2 y.example 1 [Y] [Y]"}, {}},
      {"YAML that does not parse", "proxies:\n  - [unclosed\n", {}, "no_servers", {}, {}},
      {"YAML with a scalar proxies", "proxies: 5\n", {}, "no_servers", {}, {}},
      {"YAML with a non-mapping entry", "proxies:\n  - just text\n", {}, "no_servers", {}, {}},
  };
  for (const BodyCase& c : cases) {
    // A failed ASSERT leaves the whole test function, so later rows don't run; the trace tells
    // which row stopped it.
    SCOPED_TRACE(c.what);
    auto p = ParseBody(c.body, c.headers);
    if (c.err != nullptr) {
      ASSERT_FALSE(p.ok());
      EXPECT_EQ(base::Text(p.error()), c.err);
      // A failed result holds no profile, so the checks below must not be reached.
      continue;
    }
    ASSERT_TRUE(p.ok()) << base::Text(p.error());
    EXPECT_EQ(summary(*p), c.servers);
    EXPECT_EQ(p->Unsupported, c.unsupported);
    // No row here consists solely of loopback servers, so an ordinary list must not be flagged.
    EXPECT_FALSE(p->Placeholder);
  }
}

// The table compares error texts; callers that branch with base::Is need the sentinel errors
// themselves to come through, which is checked here.
TEST(ParseBody, SentinelsCompareByIdentity) {
  EXPECT_TRUE(base::Is(ParseBody("", {}).error(), ErrEmpty));
  EXPECT_TRUE(base::Is(ParseBody("<html>", {}).error(), ErrHTML));
  EXPECT_TRUE(base::Is(ParseBody("nothing", {}).error(), ErrNoServers));
}

TEST(ParseBody, YAMLOnlyWithinTheFirst200Lines) {
  // On line 200 "proxies:" starts the last piece looked at, so the body is
  // YAML; on line 201 the body stays a link list and the YAML lines are just
  // candidates that do not parse.
  for (int filler : {199, 200}) {
    std::string body;
    // These lines start with '#' and have no colon, so scanLines takes them neither as metadata
    // nor as links; they only push the YAML down.
    for (int i = 0; i < filler; ++i) body += "# filler\n";
    body += "proxies:\n  - {type: hy2, server: y.example, port: 1, name: Y}\n";
    // Without one real link the second body would have no servers and fail with ErrNoServers,
    // which would not show that it was read as a list.
    if (filler == 200) body += "hy2://pw@list.example:2#L\n";
    auto p = ParseBody(body, {});
    ASSERT_TRUE(p.ok()) << filler << ": " << base::Text(p.error());
    EXPECT_EQ(summary(*p), Lines{filler == 199 ? "hysteria2 y.example 1 [Y] [Y]" : "hysteria2 list.example 2 [L] [L]"});
  }
}

TEST(ParseBody, MetadataHeadersBeatComments) {
  // The third line mixes "//" and "#", uses capitals and puts a blank before the colon, so reading
  // 6 from it needs the marker skipping, trimming and lower-casing in scanLines.
  const std::string body =
      "# profile-title: From Comment\n#profile-title: Second Comment\n//# Profile-Update-Interval :6\n"
      "hy2://pw@h.example";
  // The mixed-case header name must be lower-cased before it can block the "profile-title"
  // comments.
  auto p = ParseBody(body, {{"Profile-Title", "From Header"}});
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->Meta.Title, "From Header");
  EXPECT_EQ(p->Meta.UpdateIntervalHours, 6);
  // With no header, the first of the two title comments wins.
  auto q = ParseBody(body, {});
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q->Meta.Title, "From Comment");
  // Precedence is settled by the key being present, before the value is decoded, so a bad header
  // value doesn't let the comment back in.
  auto r = ParseBody(body, {{"profile-title", "base64:%%%"}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Meta.Title, "");  // the header still wins, and decodes to nothing
}

TEST(ParseBody, PlaceholderTable) {
  struct Case {
    const char* what;
    std::string body;
    bool placeholder;
    const char* kind;
    const char* resumesOn;
    Lines messages;
    size_t servers;
  };
  const Case cases[] = {
      {"expired", "vless://id@127.0.0.1:1#Subscription%20expired\nhy2://x@localhost:2#Renew%20now", true, "expired", "",
       {"Subscription expired", "Renew now"}, 0},
      {"paused with a date", "hy2://x@127.0.0.1:1#Resumes%202025-07-01%3A%20fair%20use%20limit", true, "paused",
       "2025-07-01", {"Resumes 2025-07-01: fair use limit"}, 0},
      {"disabled", "hy2://x@127.0.0.2:1#Account%20DISABLED", true, "disabled", "", {"Account DISABLED"}, 0},
      {"invalid", "hy2://x@[::1]:1#Token%20not%20valid", true, "invalid", "", {"Token not valid"}, 0},
      {"disabled is not replaced by invalid", "hy2://x@127.0.0.1:1#disabled\nhy2://x@127.0.0.1:1#invalid", true,
       "disabled", "", {"disabled", "invalid"}, 0},
      {"paused replaces disabled", "hy2://x@127.0.0.1:1#disabled\nhy2://x@127.0.0.1:1#Fair-Use%20reached", true,
       "paused", "", {"disabled", "Fair-Use reached"}, 0},
      {"the last Resumes wins", "hy2://x@127.0.0.1:1#Resumes%20Monday\nhy2://x@127.0.0.1:1#Resumes%20%20June%201%20",
       true, "paused", "June 1", {"Resumes Monday", "Resumes  June 1 "}, 0},
      {"resumes needs the capital R", "hy2://x@127.0.0.1:1#resumes%20soon", true, "expired", "", {"resumes soon"}, 0},
      {"a mapped IPv4 loopback", "hy2://x@[::ffff:127.0.0.1]:1#gone", true, "expired", "", {"gone"}, 0},
      {"one real server makes it ordinary", "hy2://x@127.0.0.1:1#Subscription%20expired\nhy2://x@real.example:1#Real",
       false, "", "", {}, 2},
      {"0.0.0.0 is not loopback", "hy2://x@0.0.0.0:1#expired", false, "", "", {}, 1},
      {"127.1 is not an address literal", "hy2://x@127.1:1#expired", false, "", "", {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = ParseBody(c.body, {});
    // Placeholder rows must succeed although their server list is empty; only the flag keeps
    // ParseBody from returning ErrNoServers.
    ASSERT_TRUE(p.ok()) << base::Text(p.error());
    EXPECT_EQ(p->Placeholder, c.placeholder);
    EXPECT_EQ(p->PlaceholderKind, c.kind);
    EXPECT_EQ(p->ResumesOn, c.resumesOn);
    EXPECT_EQ(p->PlaceholderMessages, c.messages);
    // All or nothing: a placeholder keeps no servers, while one real server keeps the loopback
    // entry too, giving 2.
    EXPECT_EQ(p->Servers.size(), c.servers);
  }
}

TEST(ParseBody, IdenticalLinksShareAnID) {
  auto p = ParseBody("hy2://pass@Example.COM:443#one\nhy2://pass@example.com#renamed", {});
  ASSERT_TRUE(p.ok());
  ASSERT_EQ(p->Servers.size(), 2u);
  // SHA-256 of "hysteria2|example.com|443|pass", first five bytes.
  EXPECT_EQ(p->Servers[0].ID, "hy2-17a0e6ee9b");
  // The second link differs in host case, omitted port and name, yet gets the same ID: the host is
  // lower-cased, the port defaults to 443 and the name isn't hashed. Changing any of this changes
  // existing IDs.
  EXPECT_EQ(p->Servers[1].ID, "hy2-17a0e6ee9b");
}

// A profile keeps the first servers of a body, in order, up to the limit, and
// counts the rest; every form of body alike.
TEST(ParseBody, KeepsTheFirstServersUpToTheLimit) {
  auto links = [](size_t n) {
    std::string body;
    // The index goes into both host and name, so each server is distinct and its name tells its
    // position in the body.
    for (size_t i = 0; i < n; ++i) body += "hy2://p@s" + std::to_string(i) + ".example.test:443#n" + std::to_string(i) + "\n";
    return body;
  };
  // "proxies:" stands on the first line, well inside the part searched for YAML, however many
  // entries follow.
  auto yaml = [](size_t n) {
    std::string body = "proxies:\n";
    for (size_t i = 0; i < n; ++i)
      body += "  - {type: hy2, server: s" + std::to_string(i) + ".example.test, port: 443, name: n" + std::to_string(i) + "}\n";
    return body;
  };
  // The rows sit on both sides of the limit: exactly kMaxServers drops nothing, one more drops 1.
  // Links, Base64 and YAML each go over it once, since YAML fills the server list on its own path.
  struct Case {
    const char* form;
    std::string body;
    size_t kept, dropped;
  } cases[] = {
      {"links at the limit", links(kMaxServers), kMaxServers, 0},
      {"links over it", links(kMaxServers + 2345), kMaxServers, 2345},
      {"Base64", base::Base64Encode(links(kMaxServers + 1)), kMaxServers, 1},
      {"YAML", yaml(kMaxServers + 7), kMaxServers, 7},
      {"a few", links(3), 3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    auto p = ParseBody(c.body, {});
    ASSERT_TRUE(p.ok()) << base::Text(p.error());
    // Must be fatal: front() and back() on an empty vector are undefined.
    ASSERT_EQ(p->Servers.size(), c.kept);
    EXPECT_EQ(p->DroppedServers, c.dropped);
    EXPECT_EQ(p->Servers.front().Name, "n0");
    // With 3 kept, the last name must be "n2"; together with "n0" in front this shows that the cut
    // falls at the end of the list.
    EXPECT_EQ(p->Servers.back().Name, "n" + std::to_string(c.kept - 1));
  }
}

TEST(Fixtures, Base64Wrapped) {
  auto p = ParseBody(readFixture("base64_wrapped.txt"), {});
  ASSERT_TRUE(p.ok()) << base::Text(p.error());
  // The location is the part of the name after the separator, without a trailing number in
  // parentheses: "Fast · Germany (2)" gives "Germany", so both German servers share one.
  EXPECT_EQ(summary(*p), (Lines{
                             "hysteria2 de1.nimbus.example 443 [Fast \u00B7 Germany (1)] [Germany]",
                             "hysteria2 de2.nimbus.example 443 [Fast \u00B7 Germany (2)] [Germany]",
                             "hysteria2 nl1.nimbus.example 443 [Fast \u00B7 Netherlands] [Netherlands]",
                             "vless de1.nimbus.example 443 [Compat \u00B7 Germany] [Germany]",
                             "vless 2001:db8:10::5 8443 [Compat \u00B7 Japan] [Japan]",
                         }));
  EXPECT_EQ(p->Unsupported, (Lines{"vless", "ss"}));
  EXPECT_EQ(p->Meta.Title, "Nimbus Network");
  EXPECT_EQ(p->Meta.Upload, 455727941);
  // This value and the total below exceed 32 bits, so the traffic fields need a 64-bit type.
  EXPECT_EQ(p->Meta.Download, 6174315083);
  EXPECT_EQ(p->Meta.Total, 107374182400);
  EXPECT_EQ(p->Meta.Expire, 1767225600);
  const Server& hop = p->Servers[1];
  EXPECT_EQ(hop.HopPorts, "443,20000-40000");
  EXPECT_EQ(p->Servers[2].HopPorts, "443,30000-31000");
  EXPECT_TRUE(p->Servers[2].Insecure);
  EXPECT_EQ(p->Servers[0].Obfs, "salamander");
  EXPECT_EQ(p->Servers[0].DownMbps, 200);
  EXPECT_EQ(p->Servers[3].Security, "reality");
  EXPECT_EQ(p->Servers[3].ShortID, "6ba85179e30d4fc2");
  // Same credential and host across lines, different protocol: different IDs.
  EXPECT_NE(p->Servers[0].ID, p->Servers[3].ID);
  // Same protocol and port, but de1 against de2: the host alone has to separate them if the
  // credentials match.
  EXPECT_NE(p->Servers[0].ID, p->Servers[1].ID);
}

TEST(Fixtures, ClashMixed) {
  auto p = ParseBody(readFixture("clash_mixed.yaml"), {});
  ASSERT_TRUE(p.ok()) << base::Text(p.error());
  // A '|' separates the name like the dot in the other fixture, but a bare trailing number stays:
  // "Hong Kong 01". The last server shows the fallback name, host and port joined by a colon, with
  // no brackets around the IPv6 address.
  EXPECT_EQ(summary(*p), (Lines{
                             "hysteria2 hk1.orbit.example 443 [HK | Hong Kong 01] [Hong Kong 01]",
                             "hysteria2 203.0.113.9 8443 [SG | Singapore] [Singapore]",
                             "vless jp1.orbit.example 443 [JP | Tokyo REALITY] [Tokyo REALITY]",
                             "vless us1.orbit.example 443 [US | TLS] [TLS]",
                             "hysteria2 2001:db8::44 9443 [2001:db8::44:9443] [2001:db8::44:9443]",
                         }));
  // YAML entries are labelled in more detail than links: an unsupported vless entry appears here
  // as "vless-ws", while a link list reports just the scheme, "vless".
  EXPECT_EQ(p->Unsupported, (Lines{"vless-ws", "ss", "vmess"}));
  // No headers are passed, so title and interval can come only from the comments in the YAML file,
  // which scanLines reads before the YAML parser runs.
  EXPECT_EQ(p->Meta.Title, "Orbit Clash");
  EXPECT_EQ(p->Meta.UpdateIntervalHours, 24);

  const Server& hk = p->Servers[0];
  EXPECT_EQ(hk.Auth, "orbit-pass-1");
  EXPECT_EQ(hk.SNI, "hk1.orbit.example");
  EXPECT_FALSE(hk.Insecure);
  EXPECT_EQ(hk.UpMbps, 30);
  EXPECT_EQ(hk.DownMbps, 100);
  EXPECT_EQ(hk.Obfs, "salamander");
  EXPECT_EQ(hk.ObfsPassword, "0bfs");
  // Single ports and ranges are kept as one comma-separated string, in order.
  EXPECT_EQ(hk.HopPorts, "443,20000-30000,40000");
  const Server& sg = p->Servers[1];
  EXPECT_TRUE(sg.Insecure);
  EXPECT_EQ(sg.PinSHA256, "AA:BB:CC");
  const Server& jp = p->Servers[2];
  EXPECT_EQ(jp.UUID, "8f3c1a52-0e7b-4c1f-9d55-2a7c3e0b9f10");
  EXPECT_EQ(jp.Security, "reality");
  EXPECT_EQ(jp.PublicKey, "QzP1bV5oYd6rXw9Kc2tJm8nH4sF7gL0aE3uI6yT1oPk");
  EXPECT_EQ(jp.ShortID, "0a1b2c3d");
  EXPECT_EQ(jp.SNI, "www.apple.com");
  EXPECT_EQ(jp.Fingerprint, "safari");
  EXPECT_EQ(jp.Flow, "xtls-rprx-vision");
  EXPECT_EQ(jp.Network, "tcp");
  EXPECT_EQ(jp.Encryption, "none");
  EXPECT_EQ(p->Servers[3].Security, "tls");
  EXPECT_EQ(p->Servers[4].HopPorts, "");  // "bad ports" ignored
}

TEST(Fixtures, ProviderPlaceholder) {
  auto p = ParseBody(readFixture("placeholder.txt"), {{"profile-title", "Nimbus"}});
  ASSERT_TRUE(p.ok()) << base::Text(p.error());
  EXPECT_TRUE(p->Placeholder);
  EXPECT_TRUE(p->Servers.empty());
  // The last message says "disabled", yet the kind stays "paused": a later message doesn't
  // downgrade it.
  EXPECT_EQ(p->PlaceholderKind, "paused");
  EXPECT_EQ(p->ResumesOn, "2025-07-01");
  // Messages keep the order of the lines in the body, including those that had no influence on the
  // kind.
  EXPECT_EQ(p->PlaceholderMessages,
            (Lines{"Resumes 2025-07-01: fair use limit reached", "Your traffic is paused", "Renew at example.com/renew",
                   "Subscription disabled"}));
  EXPECT_EQ(p->Meta.Title, "Nimbus");
}

TEST(Fixtures, MetadataInHeadersAndComments) {
  // The unrelated "content-type" entry goes into the same map as the rest and must leave the
  // profile's metadata unaffected.
  const Headers headers = {
      {"profile-title", "base64:TmltYnVzIEhlYWRlcg=="},
      {"subscription-userinfo", "upload=10; download=20; total=1000; expire=1800000000"},
      {"content-type", "text/plain; charset=utf-8"},
  };
  auto p = ParseBody(readFixture("meta_comments.txt"), headers);
  ASSERT_TRUE(p.ok()) << base::Text(p.error());
  const Meta& m = p->Meta;
  // The "base64:" prefix in the header value is removed and the remainder decoded.
  EXPECT_EQ(m.Title, "Nimbus Header");
  EXPECT_EQ(m.Upload, 10);
  EXPECT_EQ(m.Download, 20);
  EXPECT_EQ(m.Total, 1000);
  EXPECT_EQ(m.Expire, 1800000000);
  EXPECT_EQ(m.SupportURL, "https://help.nimbus.example/support");  // the first comment wins
  EXPECT_EQ(m.Announce, "\U0001F680 New servers in Brazil");
  EXPECT_EQ(m.WebPageURL, "https://nimbus.example/account");
  EXPECT_EQ(m.UpdateIntervalHours, 6);
  // No header in this test supplies a file name or mirrors, so both come from the fixture's own
  // comments, side by side with the header values above.
  EXPECT_EQ(m.FileName, "nimbus.txt");
  EXPECT_EQ(m.Mirrors, (Lines{"https://mirror1.nimbus.example/s", "https://mirror2.nimbus.example"}));
  // The metadata lines must not leak into the server list or turn the body into anything but a
  // list with one link.
  EXPECT_EQ(summary(*p), Lines{"hysteria2 br1.nimbus.example 443 [Brazil] [Brazil]"});
}

}  // namespace
}  // namespace velkin::sub
